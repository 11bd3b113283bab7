"""Shared pieces of the forecast end-to-end tests: definitions built in Python and written into a
temporary run folder, the run itself, and the checks of forecast.csv and posterior.csv that every
successful run must pass.

Definitions are written as JSON, which the YAML reader takes as flow-style YAML; dates are quoted
texts, which the definition accepts as well as unquoted ones.
"""
import calendar
import copy
import datetime
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
# Truth paths are used unchanged, relative to the working directory: the repository root.
TRUTH = {
    "W-SAT": "tests/e2e/forecast_cases/truth/US_weekly.csv",
    "D": "tests/e2e/forecast_cases/truth/US_daily.csv",
    "M": "tests/e2e/forecast_cases/truth/US_monthly.csv",
}
POPULATION = HERE / "populations" / "US.json"
LABELS = ["a0_4", "a5_19", "a20_49", "a50_64", "a65plus"]

LEVEL_TEXTS = ["0.01", "0.025", "0.05", "0.1", "0.15", "0.2", "0.25", "0.3", "0.35", "0.4", "0.45", "0.5", "0.55",
               "0.6", "0.65", "0.7", "0.75", "0.8", "0.85", "0.9", "0.95", "0.975", "0.99"]
HEADER = "target_end_date,value,output_type_id,output_type,location,is_forecast"
NUMBER = re.compile(r"^-?(\d+\.\d+|\d+(\.\d+)?e[+-]?\d+)$")
DATE = re.compile(r"^\d{4}-\d{2}-\d{2}$")
# The first line of a report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer, when
# the scripts run the sanitizer build: whatever else a run was expected to do, such a report fails it.
SANITIZER_REPORT = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer).*$", re.M)


def sanitizer_report(stderr):
    """The first line of a sanitizer report in a run's stderr, or None."""
    found = SANITIZER_REPORT.search(stderr or "")
    return found.group(0) if found else None


def live_runs(folder):
    """(pid, parent's pid, MPI rank or -1) of every live run_forecast process running on the folder."""
    marker = str(folder).encode()
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            cmdline = (proc / "cmdline").read_bytes()
            stat = (proc / "stat").read_text().split(")")[-1].split()
        except OSError:
            continue
        program = os.path.basename(cmdline.split(b"\0")[0])
        if marker not in cmdline or program != b"run_forecast" or stat[0] == "Z":
            continue
        try:
            environ = (proc / "environ").read_bytes().split(b"\0")
        except OSError:
            environ = []
        rank = [e.split(b"=", 1)[1] for e in environ if e.startswith(b"OMPI_COMM_WORLD_RANK=")]
        found.append((int(proc.name), int(stat[1]), int(rank[0]) if rank else -1))
    return found


def fixed(value):
    return {"type": "fixed", "value": value}


def uniform(low, high):
    return {"type": "fitting", "distribution": {"type": "uniform", "params": {"low": low, "high": high}}}


def plain(entry):
    return {"by_age": False, "value": entry}


def by_age(entries):
    return {"by_age": True, "value": dict(zip(LABELS, entries))}


def base_definition():
    """A small seirh run on the US population: weekly W-SAT, 12 calibration weeks, 8 forecast weeks."""
    return {"sim_definition": {
        "sim_settings": {
            "model": {
                "id": "seirh",
                "parameters": {
                    "R0": plain(uniform(1.2, 2.0)),
                    "latent_period": plain(fixed(2.0)),
                    "infectious_period": plain(fixed(4.0)),
                    "ph": plain(uniform(0.001, 0.01)),
                },
                "initial_conditions": {
                    "E": plain(fixed(0.01)),
                    "I": plain(uniform(0.005, 0.05)),
                    "R": plain(fixed(40.0)),
                },
                "seasonality": {"enabled": False},
            },
            "sim_params": {
                "location": {"type": "file", "value": "population.json"},
                "start_date": "2023-10-07",
                "end_date": "2023-12-23",
                "start_date_flexibility": 0,
                "dt": 1.0,
            },
        },
        "calibration": {
            "truth_data": {
                "file": TRUTH["W-SAT"],
                "start_date": "2023-10-07",
                "end_date": "2023-12-23",
                "frequency": "W-SAT",
                "horizon": 8,
            },
            "algorithm": {
                "type": "smc",
                "params": {"distance_function": "rmse", "num_particles": 12, "num_generations": 2, "verbose": False},
            },
            "parallelization": {"enabled": False},
        },
    }}


def settings(definition):
    return definition["sim_definition"]["sim_settings"]


def model(definition):
    return settings(definition)["model"]


def sim_params(definition):
    return settings(definition)["sim_params"]


def truth(definition):
    return definition["sim_definition"]["calibration"]["truth_data"]


def algorithm(definition):
    return definition["sim_definition"]["calibration"]["algorithm"]


def set_algorithm(definition, strategy, **options):
    algorithm(definition)["type"] = strategy
    algorithm(definition)["params"] = {"distance_function": "rmse", "verbose": False, **options}


def set_parallel(definition, processes):
    definition["sim_definition"]["calibration"]["parallelization"] = {"enabled": True, "num_processes": processes}


def strategy_options(particles, simulations):
    """Small option sets of the three strategies: `particles` accepted particles for smc and
    rejection (a tolerance every run passes), 25 % of `simulations` runs for top_fraction."""
    return {
        "smc": {"num_particles": particles, "num_generations": 2},
        "rejection": {"epsilon": 1.0e12, "num_particles": particles},
        "top_fraction": {"top_fraction": 25, "Nsim": simulations},
    }


def strategy_definition(strategy, options, processes=None):
    """The base definition calibrated by `strategy` with `options`, a start date flexibility of 5 days,
    over `processes` workers when given (serial otherwise)."""
    definition = base_definition()
    set_algorithm(definition, strategy, **options)
    sim_params(definition)["start_date_flexibility"] = 5
    if processes:
        set_parallel(definition, processes)
    return definition


def set_dates(definition, frequency, start, end, horizon):
    sim_params(definition).update({"start_date": start, "end_date": end})
    truth(definition).update({"file": TRUTH[frequency], "start_date": start, "end_date": end,
                              "frequency": frequency, "horizon": horizon})


class Run:
    def __init__(self, result, folder, seconds):
        self.result = result
        self.folder = folder
        self.seconds = seconds

    def text(self, name):
        path = self.folder / name
        return path.read_text() if path.exists() else None


class Runner:
    """Runs build/run_forecast on definitions, each in its own folder under a temporary directory,
    and collects failures instead of stopping at the first."""

    def __init__(self, build_dir, tmp):
        self.binary = pathlib.Path(build_dir).resolve() / "run_forecast"
        self.tmp = pathlib.Path(tmp)
        self.failures = []
        self.checks = 0

    def run(self, name, definition, population=POPULATION, timeout=120, args=(), preexec=None):
        """Writes the definition into the case's folder (made when missing) and runs the binary on it;
        `preexec` runs in the child before the binary starts (e.g. to set a resource limit)."""
        folder = self.tmp / name
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "definition.yaml").write_text(json.dumps(definition, indent=1) + "\n")
        if population is not None:
            shutil.copy(population, folder / "population.json")
        return self.rerun(Run(None, folder, 0.0), timeout, args, preexec)

    def rerun(self, run, timeout=120, args=(), preexec=None):
        """Runs the binary again on a run's folder, with extra command-line arguments."""
        started = time.monotonic()
        result = subprocess.run([str(self.binary), "--folder_path", str(run.folder), *args], capture_output=True,
                                text=True, timeout=timeout, preexec_fn=preexec)
        self.no_sanitizer_report(run.folder.name, result.stderr)
        return Run(result, run.folder, time.monotonic() - started)

    def no_sanitizer_report(self, case, stderr):
        report = sanitizer_report(stderr)
        if report is not None:
            start = stderr.index(report)
            self.check(case, False, f"sanitizer report:\n{stderr[start:start + 3000]}")

    def no_stray_process(self, case, run):
        """Workers are forked from the run, so they carry its command line, which names its own
        temporary folder: once the run has ended, no process may still carry it."""
        marker = str(run.folder).encode()
        stray = []
        for proc in pathlib.Path("/proc").iterdir():
            if not proc.name.isdigit():
                continue
            try:
                cmdline = (proc / "cmdline").read_bytes()
            except OSError:
                continue
            if marker in cmdline and b"run_forecast" in cmdline:
                stray.append(proc.name)
        self.check(case, not stray, f"processes left behind: {stray}")

    def check(self, case, condition, what):
        self.checks += 1
        if not condition:
            self.failures.append(f"{case}: {what}")
        return condition

    def report(self):
        for failure in self.failures:
            print("FAIL", failure)
        print(f"{self.checks} checks, {len(self.failures)} failures")
        return 1 if self.failures else 0

    def succeeded(self, case, run):
        ok = self.check(case, run.result.returncode == 0,
                        f"exit status {run.result.returncode}, stderr {run.result.stderr[-2000:]!r}")
        self.check(case, run.text("error.msg") is None, "error.msg was written")
        wrote = f"run_forecast: wrote {run.folder}/forecast.csv and {run.folder}/posterior.csv\n"
        self.check(case, run.result.stderr == wrote, f"stderr {run.result.stderr[-2000:]!r}")
        return ok

    def failed_after_checkpoint(self, case, run, text):
        """An uncaught error: a status other than 0, 1 and 2, one line on stderr holding the text,
        neither error.msg nor an output table."""
        r = run.result
        self.check(case, r.returncode not in (0, 1, 2), f"exit status {r.returncode}")
        self.check(case, r.stderr.count("\n") == 1 and r.stderr.endswith("\n"), f"stderr is not one line: {r.stderr!r}")
        self.check(case, text in r.stderr, f"stderr {r.stderr!r} lacks {text!r}")
        self.check(case, run.text("error.msg") is None, "error.msg was written")
        self.check(case, run.text("forecast.csv") is None, "forecast.csv was written")
        self.check(case, run.text("posterior.csv") is None, "posterior.csv was written")

    # forecast.csv -----------------------------------------------------------------------------

    def forecast_table(self, case, run, expected_dates, end_date):
        """Checks the form and content of forecast.csv; returns {date: [23 quantiles]}."""
        text = run.text("forecast.csv")
        if not self.check(case, text is not None, "no forecast.csv"):
            return {}
        self.check(case, text.endswith("\n") and "\r" not in text, "lines are not ended by a newline alone")
        lines = text.split("\n")[:-1]
        self.check(case, lines[0] == HEADER, f"header {lines[0]!r}")
        rows = [line.split(",") for line in lines[1:]]
        n = len(expected_dates)
        if not self.check(case, len(rows) == 23 * n, f"{len(rows)} rows, expected 23 x {n} = {23 * n}"):
            return {}
        by_date = {d: [] for d in expected_dates}
        for i, row in enumerate(rows):
            level, date = LEVEL_TEXTS[i // n], expected_dates[i % n]
            where = f"row {i + 2} {row}"
            if not self.check(case, len(row) == 6, f"{where}: {len(row)} fields"):
                continue
            self.check(case, DATE.match(row[0]) is not None and row[0] == date,
                       f"{where}: target_end_date, expected {date}")
            self.check(case, NUMBER.match(row[1]) is not None, f"{where}: value not in the shortest float form")
            self.check(case, row[2] == level, f"{where}: level, expected {level}")
            self.check(case, row[3] == "quantile", f"{where}: output_type")
            self.check(case, row[4] == "US", f"{where}: location")
            self.check(case, row[5] == ("True" if date > end_date else "False"), f"{where}: is_forecast")
            value = float(row[1])
            self.check(case, value >= 0 and math.isfinite(value), f"{where}: value {value}")
            by_date[date].append(value)
        for date, values in by_date.items():
            self.check(case, all(a <= b for a, b in zip(values, values[1:])),
                       f"{date}: quantiles decrease across levels: {values}")
        return by_date

    def posterior_table(self, case, run, columns, rows, bounds=None):
        """Checks posterior.csv: the header in prior order, the row count, values inside the priors."""
        text = run.text("posterior.csv")
        if not self.check(case, text is not None, "no posterior.csv"):
            return []
        lines = text.split("\n")
        self.check(case, lines[-1] == "", "posterior.csv does not end with a newline")
        lines = lines[:-1]
        self.check(case, lines[0] == ",".join(columns), f"posterior header {lines[0]!r}, expected {','.join(columns)!r}")
        values = [[float(x) for x in line.split(",")] for line in lines[1:]]
        self.check(case, len(values) == rows, f"posterior has {len(values)} rows, expected {rows}")
        for i, name in enumerate(columns):
            if bounds and name in bounds:
                low, high = bounds[name]
                bad = [v[i] for v in values if not low <= v[i] <= high]
                self.check(case, not bad, f"posterior {name} outside [{low}, {high}]: {bad[:5]}")
        return values


# Expected dates ------------------------------------------------------------------------------------

def run_script(doc, check_cases):
    """A script's entry: its one argument is the build folder. check_cases(runner) runs the cases in a
    scratch folder; the exit status is 0 when every check passed, 1 otherwise, 2 for a wrong call."""
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        runner = Runner(sys.argv[1], tmp)
        check_cases(runner)
        return runner.report()


# Scripts that run the programs themselves (not through Runner) --------------------------------------

# The columns of a hub-format forecast file, in the hub's order.
HUB_COLUMNS = ["reference_date", "target", "horizon", "target_end_date", "location", "output_type", "output_type_id",
               "value"]


class Checks:
    """The failures of a script: check(condition, what) notes `what` when the condition is false and
    returns the condition, so that a script can skip what depends on it."""

    def __init__(self):
        self.failures = []

    def __call__(self, condition, what):
        if not condition:
            self.failures.append(what)
        return condition


def run_checks(doc, check, body):
    """A script's entry: its one argument is the build folder. body(build, tmp) runs the checks with the
    build folder (resolved) and a scratch folder; the exit status is 0 when every check passed, 1
    otherwise, 2 for a wrong call."""
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory() as name:
        body(build, pathlib.Path(name))
    for failure in check.failures:
        print("FAIL", failure)
    print(f"{len(check.failures)} failures")
    return 1 if check.failures else 0


def parse_date(text):
    return datetime.date.fromisoformat(text)


def horizon_days(frequency, horizon):
    return horizon * {"W": 7, "D": 1, "M": 30}[frequency[0]]


def output_dates(frequency, nominal_start, last_day):
    """The labels of the output periods from the nominal start date up to the period holding the
    last simulated day (weeks end on the anchor day, months on their last day)."""
    dates = []
    d = nominal_start
    while True:
        dates.append(d)
        if d >= last_day:
            return dates
        if frequency == "D":
            d += datetime.timedelta(days=1)
        elif frequency.startswith("W"):
            d += datetime.timedelta(days=7)
        else:
            nxt = d + datetime.timedelta(days=1)
            d = nxt.replace(day=calendar.monthrange(nxt.year, nxt.month)[1])


def expected_forecast_dates(definition):
    """(kept dates as texts, simulation end date as text) for a run with a whole-day step."""
    params, t = sim_params(definition), truth(definition)
    end = parse_date(params["end_date"])
    last = end + datetime.timedelta(days=horizon_days(t["frequency"], t["horizon"]))
    dates = output_dates(t["frequency"], parse_date(params["start_date"]), last)
    past = [d for d in dates if d <= end]
    kept = [d.isoformat() for d in dates if d not in past[:3]]
    return kept, end.isoformat()


def prior_columns(definition):
    """The sampled names in prior order: fitted parameters (by-age ones in label order), then alpha
    when fitted, then fitted initial conditions; the start-date flexibility is never written."""
    m = model(definition)
    names = []

    def fitted(name, entry):
        if entry["by_age"]:
            names.extend(f"{name}-{label}" for label, v in entry["value"].items() if v["type"] == "fitting")
        elif entry["value"]["type"] == "fitting":
            names.append(name)

    for name, entry in m["parameters"].items():
        fitted(name, entry)
    season = m["seasonality"]
    if season["enabled"] is True and season["value"]["type"] == "fitting":
        names.append("alpha")
    for name, entry in m["initial_conditions"].items():
        fitted(name, entry)
    return names


def prior_bounds(definition):
    """Uniform prior bounds by sampled name."""
    m = model(definition)
    bounds = {}

    def add(name, v):
        if v["type"] == "fitting" and v["distribution"]["type"] == "uniform":
            p = v["distribution"]["params"]
            bounds[name] = (p["low"], p["high"])

    for section in ("parameters", "initial_conditions"):
        for name, entry in m[section].items():
            if entry["by_age"]:
                for label, v in entry["value"].items():
                    add(f"{name}-{label}", v)
            else:
                add(name, entry["value"])
    if m["seasonality"]["enabled"] is True:
        add("alpha", m["seasonality"]["value"])
    return bounds


def expected_particles(definition):
    """The posterior's row count: the particle or simulation budget shared out over the workers."""
    a = algorithm(definition)
    p = a["params"]
    parallel = definition["sim_definition"]["calibration"]["parallelization"]
    workers = parallel["num_processes"] if parallel["enabled"] else 1
    if a["type"] in ("smc", "rejection"):
        return workers * (p["num_particles"] // workers)
    # top_fraction keeps the distances up to its quantile: floor(f (n - 1)) + 1 of n distinct ones
    n = p["Nsim"] // workers
    return workers * (math.floor(p["top_fraction"] / 100 * (n - 1)) + 1)


def deep_copy(definition):
    return copy.deepcopy(definition)
