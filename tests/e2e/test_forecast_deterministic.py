#!/usr/bin/env python3
"""With every seirh or vseiarh parameter fixed (R0 only nominally fitted, on an interval of width 1e-7) and the
US population (groups of 18 to 130 million), the chain-multinomial noise is a fraction of a percent
of the weekly admissions, so the forecast median of each week must match the deterministic
recursion of the same model computed here: within 2 % relative wherever the recursion exceeds 1000
admissions a week, within 20 admissions elsewhere.

The recursion, per step of dt days from the actual start date through the extended end date:
a compartment with outgoing rates r_k moves the share (1 - exp(-H)) p_k / H to target k, where
p_k = r_k dt and H is the sum of the p_k; S->E has the rate beta(t) sum_j C[g][j] I_j / N_j with C
the sum of the contact layers and beta(t) = R0 / infectious_period / (Perron root of C) times the
seasonal factor; E->I 1/latent_period; I->R (1-ph)/infectious_period; I->H ph/infectious_period.
Initial counts are trunc(N_g pct / 100) per compartment in definition order, S the rest. A week's
admissions are the I->H moves of the steps dated within the seven days ending on its Saturday.
vseiarh adds A: S->E gains beta(t) ra sum_j C[g][j] A_j / N_j, E splits into I ((1-pa)/latent_period)
and A (pa/latent_period), A->R 1/infectious_period, and beta is divided by 1 + pa (ra - 1); a fixed
pa or ra above 1 counts as 1 everywhere.

Usage: test_forecast_deterministic.py BUILD_DIR   (run from the repository root)
"""
import datetime
import json
import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

RELATIVE = 0.02
ABSOLUTE = 20.0


def perron_root(C):
    """Largest eigenvalue of a positive matrix by power iteration."""
    v = [1.0] * len(C)
    root = 0.0
    for _ in range(2000):
        w = [sum(C[i][j] * v[j] for j in range(len(C))) for i in range(len(C))]
        norm = max(w)
        v = [x / norm for x in w]
        if abs(norm - root) <= 1e-15 * norm:
            break
        root = norm
    return norm


def seasonal_factor(t, alpha):
    mid_january = datetime.datetime(t.year, 1, 15)
    delta = math.floor((t - mid_january).total_seconds() / 86400)
    return 0.5 * ((1 - alpha) * math.sin(2 * math.pi / 365 * delta + 0.5 * math.pi) + 1 + alpha)


def share(rates, dt):
    p = [r * dt for r in rates]
    total = sum(p)
    return [0.0 if total == 0 else (1 - math.exp(-total)) * x / total for x in p]


def recursion(population, params, start, end, dt):
    """Weekly (W-SAT) admissions keyed by Saturday, from start through end."""
    N = population["location"]["population"]
    layers = population["location"]["contact_matrices"].values()
    G = len(N)
    C = [[sum(layer[i][j] for layer in layers) for j in range(G)] for i in range(G)]
    vseiarh = "pa" in params
    # a fixed pa or ra above 1 is capped at 1 before beta is derived from it
    pa, ra = (min(params["pa"], 1.0), min(params["ra"], 1.0)) if vseiarh else (0.0, 1.0)
    beta0 = params["R0"] / params["infectious_period"] / perron_root(C) / (1 + pa * (ra - 1))
    latent, infectious, ph = params["latent_period"], params["infectious_period"], params["ph"]
    state = {c: [0.0] * G for c in ("VSEIARH" if vseiarh else "SEIRH")}
    used = [0.0] * G
    for compartment, pct in params["initial"].items():
        for g in range(G):
            state[compartment][g] = float(math.trunc(N[g] * pct[g] / 100))
            used[g] += state[compartment][g]
    state["S"] = [N[g] - used[g] for g in range(G)]

    weeks = {}
    steps = math.trunc((end - start).total_seconds() / 86400 / dt)
    for k in range(steps + 1):
        t = start + datetime.timedelta(days=k * dt)
        beta = beta0 * seasonal_factor(t, params["alpha"])
        I, A = state["I"], state.get("A", [0.0] * G)

        def outgoing(source, g):
            """Target -> rate per day of one group's compartment."""
            if source == "S":
                force = beta * sum(C[g][j] * (I[j] + ra * A[j]) / N[j] for j in range(G))
                return {"E": force}
            if source == "E":
                return {"I": (1 - pa) / latent, "A": pa / latent} if vseiarh else {"I": 1 / latent}
            if source == "I":
                return {"R": (1 - ph[g]) / infectious, "H": ph[g] / infectious}
            return {"R": 1 / infectious}

        flows = []  # (source, target, group, count), all from the state at the start of the step
        for source in ("S", "E", "I", "A") if vseiarh else ("S", "E", "I"):
            for g in range(G):
                rates = outgoing(source, g)
                for target, fraction in zip(rates, share(list(rates.values()), dt)):
                    flows.append((source, target, g, state[source][g] * fraction))
        for source, target, g, count in flows:
            state[source][g] -= count
            state[target][g] += count
        day = t.date()
        saturday = (day + datetime.timedelta(days=(5 - day.weekday()) % 7)).isoformat()
        weeks[saturday] = weeks.get(saturday, 0.0) + sum(c for s, tg, g, c in flows if s == "I" and tg == "H")
    return weeks


def fixed_definition(R0, ph, initial, alpha, dt, pa=None, ra=None):
    d = h.base_definition()
    h.set_dates(d, "W-SAT", "2023-10-07", "2023-12-30", 4)
    m = h.model(d)
    m["parameters"] = {
        "R0": h.plain(h.uniform(R0, R0 + 1e-7)),
        "latent_period": h.plain(h.fixed(2.0)),
        "infectious_period": h.plain(h.fixed(4.0)),
        "ph": h.by_age([h.fixed(x) for x in ph]) if isinstance(ph, list) else h.plain(h.fixed(ph)),
    }
    m["initial_conditions"] = {c: (h.by_age([h.fixed(x) for x in v]) if isinstance(v, list) else h.plain(h.fixed(v)))
                               for c, v in initial.items()}
    m["seasonality"] = {"enabled": True, "value": h.fixed(alpha)} if alpha != 1.0 else {"enabled": False}
    h.sim_params(d)["dt"] = dt
    h.set_algorithm(d, "top_fraction", top_fraction=50, Nsim=4)
    params = {"R0": R0, "latent_period": 2.0, "infectious_period": 4.0, "alpha": alpha,
              "ph": ph if isinstance(ph, list) else [ph] * 5,
              "initial": {c: (v if isinstance(v, list) else [v] * 5) for c, v in initial.items()}}
    if pa is not None:
        m["id"] = "vseiarh"
        m["parameters"]["pa"] = h.plain(h.fixed(pa))
        m["parameters"]["ra"] = h.plain(h.fixed(ra))
        params.update(pa=pa, ra=ra)
    return d, params


CASES = {
    "plain_daily_steps": fixed_definition(1.6, 0.02, {"E": 0.01, "I": 0.01, "R": 40.0}, 1.0, 1.0),
    "seasonal_by_age_daily_steps": fixed_definition(
        1.8, [0.01, 0.004, 0.01, 0.03, 0.08], {"E": 0.005, "I": [0.004, 0.02, 0.01, 0.006, 0.003], "R": 35.0},
        0.6, 1.0),
    "half_day_steps": fixed_definition(1.5, 0.012, {"I": 0.02, "E": 0.01, "R": 30.0}, 1.0, 0.5),
    "vseiarh": fixed_definition(1.7, 0.03, {"E": 0.01, "I": 0.01, "A": 0.005, "R": 30.0}, 0.8, 1.0, pa=0.4, ra=0.5),
    # pa 1.3 counts as 1 for beta and the split: every exposed person becomes asymptomatic, so the
    # admissions come from the first infectious counts alone and die out
    "vseiarh_pa_capped": fixed_definition(1.7, 0.03, {"E": 0.01, "I": 0.05, "R": 30.0}, 1.0, 1.0, pa=1.3, ra=0.6),
}


def check_cases(runner):
    population = json.loads(h.POPULATION.read_text())
    for name, (definition, params) in CASES.items():
        run = runner.run(name, definition)
        print(f"{name}: {run.seconds:.1f} s")
        if not runner.succeeded(name, run):
            continue
        R0 = params["R0"]
        runner.posterior_table(name, run, ["R0"], 2, {"R0": (R0, R0 + 1e-7)})
        dates, end = h.expected_forecast_dates(definition)
        table = runner.forecast_table(name, run, dates, end)
        start = datetime.datetime.fromisoformat(h.sim_params(definition)["start_date"])
        last = datetime.datetime.fromisoformat(end) + datetime.timedelta(days=28)
        expected = recursion(population, params, start, last, params_dt(definition))
        for date, quantiles in table.items():
            median, want = quantiles[11], expected[date]
            tolerance = RELATIVE * want if want > 1000 else ABSOLUTE
            runner.check(name, abs(median - want) <= tolerance,
                         f"{date}: median {median}, recursion {want:.1f} (tolerance {tolerance:.1f})")
            print(f"  {date}: median {median:12.1f}  recursion {want:12.1f}  ratio {median / want:.5f}")


def params_dt(definition):
    return h.sim_params(definition)["dt"]


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
