#!/usr/bin/env python3
"""The run record and the calibration's tables: run.json is written after a success, a validation
failure and an uncaught error (counting the simulations made before it), and tells the truth (seed,
command line, digests of the files read and written, counts, workers and mode, how the run ended);
an unseeded run replays from the seed it recorded; a failed run's record does not claim the tables
an earlier run left; calibration.csv has one row per generation and worker, with the counts of the
progress lines; particles.csv holds the final particles with weights summing to 1 and their
distances; standard output keeps only the sampler's lines.

Usage: test_forecast_run_record.py BUILD_DIR   (run from the repository root)
"""
import csv
import hashlib
import io
import json
import math
import pathlib
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

DIAGNOSTICS = ["worker", "generation", "tolerance", "accepted", "simulations", "discarded", "acceptance_rate",
               "effective_sample_size", "seconds"]
TABLES = ("forecast.csv", "posterior.csv", "calibration.csv", "particles.csv")

# (accepted, simulations, tolerance) of each generation as the progress lines print them
SMC_LINES = re.compile(r"Generation \d+/\d+ \(epsilon: (\S+)\)\n\tAccepted (\d+)/(\d+) ")
ACCEPTED_LINE = re.compile(r"\tAccepted \d+/(\d+) ")
REJECTION_LINE = re.compile(r"Final: (\d+) particles accepted from (\d+) simulations")
TOP_LINE = re.compile(r"Selected (\d+) particles \(top \S+%\) with distance threshold (\S+)")
SAMPLER_LINE = re.compile(r"^(|Starting ABC.*|Generation \d+/\d+ \(epsilon: \S+\)|\tAccepted .*|\tElapsed time: .*|"
                          r"\tSimulations: .*|\tFinal: .*|\tProgress: .*|\tSelected .*)$")

STRATEGIES = {
    "smc": {"num_particles": 12, "num_generations": 3},
    "rejection": {"epsilon": 1.0e12, "num_particles": 12},
    "top_fraction": {"top_fraction": 25, "Nsim": 24},
}


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def record(runner, case, run):
    text = run.text("run.json")
    if not runner.check(case, text is not None, "no run.json"):
        return None
    try:
        return json.loads(text)
    except ValueError as e:
        runner.check(case, False, f"run.json is not JSON: {e}")
        return None


def rows(run, name):
    return list(csv.DictReader(io.StringIO(run.text(name) or "")))


def printed_generations(strategy, stdout):
    """(accepted, simulations, tolerance) per generation from the progress lines."""
    if strategy == "smc":
        return [(int(a), int(n), float(e)) for e, a, n in SMC_LINES.findall(stdout)]
    if strategy == "rejection":
        return [(int(a), int(n), None) for a, n in REJECTION_LINE.findall(stdout)]
    return [(int(a), None, float(t)) for a, t in TOP_LINE.findall(stdout)]


def check_record(runner, case, run, definition, workers, mode, seed=None):
    """A successful run's record; returns it."""
    r = record(runner, case, run)
    if r is None:
        return None
    check = lambda cond, what: runner.check(case, cond, what)  # noqa: E731
    check(r["tool"] == "run_forecast" and re.match(r"^\d+\.\d+\.\d+", r["version"]), f"tool {r['tool']!r}")
    check(r["command_line"][0] == str(runner.binary) and r["command_line"][1:3] == ["--folder_path", str(run.folder)],
          f"command line {r['command_line']}")
    check(r["run_folder"] == str(run.folder), f"run folder {r['run_folder']}")
    check(isinstance(r["seed"], int) and 0 <= r["seed"] < 2 ** 64 and (seed is None or r["seed"] == seed),
          f"seed {r['seed']!r}")
    truth = h.truth(definition)["file"]
    expected_inputs = {
        "definition": {"path": str(run.folder / "definition.yaml"), "sha256": sha256(run.folder / "definition.yaml")},
        "truth_data": {"path": truth, "sha256": sha256(truth)},
        "population": {"path": str(run.folder / "population.json"), "sha256": sha256(run.folder / "population.json")},
    }
    check(r["inputs"] == expected_inputs, f"inputs {r['inputs']}")
    check({k: v["sha256"] for k, v in r["outputs"].items()} == {n: sha256(run.folder / n) for n in TABLES},
          f"outputs {r['outputs']}")
    check(r["outcome"] == "success" and r["exit_status"] == 0 and r["error"] is None,
          f"ended {r['outcome']} {r['exit_status']} {r['error']}")
    check(r["workers"] == workers and r["mode"] == mode, f"workers {r['workers']} mode {r['mode']}")
    check(r["started"].endswith("Z") and r["started"] <= r["ended"], f"times {r['started']} {r['ended']}")
    check(0 < r["wall_seconds"] <= run.seconds + 1 and r["cpu_seconds"] > 0,
          f"seconds {r['wall_seconds']} {r['cpu_seconds']} for a run of {run.seconds}")
    diagnostics = rows(run, "calibration.csv")
    check(r["simulations"] == {"calibration": sum(int(d["simulations"]) for d in diagnostics),
                               "discarded": sum(int(d["discarded"]) for d in diagnostics), "projection": 100},
          f"simulations {r['simulations']}")
    return r


def check_tables(runner, case, run, strategy, workers, mode):
    """calibration.csv against the progress lines (printed once by serial and shared runs) and the
    particles."""
    check = lambda cond, what: runner.check(case, cond, what)  # noqa: E731
    text = run.text("calibration.csv") or ""
    check(text.split("\n")[0] == ",".join(DIAGNOSTICS), f"calibration.csv header {text[:120]!r}")
    diagnostics = rows(run, "calibration.csv")
    for d in diagnostics:
        accepted, simulations = int(d["accepted"]), int(d["simulations"])
        check(float(d["acceptance_rate"]) == accepted / simulations, f"acceptance rate of {d}")
        check(0 < float(d["effective_sample_size"]) <= accepted * (1 + 1e-12), f"sample size of {d}")
        check(float(d["seconds"]) >= 0 and (mode == "shared" or d["discarded"] == "0"), f"row {d}")
    # one set of rows per worker that calibrated on its own
    own = workers if mode == "independent" else 1
    check([int(d["worker"]) for d in diagnostics] == sorted(int(d["worker"]) for d in diagnostics) and
          {int(d["worker"]) for d in diagnostics} == set(range(own)), "rows not grouped by worker in order")
    if own == 1:
        printed = printed_generations(strategy, run.result.stdout)
        check(len(printed) == len(diagnostics) and printed, f"{len(diagnostics)} rows, printed {printed}")
        for d, (accepted, simulations, tolerance) in zip(diagnostics, printed):
            check(int(d["accepted"]) == accepted, f"accepted {d} printed {accepted}")
            if simulations is not None:
                check(int(d["simulations"]) == simulations, f"simulations {d} printed {simulations}")
            if tolerance is not None:
                # printed with six decimals; the first ABC-SMC generation's is inf
                check(d["tolerance"] == "inf" if math.isinf(tolerance) else
                      abs(float(d["tolerance"]) - tolerance) <= 5e-7, f"tolerance {d} printed {tolerance}")
        if strategy == "top_fraction":
            check(int(diagnostics[0]["simulations"]) == STRATEGIES[strategy]["Nsim"], f"rows {diagnostics}")
        check(all(SAMPLER_LINE.match(line) for line in run.result.stdout.splitlines()),
              f"stdout holds other lines: {run.result.stdout[:300]!r}")

    particles = rows(run, "particles.csv")
    posterior = rows(run, "posterior.csv")
    check(len(particles) == len(posterior) > 0, f"{len(particles)} particles, {len(posterior)} posterior rows")
    check(abs(sum(float(p["weight"]) for p in particles) - 1) < 1e-12, "weights do not sum to 1")
    last = max(int(d["generation"]) for d in diagnostics)
    tolerance = max(float(d["tolerance"]) for d in diagnostics if int(d["generation"]) == last)
    check(all(float(p["distance"]) <= tolerance for p in particles), f"a distance above the tolerance {tolerance}")
    # the posterior's columns, start_date_flexibility besides, then the weight and the distance
    check(list(particles[0])[-2:] == ["weight", "distance"] and "start_date_flexibility" in particles[0],
          f"particles.csv columns {list(particles[0])}")
    check(all(p[k] == q[k] for p, q in zip(particles, posterior) for k in q), "particles differ from posterior.csv")


def succeeded(runner, case, run, mode):
    """A shared calibration says on stderr how much work it discarded, before the closing line."""
    if mode != "shared":
        return runner.succeeded(case, run)
    wrote = f"run_forecast: wrote {run.folder}/forecast.csv and {run.folder}/posterior.csv\n"
    return runner.check(case, run.result.returncode == 0 and run.result.stderr.endswith(wrote),
                        f"exit status {run.result.returncode}, stderr {run.result.stderr[-2000:]!r}")


def successes(runner):
    for strategy, options in STRATEGIES.items():
        for workers, mode in ((1, "serial"), (2, "independent"), (2, "shared")):
            case = f"{strategy}_{mode}"
            definition = h.base_definition()
            h.set_algorithm(definition, strategy, **options)
            # independent workers print their lines interleaved
            h.algorithm(definition)["params"]["verbose"] = mode != "independent"
            h.sim_params(definition)["start_date_flexibility"] = 5
            if workers > 1:
                h.set_parallel(definition, workers)
                definition["sim_definition"]["calibration"]["parallelization"]["mode"] = mode
            run = runner.run(case, definition, args=("--seed", "99"))
            if succeeded(runner, case, run, mode):
                check_record(runner, case, run, definition, workers, mode, seed=99)
                check_tables(runner, case, run, strategy, workers, mode)


def unseeded_replays(runner):
    definition = h.base_definition()
    run = runner.run("unseeded", definition, args=("--record",))
    if not runner.succeeded("unseeded", run):
        return
    r = check_record(runner, "unseeded", run, definition, 1, "serial")
    if r is None:
        return
    forecast = run.text("forecast.csv")
    replay = runner.rerun(run, args=("--seed", str(r["seed"])))
    if runner.succeeded("unseeded", replay):
        runner.check("unseeded", replay.text("forecast.csv") == forecast, "the recorded seed does not replay")


def validation_failure(runner):
    definition = h.base_definition()
    h.sim_params(definition)["location"]["type"] = "planet"
    run = runner.run("validation", definition, args=("--seed", "5"))
    runner.check("validation", run.result.returncode == 1, f"exit status {run.result.returncode}")
    r = record(runner, "validation", run)
    if r is None:
        return
    closing = f"the definition has 1 problem, written to {run.folder}/error.msg"
    runner.check("validation", run.result.stderr.endswith(f"run_forecast: {closing}\n"),
                 f"stderr {run.result.stderr!r}")
    runner.check("validation", r["outcome"] == "validation failed" and r["exit_status"] == 1,
                 f"ended {r['outcome']} {r['exit_status']}")
    runner.check("validation", r["error"] == {"kind": "validation", "message": closing,
                                              "problems": ["Invalid population type: planet"]}, f"error {r['error']}")
    runner.check("validation", r["outputs"] == {} and r["seed"] == 5, f"outputs {r['outputs']} seed {r['seed']}")
    runner.check("validation", r["simulations"] == {"calibration": 0, "discarded": 0, "projection": 0},
                 f"simulations {r['simulations']}")


def uncaught_error_after_a_success(runner):
    """A run that fails in a folder holding an earlier run's tables: its record names none of them."""
    definition = h.base_definition()
    first = runner.run("uncaught", definition, args=("--seed", "3"))
    if not runner.succeeded("uncaught", first):
        return
    before = {n: first.text(n) for n in TABLES}
    broken = h.deep_copy(definition)
    # no admissions in any simulation: ABC-SMC stops in its second generation
    h.model(broken)["parameters"]["ph"] = h.plain(h.fixed(0.0))
    (first.folder / "definition.yaml").write_text(json.dumps(broken, indent=1) + "\n")
    run = runner.rerun(first, args=("--record",))
    r = record(runner, "uncaught", run)
    stderr = run.result.stderr
    runner.check("uncaught", run.result.returncode == 3 and stderr.count("\n") == 1,
                 f"{run.result.returncode} {stderr!r}")
    runner.check("uncaught", all(run.text(n) == before[n] for n in TABLES), "the earlier tables were touched")
    if r is None:
        return
    runner.check("uncaught", r["outcome"] == "error" and r["exit_status"] == 3, f"ended {r['outcome']}")
    runner.check("uncaught", stderr == f"run_forecast: {r['error']['kind']}: {r['error']['message']}\n",
                 f"error {r['error']} against stderr {stderr!r}")
    runner.check("uncaught", r["error"]["kind"] == "runtime error" and
                 r["error"]["message"].startswith("Calibration stopped: every distance of generation 1 equals "),
                 f"error {r['error']}")
    runner.check("uncaught", r["outputs"] == {} and r["seed"] != 3, f"outputs {r['outputs']} seed {r['seed']}")
    runner.check("uncaught", r["inputs"]["definition"]["sha256"] == sha256(run.folder / "definition.yaml"),
                 "digest of the changed definition")


def failure_mid_calibration(runner):
    """A calibration that fails in its second generation records the simulations of its first (as the
    progress lines count them), serial, shared and over independent workers (all of which fail); a
    shared run also the work it discarded."""
    for workers, mode in ((1, "serial"), (2, "shared"), (2, "independent")):
        case = f"mid_calibration_{mode}"
        definition = h.base_definition()
        h.set_algorithm(definition, "smc", num_particles=12, num_generations=3, verbose=True)
        # no admissions in any simulation: ABC-SMC stops before its second generation
        h.model(definition)["parameters"]["ph"] = h.plain(h.fixed(0.0))
        if workers > 1:
            h.set_parallel(definition, workers)
            definition["sim_definition"]["calibration"]["parallelization"]["mode"] = mode
        run = runner.run(case, definition, args=("--seed", "4"))
        # the first generation's simulations, as each calibration (an independent worker's too) prints them
        printed = [int(n) for n in ACCEPTED_LINE.findall(run.result.stdout)]
        r = record(runner, case, run)
        calibrations = 2 if mode == "independent" else 1
        if r is None or not runner.check(case, run.result.returncode == 3 and len(printed) == calibrations,
                                         f"exit status {run.result.returncode}, generations {printed}"):
            continue
        runner.check(case, r["outcome"] == "error" and r["mode"] == mode, f"ended {r['outcome']} mode {r['mode']}")
        counts = r["simulations"]
        runner.check(case, counts["calibration"] == sum(printed) > 0 and counts["projection"] == 0,
                     f"simulations {counts}, printed {printed}")
        runner.check(case, counts["discarded"] >= 0 and (mode == "shared" or counts["discarded"] == 0),
                     f"discarded {counts}")


def no_folder(runner):
    missing = runner.tmp / "missing"
    result = subprocess.run([str(runner.binary), "--folder_path", str(missing)], capture_output=True, text=True)
    runner.check("missing", result.returncode == 3 and result.stderr.count("\n") == 1, f"stderr {result.stderr!r}")
    runner.check("missing", not missing.exists(), "the missing folder was created")


def check_cases(runner):
    successes(runner)
    unseeded_replays(runner)
    validation_failure(runner)
    uncaught_error_after_a_success(runner)
    failure_mid_calibration(runner)
    no_folder(runner)


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
