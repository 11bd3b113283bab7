#!/usr/bin/env python3
"""The checks made before the first simulation: one run folder per mistake, each with its exact
error.msg, exit status 1 and closing line on stderr, and no calibration; warnings on stderr that
leave standard output as it was; --check on the examples and on a folder with several problems.

Usage: test_definition_checks.py BUILD_DIR   (run from the repository root)
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
WEEKLY = h.TRUTH["W-SAT"]
NO_VALUES = ("Truth data contains no values within the calibration date range. "
             "Please check that your data dates match the calibration period.")
END_BEFORE = ("Truth data does not overlap with the simulation dates "
              "(End date of simulation is before the start of the truth data)")
SATURDAYS = "weekly, on Saturdays (2023-06-03 to 2024-06-29)"


def at(*path):
    """The place of a key path in the definition the run wrote: "<file>: line N: sim_definition.<path>"."""
    return ("at",) + path


def place(folder, definition, path):
    text = (folder / "definition.yaml").read_text()
    pos = 0
    for key in ("sim_definition",) + path:
        pos = text.index(f'"{key}":', pos)
    line = text.count("\n", 0, pos) + 1
    return f"{folder}/definition.yaml: line {line}: " + ".".join(("sim_definition",) + path)


def rename_parameter(old, new):
    def change(d):
        parameters = h.model(d)["parameters"]
        h.model(d)["parameters"] = {(new if k == old else k): v for k, v in parameters.items()}
    change.__name__ = f"parameter_{old}_as_{new}"
    return change


def drop_parameter(name):
    def change(d):
        del h.model(d)["parameters"][name]
    change.__name__ = f"without_{name}"
    return change


def rename_initial_condition(old, new):
    def change(d):
        conditions = h.model(d)["initial_conditions"]
        h.model(d)["initial_conditions"] = {(new if k == old else k): v for k, v in conditions.items()}
    change.__name__ = f"initial_condition_{old}_as_{new}"
    return change


def ph_by_age_with_label(label):
    def change(d):
        entry = h.by_age([h.fixed(0.002)] * 5)
        entry["value"] = {(label if k == "a65plus" else k): v for k, v in entry["value"].items()}
        h.model(d)["parameters"]["ph"] = entry
    change.__name__ = f"ph_by_age_with_{label}"
    return change


def setting(section, name, value):
    def change(d):
        if value is None:
            del section(d)[name]
        else:
            section(d)[name] = value
    change.__name__ = f"{section.__name__}_{name}_{value}".replace("-", "_")
    return change


def frequency(code):
    return setting(h.truth, "frequency", code)


def calibration_window(start, end):
    def change(d):
        h.truth(d).update({"start_date": start, "end_date": end})
    change.__name__ = f"calibration_{start}_{end}"
    return change


def sim_window(start, end):
    def change(d):
        h.sim_params(d).update({"start_date": start, "end_date": end})
    change.__name__ = f"simulation_{start}_{end}"
    return change


def wednesday_start_parallel(d):
    h.sim_params(d)["start_date"] = "2023-10-04"
    h.set_parallel(d, 2)


def mid_month_start_monthly(d):
    h.set_dates(d, "M", "2023-09-30", "2023-12-31", 1)
    h.sim_params(d)["start_date"] = "2023-10-14"


def frequency_problem(code, description, fitting):
    def message(folder, d):
        return (place(folder, d, ("calibration", "truth_data", "frequency")) +
                f": frequency {code} does not fit the dates of the truth file {WEEKLY}: they are {description}; "
                f"{fitting} fits them")
    return message


def start_off_calendar(date, weekday, code, dates, before, after):
    def message(folder, d):
        return (place(folder, d, ("sim_settings", "sim_params", "start_date")) +
                f": {date} (a {weekday}) is not a date of frequency {code}, whose dates are {dates}; "
                f"the nearest are {before} and {after}")
    return message


def fixed(text):
    return lambda folder, d: text


def horizon_message(tail):
    return lambda folder, d: place(folder, d, ("calibration", "truth_data", "horizon")) + tail


E_TO_I = "the rate expression '1./latent_period' of the transition E_to_I needs 'latent_period'"

# case -> the messages of error.msg, in order; each a function of (run folder, definition)
CASES = {
    frequency("D"): [frequency_problem("D", SATURDAYS, "W-SAT")],
    frequency("W-SUN"): [
        fixed(NO_VALUES),
        frequency_problem("W-SUN", SATURDAYS, "W-SAT"),
    ],
    frequency("W"): [
        fixed(NO_VALUES),
        frequency_problem("W", SATURDAYS, "W-SAT"),
    ],
    frequency("M"): [
        fixed(NO_VALUES),
        frequency_problem("M", SATURDAYS, "W-SAT"),
    ],
    setting(h.sim_params, "start_date", "2023-10-04"): [
        start_off_calendar("2023-10-04", "Wednesday", "W-SAT", "Saturdays", "2023-09-30", "2023-10-07")],
    wednesday_start_parallel: [
        start_off_calendar("2023-10-04", "Wednesday", "W-SAT", "Saturdays", "2023-09-30", "2023-10-07")],
    mid_month_start_monthly: [
        start_off_calendar("2023-10-14", "Saturday", "M", "month ends", "2023-09-30", "2023-10-31")],
    sim_window("2023-10-07", "2023-09-30"): [
        fixed(END_BEFORE),
        lambda folder, d: place(folder, d, ("sim_settings", "sim_params", "end_date")) +
        ": the simulation ends on 2023-09-30, before it starts on 2023-10-07",
    ],
    calibration_window("2023-12-23", "2023-10-07"): [
        fixed(NO_VALUES),
        lambda folder, d: place(folder, d, ("calibration", "truth_data", "end_date")) +
        ": the calibration window ends on 2023-10-07, before it starts on 2023-12-23",
    ],
    setting(h.truth, "horizon", 0): [
        horizon_message(" must be 1 or more data periods (the forecast would have no date), got 0")],
    setting(h.truth, "horizon", -100): [
        horizon_message(" must be 1 or more data periods (the forecast would have no date), got -100")],
    setting(h.truth, "horizon", "four"): [
        horizon_message(" must be a number of data periods, 1 or more, not text 'four'")],
    setting(h.truth, "horizon", None): [
        lambda folder, d: place(folder, d, ("calibration", "truth_data")) +
        " has no key 'horizon': the number of data periods to forecast, 1 or more"],
    rename_parameter("latent_period", "latent_perod"): [
        lambda folder, d: place(folder, d, ("sim_settings", "model", "parameters", "latent_perod")) +
        f": the model has no parameter 'latent_perod', and {E_TO_I}: did you mean 'latent_period'?"],
    drop_parameter("latent_period"): [
        lambda folder, d: place(folder, d, ("sim_settings", "model", "parameters")) +
        f": {E_TO_I}, which the definition does not give"],
    rename_parameter("R0", "r0"): [
        lambda folder, d: place(folder, d, ("sim_settings", "model", "parameters", "r0")) +
        ": the model has no parameter 'r0', and the model needs 'R0' (the run derives beta from it): "
        "did you mean 'R0'?"],
    rename_initial_condition("I", "Ii"): [
        lambda folder, d: place(folder, d, ("sim_settings", "model", "initial_conditions", "Ii")) +
        ": the model seirh has no compartment 'Ii' (its compartments are S, E, I, R, H); did you mean 'I'?"],
    ph_by_age_with_label("a65_plus"): [
        lambda folder, d: place(folder, d, ("sim_settings", "model", "parameters", "ph", "value")) +
        ": no value for the age group 'a65plus' (the age groups are a0_4, a5_19, a20_49, a50_64, a65plus); "
        "did you mean 'a65plus' for 'a65_plus'?"],
}

# cases whose definition also draws a warning on stderr before the closing line
WARNED = {"ph_by_age_with_a65_plus"}


def blocks(messages):
    return "".join(f"[ERROR]:{m}\n\n" for m in messages)


def closing_line(folder, count):
    return f"run_forecast: the definition has {count} problem{'s' if count != 1 else ''}, written to {folder}/error.msg\n"


def check_mistakes(runner):
    for case, makers in CASES.items():
        name = case.__name__
        definition = h.base_definition()
        h.algorithm(definition)["params"]["verbose"] = True
        case(definition)
        run = runner.run(name, definition)
        expected = [make(run.folder, definition) for make in makers]
        r = run.result
        print(f"{name}: {run.seconds:.2f} s: {r.returncode}")
        runner.check(name, r.returncode == 1, f"exit status {r.returncode}, stderr {r.stderr!r}")
        runner.check(name, run.text("error.msg") == blocks(expected),
                     f"error.msg\n{run.text('error.msg')!r}\nexpected\n{blocks(expected)!r}")
        runner.check(name, r.stdout == "", f"stdout {r.stdout[:300]!r}")
        lines = r.stderr.splitlines(keepends=True)
        runner.check(name, lines[-1:] == [closing_line(run.folder, len(expected))], f"stderr {r.stderr!r}")
        runner.check(name, len(lines) == (2 if name in WARNED else 1), f"stderr {r.stderr!r}")
        runner.check(name, run.text("forecast.csv") is None, "forecast.csv was written")


def check_unwritable_folder(runner):
    """A folder that takes no file is found out before calibrating, and the definition's problems are
    still shown (they cannot reach error.msg). Root writes everywhere: as root, the run is made as
    the user nobody."""
    prefix, binary, env = [], runner.binary, dict(os.environ)
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            print("unwritable folder: skipped (root, and no setpriv to run as another user)")
            return
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        # nobody may not reach the build folder (a clone under a private folder): run a copy
        runner.tmp.chmod(0o755)
        binary = runner.tmp / "run_forecast"
        shutil.copy(runner.binary, binary)
        binary.chmod(0o755)
        # and so may a sanitizer's suppressions file named in the environment
        for variable in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            options = []
            for option in os.environ.get(variable, "").split(":"):
                if option.startswith("suppressions="):
                    copy = runner.tmp / f"{variable}.supp"
                    shutil.copy(option.split("=", 1)[1], copy)
                    copy.chmod(0o644)
                    option = f"suppressions={copy}"
                options.append(option)
            if variable in os.environ:
                env[variable] = ":".join(options)
    for name, change, problems in (("unwritable", lambda d: None, 0),
                                   ("unwritable_with_problem", setting(h.truth, "horizon", 0), 1)):
        definition = h.base_definition()
        change(definition)
        run = make_folder(runner, name, definition)
        shutil.copy(ROOT / WEEKLY, run.folder / "truth.csv")
        h.truth(definition)["file"] = str(run.folder / "truth.csv")
        (run.folder / "definition.yaml").write_text(json.dumps(definition, indent=1) + "\n")
        run.folder.chmod(0o555)
        try:
            r = subprocess.run(prefix + [str(binary), "--folder_path", str(run.folder)], capture_output=True,
                               text=True, timeout=120, cwd="/", env=env)
        finally:
            run.folder.chmod(0o755)
        lines = r.stderr.splitlines()
        runner.check(name, r.returncode == 3, f"exit status {r.returncode}: {r.stderr!r}")
        runner.check(name, len(lines) == problems + 1, f"stderr {r.stderr!r}")
        runner.check(name, lines[-1:] == [f"run_forecast: runtime error: Cannot write in the run folder {run.folder}: "
                                          "Permission denied"], f"stderr {r.stderr!r}")
        runner.check(name, all(line.startswith("run_forecast: problem: ") for line in lines[:-1]), f"{lines}")
        runner.check(name, r.stdout == "" and not list(run.folder.glob(".run_forecast_probe*")), "probe left")


def make_folder(runner, name, definition):
    """A run folder as runner.run writes it, without running."""
    folder = runner.tmp / name
    folder.mkdir(parents=True)
    (folder / "definition.yaml").write_text(json.dumps(definition, indent=1) + "\n")
    shutil.copy(h.POPULATION, folder / "population.json")
    return h.Run(None, folder, 0.0)


def run_binary(runner, args, cwd=ROOT):
    started = time.monotonic()
    result = subprocess.run([str(runner.binary)] + args, capture_output=True, text=True, timeout=120, cwd=cwd)
    return result, time.monotonic() - started


def check_option(runner):
    # the examples: no problem, no warning, nothing written, well under a second
    for example, extra in (("examples/us_flu_2023", []),
                           ("examples/california_flu_2023", ["--data_folder_path", "examples/store"])):
        name = "check " + example
        before = sorted(p.name for p in (ROOT / example).iterdir())
        result, seconds = run_binary(runner, ["--folder_path", example, "--check"] + extra)
        print(f"{name}: {seconds:.3f} s")
        runner.check(name, result.returncode == 0, f"exit status {result.returncode}: {result.stderr!r}")
        runner.check(name, result.stderr == f"run_forecast: {example} passes every check\n", f"{result.stderr!r}")
        runner.check(name, result.stdout == "", f"stdout {result.stdout!r}")
        runner.check(name, sorted(p.name for p in (ROOT / example).iterdir()) == before, "--check wrote a file")
    # a folder with several problems: all on stderr, error.msg only with --write_errors
    definition = h.base_definition()
    frequency("D")(definition)
    setting(h.truth, "horizon", 0)(definition)
    rename_parameter("latent_period", "latent_perod")(definition)
    h.truth(definition)["frequncy"] = "W-SAT"
    run = make_folder(runner, "several", definition)
    name = "check several"
    expected = [frequency_problem("D", SATURDAYS, "W-SAT")(run.folder, definition),
                horizon_message(" must be 1 or more data periods (the forecast would have no date), got 0")(
                    run.folder, definition),
                place(run.folder, definition, ("sim_settings", "model", "parameters", "latent_perod")) +
                f": the model has no parameter 'latent_perod', and {E_TO_I}: did you mean 'latent_period'?"]
    warning = (place(run.folder, definition, ("calibration", "truth_data", "frequncy")) +
               ": unknown key, ignored; did you mean frequency?")
    stderr = (f"run_forecast: warning: {warning}\n" + "".join(f"run_forecast: problem: {m}\n" for m in expected))
    result, _ = run_binary(runner, ["--folder_path", str(run.folder), "--check"])
    runner.check(name, result.returncode == 1, f"exit status {result.returncode}")
    runner.check(name, result.stderr == stderr + "run_forecast: the definition has 3 problems\n",
                 f"stderr\n{result.stderr}\nexpected\n{stderr}")
    runner.check(name, not (run.folder / "error.msg").exists(), "error.msg written without --write_errors")
    result, _ = run_binary(runner, ["--folder_path", str(run.folder), "--check", "--write_errors"])
    runner.check(name, result.returncode == 1, f"exit status {result.returncode}")
    runner.check(name, result.stderr == stderr + closing_line(run.folder, 3), f"stderr {result.stderr!r}")
    runner.check(name, run.text("error.msg") == blocks(expected), f"error.msg {run.text('error.msg')!r}")
    # a definition error that stops a run at once is a problem for --check: exit 1, not 3
    definition = h.base_definition()
    h.model(definition)["id"] = "sir"
    run = make_folder(runner, "check_stopping_error", definition)
    result, _ = run_binary(runner, ["--folder_path", str(run.folder), "--check"])
    runner.check("check stopping error", result.returncode == 1, f"exit status {result.returncode}")
    runner.check("check stopping error", result.stderr == "run_forecast: problem: invalid value: Model sir not found\n"
                 "run_forecast: the definition has a problem that stops a run at once\n", f"{result.stderr!r}")


def check_warnings_leave_stdout_alone(runner):
    """The same accept-everything calibration with and without three warnings: the same standard
    output, the warnings on standard error before the closing line, the same files."""
    def plain(d):
        h.set_algorithm(d, "rejection", epsilon=1.0e12, num_particles=8)
        h.algorithm(d)["params"]["verbose"] = True

    gappy = runner.tmp / "gappy.csv"
    gappy.write_text("".join(line for line in (ROOT / WEEKLY).read_text().splitlines(keepends=True)
                             if not line.startswith("2023-11-11")))
    clean = h.base_definition()
    plain(clean)
    warned = h.base_definition()
    plain(warned)
    h.truth(warned)["colour"] = "red"
    h.truth(warned)["file"] = str(gappy)
    h.truth(warned)["start_date"] = "2023-10-04"
    a = runner.run("without_warnings", clean)
    b = runner.run("with_warnings", warned)
    name = "warnings"
    runner.succeeded("without_warnings", a)
    runner.check(name, b.result.returncode == 0, f"exit status {b.result.returncode}: {b.result.stderr!r}")
    runner.check(name, a.result.stdout == b.result.stdout and a.result.stdout != "",
                 f"stdout differs:\n{a.result.stdout!r}\n{b.result.stdout!r}")
    expected = [
        "run_forecast: warning: " + place(b.folder, warned, ("calibration", "truth_data", "colour")) +
        ": unknown key, ignored",
        "run_forecast: warning: " + place(b.folder, warned, ("calibration", "truth_data", "start_date")) +
        ": 2023-10-04 (a Wednesday) is not a date of frequency W-SAT, whose dates are Saturdays; the nearest are "
        "2023-09-30 and 2023-10-07; the calibration window begins on 2023-10-07",
        f"run_forecast: warning: the truth file {gappy} has no value for 1 of the 12 calibration dates (2023-11-11); "
        "the fit leaves them out",
        f"run_forecast: wrote {b.folder}/forecast.csv and {b.folder}/posterior.csv",
    ]
    runner.check(name, b.result.stderr.splitlines() == expected, f"stderr\n{b.result.stderr}")
    runner.check(name, b.text("error.msg") is None, "error.msg written")
    # the scale warning: the US series, in a file that does not name its location, on a population of
    # about 650 000
    unnamed = runner.tmp / "unnamed.csv"
    unnamed.write_text("".join(",".join(line.split(",")[:2]) + "\n"
                               for line in (ROOT / WEEKLY).read_text().splitlines()))
    vermont = h.base_definition()
    plain(vermont)
    h.truth(vermont)["file"] = str(unnamed)
    c = runner.run("scale", vermont, population=ROOT / "tests/e2e/definition_cases/passes_checkpoint/population.json")
    lines = c.result.stderr.splitlines()
    runner.check("scale", c.result.returncode == 0 and len(lines) == 2 and
                 lines[0].startswith(f"run_forecast: warning: the truth file {unnamed} reaches ") and
                 lines[0].endswith(": is it this location's series?") and "of the population of Vermont" in lines[0],
                 f"{c.result.returncode} {c.result.stderr!r}")
    runner.check("scale", c.result.stdout == a.result.stdout, "stdout differs")


def check_cases(runner):
    check_mistakes(runner)
    check_unwritable_folder(runner)
    check_option(runner)
    check_warnings_leave_stdout_alone(runner)


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
