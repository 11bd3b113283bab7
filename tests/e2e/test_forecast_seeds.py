#!/usr/bin/env python3
"""Seeded runs replay: with the same --seed, definition and data, forecast.csv and posterior.csv are
byte-identical, for every strategy, serial and in the independent parallel mode with the same number
of workers; another seed gives other draws; a run without --seed draws its own.

Usage: test_forecast_seeds.py BUILD_DIR   (run from the repository root)
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

STRATEGIES = h.strategy_options(particles=16, simulations=24)
OUTPUTS = ("forecast.csv", "posterior.csv")


def outputs(runner, case, run):
    if not runner.succeeded(case, run):
        return None
    return tuple(run.text(name) for name in OUTPUTS)


def check_cases(runner):
    for strategy, options in STRATEGIES.items():
        for processes in (None, 3):
            name = f"{strategy}_{processes or 'serial'}"
            definition = h.strategy_definition(strategy, options, processes)
            first = outputs(runner, name, runner.run(name + "_a", definition, args=("--seed", "20231007")))
            again = outputs(runner, name, runner.run(name + "_b", definition, args=("--seed=20231007",)))
            other = outputs(runner, name, runner.run(name + "_c", definition, args=("--seed", "20231008")))
            if None in (first, again, other):
                continue
            for i, file in enumerate(OUTPUTS):
                runner.check(name, first[i] == again[i], f"{file} differs between two runs with the same seed")
                runner.check(name, first[i] != other[i], f"{file} is the same for two different seeds")
            runner.no_stray_process(name, runner.rerun(runner.run(name + "_d", definition)))

    definition = h.strategy_definition("smc", STRATEGIES["smc"])
    unseeded = [outputs(runner, "unseeded", runner.run(f"unseeded_{i}", definition)) for i in range(2)]
    if None not in unseeded:
        runner.check("unseeded", unseeded[0][1] != unseeded[1][1], "two runs without a seed drew the same posterior")

    bad = runner.run("bad_seed", definition, args=("--seed", "-3"))
    runner.check("bad_seed", bad.result.returncode == 2, f"exit status {bad.result.returncode}")
    runner.check("bad_seed", bad.result.stderr.endswith(
        "run_forecast: error: argument --seed: expected an unsigned 64-bit integer (0 to 18446744073709551615), "
        "got '-3'\n"), f"stderr {bad.result.stderr!r}")
    runner.check("bad_seed", bad.result.stdout == "", f"stdout {bad.result.stdout!r}")


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
