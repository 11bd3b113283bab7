#!/usr/bin/env python3
"""Checkpoints and --resume end to end: a seeded run stopped by SIGINT or SIGTERM after each progress
point in turn (ABC-SMC: a generation boundary; rejection and top fraction: a progress line), serial,
shared over 3 workers or over 3 independent workers (each with its own checkpoint), and resumed each
time, writes the tables of the run that never stopped, byte for byte (calibration.csv but for its
seconds and discarded work); each stop keeps the last complete checkpoint, leaves a record that says
the run never finished and says on stderr how to go on; the run that finishes removes the
checkpoint. A shared run over MPI goes on with fewer ranks than it was stopped with. A checkpoint is
refused for a changed definition, for another seed, when there is none, and a worker's for another
worker.

Usage: test_forecast_resume.py BUILD_DIR   (run from the repository root)
"""
import hashlib
import json
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

SEED = "42"
TABLES = ("forecast.csv", "posterior.csv", "particles.csv")
# case -> (strategy, options, shared-mode workers or None for a serial run, progress points, what a
# progress point counts, run.json key of the resumed run)
CASES = {
    "smc": ("smc", {"num_particles": 1200, "num_generations": 5}, None, 5, "generation", "resumed_after_generation"),
    "rejection": ("rejection", {"epsilon": 1.0e12, "num_particles": 3000, "progress_update_interval": 500}, None, 6,
                  "simulation", "resumed_after_simulation"),
    "top_fraction": ("top_fraction", {"top_fraction": 10, "Nsim": 3000}, None, 10, "simulation",
                     "resumed_after_simulation"),
    "smc_shared": ("smc", {"num_particles": 2400, "num_generations": 5}, 3, 5, "generation",
                   "resumed_after_generation"),
    "rejection_shared": ("rejection", {"epsilon": 1.0e12, "num_particles": 6000, "progress_update_interval": 1000},
                         3, 6, "simulation", "resumed_after_simulation"),
    "top_fraction_shared": ("top_fraction", {"top_fraction": 10, "Nsim": 6000}, 3, 10, "simulation",
                            "resumed_after_simulation"),
}
GOING_ON = re.compile(r"^run_forecast: stopped; the calibration can go on from (generation|simulation) (\d+) with: ")


def definition(name="smc"):
    strategy, options, workers = CASES[name][:3]
    d = h.base_definition()
    h.set_algorithm(d, strategy, **options)
    h.sim_params(d)["start_date_flexibility"] = 5
    if workers:
        h.set_parallel(d, workers)
        d["sim_definition"]["calibration"]["parallelization"]["mode"] = "shared"
    return d


def without_machine(text):
    """calibration.csv without what depends on the machine: the seconds, and the work a shared
    calibration discarded."""
    rows = [line.split(",") for line in (text or "").splitlines()]
    return [row[:5] + row[6:-1] for row in rows]


def check_same_tables(runner, case, folder, whole, with_diagnostics=True):
    """The tables of a resumed run against those of the run that never stopped (calibration.csv
    without its machine-dependent columns)."""
    for name in TABLES:
        runner.check(case, (folder / name).read_bytes() == (whole / name).read_bytes(),
                     f"{name} differs from the run that never stopped")
    if with_diagnostics:
        runner.check(case, without_machine((folder / "calibration.csv").read_text()) ==
                     without_machine((whole / "calibration.csv").read_text()), "calibration.csv differs")


def checkpoint_id(folder):
    """The bytes of the checkpoint and of the workers' checkpoints: they differ from one progress point
    to the next; None when there is none."""
    found = b""
    for path in sorted(folder.glob("calibration*.checkpoint")):
        try:
            found += path.name.encode() + path.read_bytes()
        except FileNotFoundError:
            pass
    return found or None


def start(runner, folder, args):
    return subprocess.Popen([str(runner.binary), "--folder_path", str(folder), *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)


def stop_after_next_checkpoint(runner, case, folder, process, sig):
    """Waits for a checkpoint newer than the one there and stops the run with `sig`; returns the
    generation or simulation the run says it can go on from, or None when the run ended first."""
    before = checkpoint_id(folder)
    deadline = time.monotonic() + 120
    while checkpoint_id(folder) in (before, None) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    if process.poll() is not None:
        return None
    process.send_signal(sig)
    _, stderr = process.communicate(timeout=60)
    runner.no_sanitizer_report(case, stderr)
    note = f" with: run_forecast --folder_path {folder} --resume\n"
    lines = stderr.splitlines(keepends=True)
    going_on = GOING_ON.match(lines[-1]) if lines else None
    ok = runner.check(case, process.returncode == -sig and going_on and lines[-1].endswith(note),
                      f"exit status {process.returncode}, stderr {stderr!r}")
    runner.check(case, (folder / "calibration.checkpoint").exists(), "the checkpoint is gone after the stop")
    runner.check(case, not (folder / "forecast.csv").exists(), "a table was written")
    runner.check(case, not h.live_runs(folder), f"processes left behind: {h.live_runs(folder)}")
    record = json.loads((folder / "run.json").read_text())
    runner.check(case, record["outcome"] == "running" and record["seed"] == int(SEED), f"run.json {record}")
    return int(going_on.group(2)) if ok else None


def succeeded(runner, case, run):
    """A shared calibration says on stderr how much work it discarded, before the closing line."""
    wrote = f"run_forecast: wrote {run.folder}/forecast.csv and {run.folder}/posterior.csv\n"
    return runner.check(case, run.result.returncode == 0 and run.result.stderr.endswith(wrote),
                        f"exit status {run.result.returncode}, stderr {run.result.stderr[-2000:]!r}")


def check_stops_at_each_progress_point(runner, name):
    points, unit, resumed_key = CASES[name][3:]
    case = f"resume_chain_{name}"
    whole = runner.run(f"uninterrupted_{name}", definition(name), args=("--seed", SEED))
    if not succeeded(runner, f"uninterrupted_{name}", whole):
        return
    runner.check(case, not (whole.folder / "calibration.checkpoint").exists(), "checkpoint left")

    stopped = runner.run(case, definition(name), args=("--check",))  # the folder, nothing run
    folder = stopped.folder
    resumed_from = []
    process = start(runner, folder, ("--seed", SEED))
    for turn in range(points):
        sig = (signal.SIGINT, signal.SIGTERM)[turn % 2]
        point = stop_after_next_checkpoint(runner, case, folder, process, sig)
        if point is None:
            break
        resumed_from.append(point)
        process = start(runner, folder, ("--resume",))
    _, stderr = process.communicate(timeout=120)
    runner.no_sanitizer_report(case, stderr)
    # stops at successive progress points (a slow machine may let one pass between two stops)
    runner.check(case, len(resumed_from) >= 2 and resumed_from == sorted(set(resumed_from)),
                 f"went on from {unit}s {resumed_from}")
    print(f"{case}: stopped and went on from {unit}s {resumed_from} ({points} progress points)")
    going_on = f"run_forecast: going on from {folder}/calibration.checkpoint after {unit} "
    wrote = f"run_forecast: wrote {folder}/forecast.csv and {folder}/posterior.csv\n"
    if not runner.check(case, process.returncode == 0 and stderr.startswith(going_on) and stderr.endswith(wrote),
                        f"last run: exit status {process.returncode}, stderr {stderr!r}"):
        return
    check_same_tables(runner, case, folder, whole.folder)
    runner.check(case, not (folder / "calibration.checkpoint").exists(), "the checkpoint was not removed")
    record = json.loads((folder / "run.json").read_text())
    other_key = ({"resumed_after_generation", "resumed_after_simulation"} - {resumed_key}).pop()
    runner.check(case, record["outcome"] == "success" and record["seed"] == int(SEED) and
                 record[resumed_key] == (resumed_from[-1] - 1 if resumed_from else None) and
                 record[other_key] is None, f"run.json {record}")


WORKERS_NOTE = "run_forecast: stopped; the workers' calibrations can go on from the checkpoints they wrote with: "


def independent_definition():
    d = definition("smc")
    h.set_parallel(d, 3)
    return d


def check_independent_workers(runner):
    """Independent workers each write their own checkpoint; a run stopped after any of them and resumed
    each time writes the tables of the run that never stopped."""
    case = "resume_independent"
    whole = runner.run(f"{case}_uninterrupted", independent_definition(), args=("--seed", SEED))
    if not runner.succeeded(f"{case}_uninterrupted", whole):
        return
    folder = runner.run(case, independent_definition(), args=("--check",)).folder
    process = start(runner, folder, ("--seed", SEED))
    stops = 0
    for turn in range(4):
        before = checkpoint_id(folder)
        deadline = time.monotonic() + 120
        while checkpoint_id(folder) in (before, None) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        if process.poll() is not None:
            break
        sig = (signal.SIGINT, signal.SIGTERM)[turn % 2]
        process.send_signal(sig)
        _, stderr = process.communicate(timeout=60)
        runner.no_sanitizer_report(case, stderr)
        runner.check(case, process.returncode == -sig and
                     stderr.endswith(f"{WORKERS_NOTE}run_forecast --folder_path {folder} --resume\n"),
                     f"exit status {process.returncode}, stderr {stderr!r}")
        runner.check(case, not h.live_runs(folder), f"processes left behind: {h.live_runs(folder)}")
        runner.check(case, list(folder.glob("calibration.worker*.checkpoint")) and
                     not (folder / "forecast.csv").exists(), "no worker checkpoint, or a table written")
        stops += 1
        process = start(runner, folder, ("--resume",))
    _, stderr = process.communicate(timeout=120)
    runner.no_sanitizer_report(case, stderr)
    print(f"{case}: stopped {stops} times")
    runner.check(case, stops >= 2, f"stopped {stops} times")
    wrote = f"run_forecast: wrote {folder}/forecast.csv and {folder}/posterior.csv\n"
    if not runner.check(case, process.returncode == 0 and stderr.endswith(wrote) and
                        stderr.startswith("run_forecast: going on from the workers' checkpoints: worker 0 "),
                        f"last run: exit status {process.returncode}, stderr {stderr!r}"):
        return
    check_same_tables(runner, case, folder, whole.folder)
    runner.check(case, not list(folder.glob("calibration*.checkpoint")), "a checkpoint was not removed")
    record = json.loads((folder / "run.json").read_text())
    runner.check(case, record["outcome"] == "success" and record["resumed_after_generation"] is not None,
                 f"run.json {record}")


def check_independent_refusals(runner):
    case = "independent_refusals"
    run = runner.run(case, independent_definition(), args=("--check",))
    folder = run.folder
    process = start(runner, folder, ("--seed", SEED))
    deadline = time.monotonic() + 120
    while not (folder / "calibration.worker1.checkpoint").exists() and process.poll() is None and \
            time.monotonic() < deadline:
        time.sleep(0.002)
    process.send_signal(signal.SIGTERM)
    process.communicate(timeout=60)
    one = folder / "calibration.worker1.checkpoint"
    if not runner.check(case, one.exists(), "worker 1 wrote no checkpoint before the run ended"):
        return
    for path in folder.glob("calibration.worker*.checkpoint"):
        if path != one:
            path.unlink()
    # worker 1's checkpoint where worker 0's belongs
    zero = folder / "calibration.worker0.checkpoint"
    one.rename(zero)
    result = runner.rerun(run, args=("--resume",)).result
    runner.check("other_worker", result.returncode == 3 and result.stderr ==
                 f"run_forecast: invalid value: The checkpoint {zero} belongs to worker 1 of 3, not to worker 0 of 3; "
                 "run without --resume to start afresh\n", f"{result.returncode} {result.stderr!r}")
    zero.unlink()
    result = runner.rerun(run, args=("--resume",)).result
    runner.check("no_worker_checkpoint", result.returncode == 3 and result.stderr ==
                 f"run_forecast: file not found: No checkpoint to resume from: {zero} and the other workers' do not "
                 "exist (a run that leaves its record writes them at the calibration's progress points and removes "
                 "them when it succeeds)\n", f"{result.returncode} {result.stderr!r}")


def check_mpi_ranks_change(runner):
    """A shared run over MPI stopped with 2 serving ranks goes on with 1 to the tables of the run that
    never stopped."""
    case = "resume_mpi"
    d = definition("smc_shared")
    d["sim_definition"]["calibration"]["parallelization"]["backend"] = "mpi"
    mpirun = ["mpirun", "--oversubscribe", "--allow-run-as-root"]
    if shutil.which("mpirun") is None:
        print(f"{case}: no mpirun, skipped")
        return
    whole = runner.run(f"{case}_uninterrupted", d, args=("--check",)).folder
    part = runner.run(case, d, args=("--check",)).folder
    done = subprocess.run(mpirun + ["-n", "3", str(runner.binary), "--folder_path", str(whole), "--seed", SEED],
                          capture_output=True, text=True, timeout=180)
    if "without MPI support" in done.stderr:
        print(f"{case}: built without MPI, skipped")
        return
    if not runner.check(case, done.returncode == 0, f"uninterrupted: {done.returncode} {done.stderr[-2000:]!r}"):
        return
    process = subprocess.Popen(mpirun + ["-n", "3", str(runner.binary), "--folder_path", str(part), "--seed", SEED],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while checkpoint_id(part) is None and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    if not runner.check(case, process.poll() is None, "the run ended before its first checkpoint"):
        return
    process.send_signal(signal.SIGTERM)
    _, stderr = process.communicate(timeout=60)
    runner.check(case, GOING_ON.match(stderr.splitlines()[-1] if stderr else ""), f"stderr {stderr[-2000:]!r}")
    runner.check(case, not h.live_runs(part), f"processes left behind: {h.live_runs(part)}")
    resumed = subprocess.run(mpirun + ["-n", "2", str(runner.binary), "--folder_path", str(part), "--resume"],
                             capture_output=True, text=True, timeout=180)
    if not runner.check(case, resumed.returncode == 0, f"resumed: {resumed.returncode} {resumed.stderr[-2000:]!r}"):
        return
    check_same_tables(runner, case, part, whole, with_diagnostics=False)
    record = json.loads((part / "run.json").read_text())
    runner.check(case, record["workers"] == 1 and record["resumed_after_generation"] is not None and
                 not (part / "calibration.checkpoint").exists(), f"run.json {record}")


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def check_refusals(runner):
    case = "refusals"
    run = runner.run(case, definition(), args=("--check",))
    folder = run.folder
    process = start(runner, folder, ("--seed", SEED))
    if stop_after_next_checkpoint(runner, case, folder, process, signal.SIGTERM) is None:
        runner.check(case, False, "the run ended before its first checkpoint")
        return
    path = folder / "calibration.checkpoint"
    kept = path.read_bytes()

    def refused(what, args, line):
        result = runner.rerun(run, args=args).result
        runner.check(what, result.returncode == 3 and result.stderr == line,
                     f"exit status {result.returncode}, stderr {result.stderr!r}, expected {line!r}")
        runner.check(what, not path.exists() or path.read_bytes() == kept, "the checkpoint was changed")
        runner.check(what, json.loads((folder / "run.json").read_text())["outcome"] == "error", "run.json")

    refused("other_seed", ("--resume", "--seed", "43"),
            f"run_forecast: invalid value: --seed 43 differs from the seed {SEED} of the checkpoint {path}; give "
            "that seed or none\n")
    text = (folder / "definition.yaml").read_text()
    before = sha256(folder / "definition.yaml")
    changed = definition()
    h.truth(changed)["horizon"] = 4
    (folder / "definition.yaml").write_text(json.dumps(changed, indent=1) + "\n")
    refused("other_definition", ("--resume",),
            f"run_forecast: invalid value: The checkpoint {path} belongs to another definition or data: the "
            f"definition file has changed since it was written (sha256 '{before}' then, "
            f"'{sha256(folder / 'definition.yaml')}' now); run without --resume to start afresh\n")
    (folder / "definition.yaml").write_text(text)
    path.unlink()
    refused("none", ("--resume",),
            f"run_forecast: file not found: No checkpoint to resume from: {path} does not exist (a run that leaves "
            "its record writes it at the calibration's progress points and removes it when it succeeds)\n")


def check_cases(runner):
    for name in CASES:
        check_stops_at_each_progress_point(runner, name)
    check_independent_workers(runner)
    check_independent_refusals(runner)
    check_mpi_ranks_change(runner)
    check_refusals(runner)


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
