#!/usr/bin/env python3
"""Parallel calibration end to end: every strategy over 1, 2 and 4 worker processes. The budget is
shared out (30 particles over 4 workers give 28; 40 top_fraction simulations over 4 give four
selections of 3), the merged posterior keeps the prior order and lies inside the priors, no two
workers return the same particles (each seeds its own generator), the progress lines of the workers
stay whole, and the forecast table is the same shape as a serial run's.

Usage: test_forecast_parallel.py BUILD_DIR   (run from the repository root)
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

STRATEGIES = h.strategy_options(particles=30, simulations=40)
RUNS = [(strategy, n, options) for strategy, options in STRATEGIES.items() for n in (1, 2, 4)]
# 10 particles over 3 workers: 3 x 3 = 9, the short fall of 1000 over 3 giving 999
RUNS.append(("rejection", 3, {"epsilon": 1.0e12, "num_particles": 10}))
# Expected merged row counts, beside the general rule, as a cross-check of it.
ROWS = {("smc", 4): 28, ("rejection", 4): 28, ("rejection", 2): 30, ("top_fraction", 1): 10,
        ("top_fraction", 2): 10, ("top_fraction", 4): 12, ("rejection", 3): 9}

# Every progress line of the strategies begins so; a line that two processes wrote into each other
# would not.
PROGRESS = re.compile(r"^($|Starting ABC|Generation \d|\t|Minimum epsilon|Maximum time|Total simulations|ABC-SMC|"
                      r"Running|Projection)")


def check_cases(runner):
    for strategy, n, options in RUNS:
        name = f"{strategy}_{n}_processes"
        definition = h.strategy_definition(strategy, options, n)
        h.algorithm(definition)["params"]["verbose"] = True
        run = runner.run(name, definition)
        print(f"{name}: {run.seconds:.1f} s")
        runner.no_stray_process(name, run)
        if not runner.succeeded(name, run):
            continue
        rows = h.expected_particles(definition)
        if (strategy, n) in ROWS:
            runner.check(name, rows == ROWS[(strategy, n)], f"expected rows {rows}")
        dates, end = h.expected_forecast_dates(definition)
        runner.forecast_table(name, run, dates, end)
        columns = h.prior_columns(definition)
        values = runner.posterior_table(name, run, columns, rows, h.prior_bounds(definition))
        # independent generators: the workers' particles never coincide
        per_worker = rows // n
        shares = [{tuple(v) for v in values[i * per_worker:(i + 1) * per_worker]} for i in range(n)]
        for i in range(n):
            for j in range(i + 1, n):
                runner.check(name, not (shares[i] & shares[j]), f"workers {i} and {j} share particles")
        lines = run.result.stdout.splitlines()
        runner.check(name, len(lines) >= n, f"{len(lines)} progress lines for {n} workers")
        broken = [line for line in lines if not PROGRESS.match(line)]
        runner.check(name, not broken, f"progress lines not whole: {broken[:3]}")
        starts = [line for line in lines if line.startswith("Starting ABC")]
        runner.check(name, len(starts) == n, f"{len(starts)} workers announced their start: {starts}")


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
