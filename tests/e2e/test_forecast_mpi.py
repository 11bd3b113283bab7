#!/usr/bin/env python3
"""The shared mode over MPI ranks end to end. Started by mpirun with 2 or 3 ranks, rank 0 runs the pipeline
and the other ranks serve its calibration: forecast.csv, posterior.csv and the progress lines are
byte-identical to the shared mode on forked workers with the same seed. Without mpirun an mpi definition
runs in one process and says so; a validation failure is written once, by rank 0; a rank killed mid-run
ends the job with a non-zero status and no process left behind. A program built without MPI refuses an
mpi definition with one line.

Usage: test_forecast_mpi.py BUILD_DIR   (run from the repository root)
"""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

SEED = ("--seed", "20231007")
OUTPUTS = ("forecast.csv", "posterior.csv")
# root in CI containers; more ranks than cores on a small machine
MPIRUN = ["mpirun", "--oversubscribe", "--allow-run-as-root"]
NO_MPI = ("run_forecast: invalid value: calibration.parallelization.backend is mpi, but this run_forecast was "
          "built without MPI support\n")
ONE_RANK = ("run_forecast: calibration.parallelization.backend is mpi, and this run has one rank (it was not "
            "started by mpirun): the calibration runs in this process alone")


def shared_definition(backend, particles=40, generations=3):
    definition = h.base_definition()
    h.set_algorithm(definition, "smc", num_particles=particles, num_generations=generations, verbose=True)
    h.sim_params(definition)["start_date_flexibility"] = 5
    h.set_parallel(definition, 2)
    definition["sim_definition"]["calibration"]["parallelization"].update({"mode": "shared", "backend": backend})
    return definition


def write_folder(runner, name, definition):
    folder = runner.tmp / name
    folder.mkdir(parents=True)
    (folder / "definition.yaml").write_text(h.json.dumps(definition, indent=1) + "\n")
    shutil.copy(h.POPULATION, folder / "population.json")
    return folder


def mpirun(runner, ranks, folder, *args):
    return subprocess.run(MPIRUN + ["-n", str(ranks), str(runner.binary), "--folder_path", str(folder), *args],
                          capture_output=True, text=True, timeout=180)


def outputs(folder, stdout):
    texts = []
    for name in OUTPUTS:
        path = folder / name
        texts.append(path.read_text() if path.exists() else None)
    lines = [line for line in stdout.splitlines() if not line.startswith("\tElapsed time")]
    return tuple(texts) + ("\n".join(lines),)


def ranks_of(folder):
    """(pid, rank) of every live process running the binary on the folder."""
    return [(pid, rank) for pid, _, rank in h.live_runs(folder)]


def check_cases(runner):
    folder = write_folder(runner, "one_rank", shared_definition("mpi"))
    alone = subprocess.run([str(runner.binary), "--folder_path", str(folder), *SEED], capture_output=True, text=True,
                           timeout=120)
    runner.no_sanitizer_report("one_rank", alone.stderr)
    if "without MPI support" in alone.stderr:
        runner.check("no_mpi", alone.returncode == 3 and alone.stderr == NO_MPI,
                     f"exit status {alone.returncode}, stderr {alone.stderr!r}")
        runner.check("no_mpi", not (folder / "forecast.csv").exists(), "forecast.csv written")
        print("built without MPI: the mpirun cases are skipped")
        return
    runner.check("one_rank", alone.returncode == 0 and alone.stderr.splitlines()[0] == ONE_RANK,
                 f"exit status {alone.returncode}, stderr {alone.stderr!r}")
    reference = outputs(folder, alone.stdout)

    fork = write_folder(runner, "fork", shared_definition("fork"))
    forked = subprocess.run([str(runner.binary), "--folder_path", str(fork), *SEED], capture_output=True, text=True,
                            timeout=120)
    runner.check("fork", outputs(fork, forked.stdout) == reference, "the shared mode on forked workers differs")

    if shutil.which("mpirun") is None:
        print("no mpirun: the mpirun cases are skipped")
        return
    for ranks in (2, 3):
        case = f"ranks_{ranks}"
        folder = write_folder(runner, case, shared_definition("mpi"))
        r = mpirun(runner, ranks, folder, *SEED)
        runner.no_sanitizer_report(case, r.stderr)
        ok = runner.check(case, r.returncode == 0, f"exit status {r.returncode}, stderr {r.stderr[-2000:]!r}")
        if ok:
            got = outputs(folder, r.stdout)
            for i, what in enumerate(OUTPUTS + ("the progress lines",)):
                runner.check(case, got[i] == reference[i], f"{what} differ from one process's")
            runner.check(case, f"shared calibration over {ranks - 1} worker" in r.stderr, f"stderr {r.stderr!r}")
        runner.check(case, not ranks_of(folder), f"processes left behind: {ranks_of(folder)}")

    # a validation failure: written once, by rank 0, and the job ends with its status
    case = "validation_on_rank_0"
    definition = shared_definition("mpi")
    h.sim_params(definition)["start_date"] = "2025-10-07"  # after the truth data
    h.sim_params(definition)["end_date"] = "2025-12-23"
    folder = write_folder(runner, case, definition)
    serial = write_folder(runner, "serial_validation", definition)
    expected = subprocess.run([str(runner.binary), "--folder_path", str(serial)], capture_output=True, text=True)
    r = mpirun(runner, 2, folder)
    runner.check(case, r.returncode == 1 == expected.returncode, f"exit status {r.returncode}, {expected.returncode}")
    written = (folder / "error.msg").read_text() if (folder / "error.msg").exists() else None
    alone = (serial / "error.msg").read_text().replace(str(serial), str(folder))
    runner.check(case, written == alone, f"error.msg {written!r}, alone {alone!r}")

    # a rank killed mid-run ends the job
    case = "killed_rank"
    folder = write_folder(runner, case, shared_definition("mpi", particles=4000, generations=50))
    job = subprocess.Popen(MPIRUN + ["-n", "3", str(runner.binary), "--folder_path", str(folder)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = job.stdout.readline()
    deadline = time.monotonic() + 60
    serving = []
    while not serving and time.monotonic() < deadline and job.poll() is None:
        serving = [pid for pid, rank in ranks_of(folder) if rank == 1]
        time.sleep(0.05)
    if runner.check(case, line.startswith("Starting ABC-SMC") and serving, f"start {line!r}, rank 1 {serving}"):
        os.kill(serving[0], signal.SIGKILL)
    try:
        _, stderr = job.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        job.kill()
        _, stderr = job.communicate()
    runner.check(case, job.returncode not in (0, None), f"exit status {job.returncode}, stderr {stderr[-2000:]!r}")
    runner.check(case, re.search(r"rank 1", stderr) is not None, f"stderr does not name rank 1: {stderr[-2000:]!r}")
    deadline = time.monotonic() + 10
    while ranks_of(folder) and time.monotonic() < deadline:
        time.sleep(0.05)
    runner.check(case, not ranks_of(folder), f"processes left behind: {ranks_of(folder)}")
    runner.check(case, not (folder / "forecast.csv").exists(), "forecast.csv written")


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
