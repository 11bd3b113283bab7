#!/usr/bin/env python3
"""Definitions that pass the validation checkpoint and then fail: each run must end with a status
other than 0, 1 and 2, one diagnostic line on stderr, no error.msg and neither output table, and,
where the failure needs no simulation, before any calibration work is announced.

Usage: test_forecast_failures.py BUILD_DIR   (run from the repository root)
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402


def quarterly(d):
    # The truth import lays the calibration grid at the frequency, so a code with no calendar
    # rule is refused there, before any simulation, rather than at the horizon after calibration.
    h.truth(d)["frequency"] = "Q"


def option_the_strategy_does_not_take(d):
    h.set_algorithm(d, "rejection", epsilon=1.0e12, num_particles=5, num_generations=3)


def option_the_strategy_does_not_take_parallel(d):
    option_the_strategy_does_not_take(d)
    h.set_parallel(d, 2)


def unknown_strategy(d):
    h.set_algorithm(d, "mcmc", num_particles=5)


def zero_processes(d):
    h.set_parallel(d, 0)


def negative_processes(d):
    h.set_parallel(d, -2)


def parallel_without_num_particles(d):
    h.set_algorithm(d, "smc", num_generations=2)
    h.set_parallel(d, 2)


def parallel_top_fraction_without_nsim(d):
    h.set_algorithm(d, "top_fraction", top_fraction=10)
    h.set_parallel(d, 2)


def parallel_without_num_processes(d):
    d["sim_definition"]["calibration"]["parallelization"] = {"enabled": True}


def unknown_distance(d):
    h.algorithm(d)["params"]["distance_function"] = "chebyshev"


def setting(section, **values):
    def change(d):
        section(d).update(values)
    change.__name__ = "_".join(f"{k}_{v}" for k, v in values.items()).replace("-", "minus").replace(".", "_")
    return change


def more_workers_than_particles(d):
    h.set_parallel(d, 13)  # 12 particles: every worker would get none


def one_particle_over_two_workers(d):
    h.set_algorithm(d, "rejection", epsilon=1.0e12, num_particles=1)  # a share of 0 particles a worker
    h.set_parallel(d, 2)


def smc_every_simulated_value_zero(d):
    # ph 0: no admissions in any simulation, so every particle has the same distance and the second
    # generation's tolerance (that distance) admits none
    h.model(d)["parameters"]["ph"] = h.plain(h.fixed(0.0))


def fractional_processes(d):
    h.set_parallel(d, 1.5)


REJECTION_OPTIONS = ("Strategy 'rejection' does not take the option 'num_generations'; its options are ['epsilon', "
                     "'num_particles', 'max_time', 'total_simulations_budget', 'verbose', 'progress_update_interval']")

# case -> (text of the stderr line, whether the run may have started calibrating). A start date off
# the frequency's calendar and a horizon below 1 or not a number are refused before the first
# simulation now: test_definition_checks.py holds them.
CASES = {
    quarterly: ("invalid value: Invalid frequency: Q", False),
    option_the_strategy_does_not_take: ("invalid value: " + REJECTION_OPTIONS, False),
    option_the_strategy_does_not_take_parallel: ("invalid value: " + REJECTION_OPTIONS, False),
    unknown_strategy: ("invalid value: Unknown strategy: mcmc. Must be one of ['smc', 'rejection', 'top_fraction']",
                       False),
    zero_processes: ("invalid value: num_processes must be 1 or more, got 0", False),
    negative_processes: ("invalid value: num_processes must be 1 or more, got -2", False),
    parallel_without_num_particles: ("missing key: 'num_particles'", False),
    parallel_top_fraction_without_nsim: ("missing key: 'Nsim'", False),
    parallel_without_num_processes: ("missing key: 'num_processes'", False),
    unknown_distance: ("chebyshev", False),
    more_workers_than_particles: ("invalid value: Option 'num_particles' must be at least 1, got 0", False),
    one_particle_over_two_workers: ("invalid value: Option 'num_particles' must be at least 1, got 0", False),
    smc_every_simulated_value_zero: ("runtime error: Calibration stopped: every distance of generation 1 equals ", True),
    fractional_processes: ("invalid value: num_processes must be a whole number, got 1.5", False),
    setting(h.sim_params, dt=0): ("invalid value: dt must be a positive number of days, got 0", True),
    setting(h.sim_params, dt=-1): ("invalid value: dt must be a positive number of days, got -1", True),
    # values that put a date out of any calendar, or the projections' end before their start: a
    # clear error, whatever its words
    setting(h.truth, horizon=1000000000): ("", True),
    setting(h.sim_params, start_date_flexibility=1000000000): ("", True),
    setting(h.sim_params, dt=100): ("", True),
}


def check_cases(runner):
    for case, (text, may_calibrate) in CASES.items():
        name = case.__name__
        definition = h.base_definition()
        h.algorithm(definition)["params"]["verbose"] = True
        case(definition)
        run = runner.run(name, definition)
        print(f"{name}: {run.seconds:.1f} s: {run.result.stderr.strip()}")
        runner.failed_after_checkpoint(name, run, text)
        runner.no_stray_process(name, run)
        if not may_calibrate:
            runner.check(name, "Generation" not in run.result.stdout and "Accepted" not in run.result.stdout,
                         f"calibration ran: {run.result.stdout[:300]!r}")


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
