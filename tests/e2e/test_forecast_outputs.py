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
import tempfile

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


CASES = [
    weekly_smc_391_rows,
    rejection_flexibility_by_age_parameters,
    top_fraction_daily,
    smc_monthly_flexibility,
    rejection_fixed_seasonality_by_age_initial_conditions,
    smc_fitted_seasonality_vseiarh,
    top_fraction_two_calibration_dates,
    smc_half_day_steps,
]

# Cases whose expectations the table states outright as well, beside the general rules.
ROWS = {"weekly_smc_391_rows": 391, "smc_monthly_flexibility": 69, "top_fraction_two_calibration_dates": 92}
COLUMNS = {
    "rejection_flexibility_by_age_parameters": ["R0", "ph-a0_4", "ph-a5_19", "I"],
    "rejection_fixed_seasonality_by_age_initial_conditions": ["R0", "ph", "I-a5_19", "I-a50_64"],
    "smc_fitted_seasonality_vseiarh": ["R0", "ph-a0_4", "ph-a5_19", "alpha", "I"],
}


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        runner = h.Runner(sys.argv[1], tmp)
        for case in CASES:
            name = case.__name__
            definition = h.base_definition()
            case(definition)
            run = runner.run(name, definition)
            print(f"{name}: {run.seconds:.1f} s")
            if not runner.succeeded(name, run):
                continue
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
            runner.posterior_table(name, run, columns, h.expected_particles(definition), h.prior_bounds(definition))
        return runner.report()


if __name__ == "__main__":
    sys.exit(main())
