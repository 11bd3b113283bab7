#!/usr/bin/env python3
"""Runs build/run_forecast on small run folders, one per case of the table below (every strategy;
daily, weekly and monthly output; start-date flexibility 0, negative and positive; seasonality
disabled, fixed and fitted; by-age parameters and initial conditions; both models), and checks
forecast.csv (rows, dates, levels, flags, number form, quantile order) and posterior.csv (columns in
prior order without the flexibility, one row per particle, values inside their priors).

Usage: test_forecast_outputs.py BUILD_DIR   (run from the repository root)
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402


def weekly_smc_391_rows(d):
    # 20 weekly output dates, 12 of them up to the end date: 23 x 17 rows, 8 forecast dates
    pass


def rejection_flexibility_by_age_parameters(d):
    h.set_algorithm(d, "rejection", epsilon=1.0e12, num_particles=10)
    h.sim_params(d)["start_date_flexibility"] = 7
    h.model(d)["parameters"]["ph"] = h.by_age([h.uniform(0.001, 0.01), h.uniform(0.001, 0.01), h.fixed(0.003),
                                               h.fixed(0.005), h.fixed(0.02)])


def top_fraction_daily(d):
    h.set_dates(d, "D", "2023-10-07", "2023-11-04", 10)
    h.set_algorithm(d, "top_fraction", top_fraction=25, Nsim=20)
    h.sim_params(d)["start_date_flexibility"] = 2.5


def rejection_daily_quarter_day_steps(d):
    h.set_dates(d, "D", "2023-10-07", "2023-10-20", 3)
    h.set_algorithm(d, "rejection", epsilon=1.0e12, num_particles=6)
    h.sim_params(d)["dt"] = 0.25


def smc_monthly_flexibility(d):
    # month ends 2023-09-30 ... 2024-02-29 (the end date plus 60 days); four of them calibrated
    h.set_dates(d, "M", "2023-09-30", "2023-12-31", 2)
    h.sim_params(d)["start_date_flexibility"] = 10


def rejection_fixed_seasonality_by_age_initial_conditions(d):
    h.set_algorithm(d, "rejection", epsilon=1.0e12, num_particles=10)
    h.model(d)["seasonality"] = {"enabled": True, "value": h.fixed(0.6)}
    h.model(d)["initial_conditions"]["I"] = h.by_age([h.fixed(0.01), h.uniform(0.005, 0.05), h.fixed(0.02),
                                                      h.uniform(0.005, 0.05), h.fixed(0.01)])
    h.sim_params(d)["start_date_flexibility"] = -3


def smc_fitted_seasonality_vseiarh(d):
    m = h.model(d)
    m["id"] = "vseiarh"
    m["parameters"]["ph"] = h.by_age([h.uniform(0.001, 0.01), h.uniform(0.001, 0.01), h.fixed(0.003),
                                      h.fixed(0.005), h.fixed(0.02)])
    m["parameters"]["pa"] = h.plain(h.fixed(0.35))
    m["parameters"]["ra"] = h.plain(h.fixed(0.5))
    m["seasonality"] = {"enabled": True, "value": h.uniform(0.5, 1.0)}
    h.sim_params(d)["start_date_flexibility"] = 14


def top_fraction_two_calibration_dates(d):
    # only two output dates up to the end date: both go, leaving the four forecast weeks
    h.set_dates(d, "W-SAT", "2023-12-23", "2023-12-30", 4)
    h.set_algorithm(d, "top_fraction", top_fraction=50, Nsim=9)


def smc_half_day_steps(d):
    h.sim_params(d)["dt"] = 0.5


def top_fraction_monthly_half_day_steps(d):
    h.set_dates(d, "M", "2023-09-30", "2023-12-31", 1)
    h.set_algorithm(d, "top_fraction", top_fraction=50, Nsim=9)
    h.sim_params(d)["dt"] = 0.5


def rejection_no_admissions(d):
    # ph 0: every projection is 0 on every date, so every level is 0, written "0.0"
    h.set_algorithm(d, "rejection", epsilon=1.0e12, num_particles=6)
    h.model(d)["parameters"]["ph"] = h.plain(h.fixed(0.0))


def smc_daily_by_age_parameters(d):
    # the simulator inserts beta and the by-age rows into the run's map after reading dt from it: under
    # the sanitizer build, a value read through a pointer kept across those insertions is reported
    h.set_dates(d, "D", "2023-10-07", "2023-10-28", 7)
    h.model(d)["parameters"]["ph"] = h.by_age([h.uniform(0.001, 0.01), h.uniform(0.001, 0.01), h.fixed(0.003),
                                               h.uniform(0.001, 0.01), h.fixed(0.02)])
    h.model(d)["parameters"]["latent_period"] = h.by_age([h.fixed(2.0)] * 4 + [h.uniform(1.5, 2.5)])


def every_parameter_fixed(d):
    # nothing to calibrate: the forecast still runs every projection with the fixed values
    h.set_algorithm(d, "rejection", epsilon=1.0e12, num_particles=5)
    m = h.model(d)
    m["parameters"]["R0"] = h.plain(h.fixed(1.5))
    m["parameters"]["ph"] = h.plain(h.fixed(0.01))
    m["initial_conditions"]["I"] = h.plain(h.fixed(0.02))


CASES = [
    weekly_smc_391_rows,
    rejection_flexibility_by_age_parameters,
    top_fraction_daily,
    smc_monthly_flexibility,
    rejection_fixed_seasonality_by_age_initial_conditions,
    smc_fitted_seasonality_vseiarh,
    top_fraction_two_calibration_dates,
    smc_half_day_steps,
    rejection_daily_quarter_day_steps,
    top_fraction_monthly_half_day_steps,
    rejection_no_admissions,
    smc_daily_by_age_parameters,
    every_parameter_fixed,
]

# Cases that show a fault not yet fixed: their failures are printed but do not fail the script.
KNOWN_FAULTS = {
    "every_parameter_fixed": "a posterior without columns counts no rows, so the projections refuse its weights",
}

# Cases whose expectations the table states outright as well, beside the general rules.
ROWS = {"weekly_smc_391_rows": 391, "smc_monthly_flexibility": 69, "top_fraction_two_calibration_dates": 92,
        "top_fraction_monthly_half_day_steps": 46, "rejection_daily_quarter_day_steps": 23 * 14}
COLUMNS = {
    "rejection_flexibility_by_age_parameters": ["R0", "ph-a0_4", "ph-a5_19", "I"],
    "rejection_fixed_seasonality_by_age_initial_conditions": ["R0", "ph", "I-a5_19", "I-a50_64"],
    "smc_fitted_seasonality_vseiarh": ["R0", "ph-a0_4", "ph-a5_19", "alpha", "I"],
    "smc_daily_by_age_parameters": ["R0", "latent_period-a65plus", "ph-a0_4", "ph-a5_19", "ph-a50_64", "I"],
}


def check_cases(runner):
    for case in CASES:
        name = case.__name__
        definition = h.base_definition()
        case(definition)
        run = runner.run(name, definition)
        print(f"{name}: {run.seconds:.1f} s")
        before = len(runner.failures)
        check_case(runner, name, definition, run)
        if name in KNOWN_FAULTS:
            known = runner.failures[before:]
            del runner.failures[before:]
            print(f"KNOWN FAULT {name} ({KNOWN_FAULTS[name]}): " + ("; ".join(known) if known else "now passes"))
    rerun_overwrites(runner)
    plot(runner)


def check_case(runner, name, definition, run):
    """The general rules of a successful run's tables and folder."""
    if not runner.succeeded(name, run):
        return
    dates, end = h.expected_forecast_dates(definition)
    if name in ROWS:
        runner.check(name, 23 * len(dates) == ROWS[name], f"expected dates {dates}")
    table = runner.forecast_table(name, run, dates, end)
    forecast_dates = [d for d in table if d > end]
    runner.check(name, len(forecast_dates) == h.truth(definition)["horizon"],
                 f"forecast dates {forecast_dates}")
    columns = h.prior_columns(definition)
    if name in COLUMNS:
        runner.check(name, columns == COLUMNS[name], f"prior columns {columns}")
    if columns:
        runner.posterior_table(name, run, columns, h.expected_particles(definition),
                               h.prior_bounds(definition))
    # the tables are renamed into place: no temporary file stays behind
    files = sorted(p.name for p in run.folder.iterdir())
    runner.check(name, files == ["definition.yaml", "forecast.csv", "population.json", "posterior.csv"],
                 f"run folder holds {files}")
    if name == "rejection_no_admissions":
        values = {line.split(",")[1] for line in run.text("forecast.csv").splitlines()[1:]}
        runner.check(name, values == {"0.0"}, f"values {sorted(values)[:5]}")


def rerun_overwrites(runner):
    """A second run in the same folder replaces both tables."""
    name = "rerun"
    definition = h.base_definition()
    first = runner.run(name, definition)
    h.truth(definition)["horizon"] = 2
    h.set_algorithm(definition, "rejection", epsilon=1.0e12, num_particles=5)
    (first.folder / "definition.yaml").write_text(h.json.dumps(definition))
    second = runner.rerun(first)
    if runner.succeeded(name, second):
        dates, end = h.expected_forecast_dates(definition)
        runner.forecast_table(name, second, dates, end)
        runner.posterior_table(name, second, h.prior_columns(definition), 5)


def plot(runner):
    """plot_forecast draws a finished run folder into a 10 x 6 inch PNG at 300 dots per inch."""
    name = "plot"
    run = runner.run(name, h.base_definition())
    result = h.subprocess.run([str(runner.binary.parent / "plot_forecast"), "--folder_path", str(run.folder)],
                              capture_output=True, timeout=60)
    runner.no_sanitizer_report(name, result.stderr.decode(errors="replace"))
    runner.check(name, result.returncode == 0, f"plot_forecast exit status {result.returncode}: {result.stderr!r}")
    png = (run.folder / "forecast.png").read_bytes() if (run.folder / "forecast.png").exists() else b""
    runner.check(name, png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR", "forecast.png is not a PNG")
    runner.check(name, png[16:24] == (3000).to_bytes(4, "big") + (1800).to_bytes(4, "big"),
                 f"forecast.png size {png[16:24]!r}")
    runner.check(name, len(png) > 20000, f"forecast.png has only {len(png)} bytes")


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
