#!/usr/bin/env python3
"""The shared parallel mode end to end: one calibration served by 1, 2 or 4 workers gives, for the same
--seed, byte-identical forecast.csv and posterior.csv and the same progress lines (printed once, with the
full number of particles), for every strategy; another seed gives other draws; standard error says how
much work was counted and discarded; a worker killed mid-run ends the run with a one-line error naming
it, no output table and no process left behind.

Usage: test_forecast_shared.py BUILD_DIR   (run from the repository root)
"""
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

STRATEGIES = {
    "smc": {"num_particles": 40, "num_generations": 3},
    "rejection": {"epsilon": 1.0e12, "num_particles": 30, "progress_update_interval": 10},
    "top_fraction": {"top_fraction": 25, "Nsim": 40},
}
OUTPUTS = ("forecast.csv", "posterior.csv")
WORK = re.compile(r"^run_forecast: shared calibration over (\d+) workers?: (\d+) simulations counted, (\d+) more "
                  r"discarded past the candidates kept \(\d+\.\d % of (\d+)\)$")


def shared_definition(strategy, options, workers):
    definition = h.base_definition()
    h.set_algorithm(definition, strategy, verbose=True, **options)
    h.sim_params(definition)["start_date_flexibility"] = 5
    h.set_parallel(definition, workers)
    definition["sim_definition"]["calibration"]["parallelization"]["mode"] = "shared"
    return definition


def finished(runner, case, run, workers):
    """The outputs and the progress lines of a successful run, or None."""
    r = run.result
    if not runner.check(case, r.returncode == 0, f"exit status {r.returncode}, stderr {r.stderr[-2000:]!r}"):
        return None
    lines = r.stderr.splitlines()
    work = WORK.match(lines[0]) if len(lines) == 2 else None
    runner.check(case, work is not None, f"stderr {r.stderr!r}")
    if work:
        counted, discarded, evaluated = int(work[2]), int(work[3]), int(work[4])
        runner.check(case, int(work[1]) == workers and counted + discarded == evaluated, f"stderr {lines[0]!r}")
    runner.check(case, lines[-1:] == [f"run_forecast: wrote {run.folder}/forecast.csv and {run.folder}/posterior.csv"],
                 f"stderr {r.stderr!r}")
    progress = [line for line in r.stdout.splitlines() if not line.startswith("\tElapsed time")]
    return tuple(run.text(name) for name in OUTPUTS) + ("\n".join(progress),)


def check_same_for_any_number_of_workers(runner):
    for strategy, options in STRATEGIES.items():
        reference = None
        for workers in (1, 2, 4):
            case = f"{strategy}_{workers}"
            definition = shared_definition(strategy, options, workers)
            run = runner.run(case, definition, args=("--seed", "20231007"))
            runner.no_stray_process(case, run)
            got = finished(runner, case, run, workers)
            if got is None:
                continue
            starts = [line for line in got[2].splitlines() if line.startswith("Starting ABC")]
            runner.check(case, len(starts) == 1, f"{len(starts)} start lines")
            if reference is None:
                reference = got
                # one calibration with the whole budget: as many particles as a serial run
                serial = h.deep_copy(definition)
                serial["sim_definition"]["calibration"]["parallelization"] = {"enabled": False}
                rows = h.expected_particles(serial)
                runner.posterior_table(case, run, h.prior_columns(definition), rows, h.prior_bounds(definition))
                dates, end = h.expected_forecast_dates(definition)
                runner.forecast_table(case, run, dates, end)
                continue
            for i, what in enumerate(OUTPUTS + ("the progress lines",)):
                runner.check(case, got[i] == reference[i], f"{what} differ from those of 1 worker")
        other = runner.run(f"{strategy}_other_seed", shared_definition(strategy, options, 2), args=("--seed", "7"))
        got = finished(runner, f"{strategy}_other_seed", other, 2)
        if got is not None and reference is not None:
            runner.check(strategy, got[1] != reference[1], "another seed gave the same posterior")


def workers_of(folder):
    return [(pid, parent) for pid, parent, _ in h.live_runs(folder)]


def check_a_killed_worker_ends_the_run(runner):
    case = "killed_worker"
    definition = shared_definition("smc", {"num_particles": 4000, "num_generations": 50}, 3)
    folder = runner.tmp / case
    folder.mkdir(parents=True)
    (folder / "definition.yaml").write_text(h.json.dumps(definition, indent=1) + "\n")
    h.shutil.copy(h.POPULATION, folder / "population.json")
    process = subprocess.Popen([str(runner.binary), "--folder_path", str(folder), "--record"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()  # the coordinator's start line: the workers are forked just before
    children = []
    deadline = time.monotonic() + 60
    while len(children) < 3 and time.monotonic() < deadline and process.poll() is None:
        children = [pid for pid, parent in workers_of(folder) if parent == process.pid]
        time.sleep(0.02)
    if not runner.check(case, line.startswith("Starting ABC-SMC") and len(children) == 3,
                        f"start line {line!r}, workers {children}"):
        process.kill()
        process.communicate()
        return
    os.kill(children[1], signal.SIGKILL)
    try:
        _, stderr = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        _, stderr = process.communicate()
    runner.no_sanitizer_report(case, stderr)
    runner.check(case, process.returncode == 3, f"exit status {process.returncode}, stderr {stderr!r}")
    runner.check(case, re.fullmatch(r"run_forecast: runtime error: Calibration worker [0-2] failed: worker was killed "
                                    r"by signal 9 \(Killed\)\n", stderr) is not None, f"stderr {stderr!r}")
    runner.check(case, not workers_of(folder), f"processes left behind: {workers_of(folder)}")
    files = sorted(p.name for p in folder.iterdir())
    runner.check(case, files == ["definition.yaml", "population.json", "run.json"], f"run folder holds {files}")
    record = h.json.loads((folder / "run.json").read_text()) if "run.json" in files else {}
    runner.check(case, record.get("outcome") == "error" and record.get("mode") == "shared", f"run.json {record}")


def check_cases(runner):
    check_same_for_any_number_of_workers(runner)
    check_a_killed_worker_ends_the_run(runner)


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
