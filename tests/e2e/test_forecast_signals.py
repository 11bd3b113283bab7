#!/usr/bin/env python3
"""Signals, planted symbolic links and full disks, end to end.

- SIGTERM, SIGINT or SIGHUP sent to the main process alone while 4 workers calibrate: the run ends by
  that signal, soon, and leaves no worker, no temporary file and no output table behind.
- SIGKILL sent to the main process alone: the workers notice that their parent is gone and end too.
- error.msg planted as a symbolic link: the link's target is left alone and the run says why it
  could not write its messages.
- A file size limit (standing in for a full disk) reached by the second table: neither table is
  replaced, the error names the file and the reason, and no temporary file stays behind; reached by
  error.msg: the error says so and no empty or partial error.msg stays behind.

Usage: test_forecast_signals.py BUILD_DIR   (run from the repository root)
"""
import os
import pathlib
import resource
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

OUTPUTS = ["forecast.csv", "posterior.csv"]


def long_parallel_definition():
    """A calibration that runs for minutes unless stopped: 4 workers, many particles, many generations."""
    d = h.base_definition()
    h.set_algorithm(d, "smc", num_particles=4000, num_generations=50, verbose=True)
    h.set_parallel(d, 4)
    return d


def workers_of(folder):
    return [pid for pid, _, _ in h.live_runs(folder)]


def default_signals():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


def start_and_wait_for_workers(runner, name, definition):
    folder = runner.tmp / name
    folder.mkdir(parents=True)
    (folder / "definition.yaml").write_text(h.json.dumps(definition, indent=1) + "\n")
    h.shutil.copy(h.POPULATION, folder / "population.json")
    # the signals' default actions in the run, whatever this script inherited (a background job
    # starts with SIGINT ignored, and a program leaves an ignored signal ignored)
    process = subprocess.Popen([str(runner.binary), "--folder_path", str(folder)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=default_signals)
    # every worker announces its start on the shared standard output
    started = 0
    deadline = time.monotonic() + 120
    while started < 4 and time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        started += line.startswith("Starting ABC")
    return process, folder, started


def gone_within(folder, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not workers_of(folder):
            return True
        time.sleep(0.05)
    return not workers_of(folder)


def signal_to_main_alone(runner, sig):
    name = f"parallel_{signal.Signals(sig).name}"
    process, folder, started = start_and_wait_for_workers(runner, name, long_parallel_definition())
    if not runner.check(name, started == 4, f"{started} workers started"):
        process.kill()
        process.wait()
        return
    process.send_signal(sig)
    try:
        _, stderr = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        _, stderr = process.communicate()
    runner.no_sanitizer_report(name, stderr)
    runner.check(name, process.returncode == -sig, f"exit status {process.returncode}, expected {-sig} (ended by "
                                                   f"the signal), stderr {stderr[-500:]!r}")
    runner.check(name, gone_within(folder, 5), f"workers outlived the main process: {workers_of(folder)}")
    files = sorted(p.name for p in folder.iterdir())
    runner.check(name, files == ["definition.yaml", "population.json"], f"run folder holds {files}")


def kill_main_alone(runner):
    name = "parallel_SIGKILL"
    process, folder, started = start_and_wait_for_workers(runner, name, long_parallel_definition())
    if not runner.check(name, started == 4, f"{started} workers started"):
        process.kill()
        process.wait()
        return
    process.kill()
    process.wait()
    runner.check(name, gone_within(folder, 10), f"workers outlived the killed main process: {workers_of(folder)}")


def planted_error_msg_link(runner):
    name = "error_msg_link"
    definition = h.base_definition()
    h.sim_params(definition)["start_date"] = "2025-10-07"  # after the truth data: a validation message
    h.sim_params(definition)["end_date"] = "2025-12-23"
    folder = runner.tmp / name
    folder.mkdir(parents=True)
    target = runner.tmp / "not_for_the_run.txt"
    target.write_text("kept\n")
    (folder / "error.msg").symlink_to(target)
    run = runner.run(name, definition)
    r = run.result
    runner.check(name, target.read_text() == "kept\n", f"the link's target was written: {target.read_text()!r}")
    runner.check(name, r.returncode not in (0, 1, 2), f"exit status {r.returncode}")
    expected = f"run_forecast: runtime error: Cannot write {folder}/error.msg: it is a symbolic link, which is not " \
               "followed\n"
    runner.check(name, r.stderr == expected, f"stderr {r.stderr!r}, expected {expected!r}")


def limited(size):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return limit


def second_table_too_large(runner):
    """posterior.csv (2000 rows) is larger than forecast.csv (391 rows): a limit between the two lets
    the first table's temporary be written and stops the second's."""
    name = "second_table_too_large"
    definition = h.base_definition()
    h.set_algorithm(definition, "rejection", epsilon=1.0e12, num_particles=2000)
    run = runner.run(name, definition)
    if not runner.succeeded(name, run):
        return
    before = {n: run.text(n) for n in OUTPUTS}
    forecast_size = len(before["forecast.csv"])
    posterior_size = len(before["posterior.csv"])
    if not runner.check(name, forecast_size < posterior_size, f"forecast {forecast_size} B, posterior "
                                                              f"{posterior_size} B"):
        return
    h.truth(definition)["horizon"] = 2  # the second run's tables differ from the first's
    (run.folder / "definition.yaml").write_text(h.json.dumps(definition, indent=1) + "\n")
    again = runner.rerun(run, preexec=limited((forecast_size + posterior_size) // 2))
    r = again.result
    runner.check(name, r.returncode not in (0, 1, 2), f"exit status {r.returncode}")
    expected = f"run_forecast: runtime error: Cannot write {run.folder}/posterior.csv: File too large\n"
    runner.check(name, r.stderr == expected, f"stderr {r.stderr!r}, expected {expected!r}")
    for n in OUTPUTS:
        runner.check(name, again.text(n) == before[n], f"{n} was replaced")
    files = sorted(p.name for p in run.folder.iterdir())
    runner.check(name, files == ["definition.yaml", "forecast.csv", "population.json", "posterior.csv"],
                 f"run folder holds {files}")


def error_msg_too_large(runner):
    name = "error_msg_too_large"
    definition = h.base_definition()
    h.sim_params(definition)["start_date"] = "2025-10-07"
    h.sim_params(definition)["end_date"] = "2025-12-23"
    folder = runner.tmp / name
    folder.mkdir(parents=True)
    run = runner.run(name, definition, preexec=limited(16))
    r = run.result
    runner.check(name, r.returncode not in (0, 1, 2), f"exit status {r.returncode}")
    expected = f"run_forecast: runtime error: Cannot write {folder}/error.msg: File too large\n"
    runner.check(name, r.stderr == expected, f"stderr {r.stderr!r}, expected {expected!r}")
    runner.check(name, run.text("error.msg") is None, f"error.msg left behind: {run.text('error.msg')!r}")


def check_cases(runner):
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal_to_main_alone(runner, sig)
    kill_main_alone(runner)
    planted_error_msg_link(runner)
    second_table_too_large(runner)
    error_msg_too_large(runner)


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
