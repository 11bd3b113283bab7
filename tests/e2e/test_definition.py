#!/usr/bin/env python3
"""Runs build/run_forecast on the run folders under definition_cases/ and checks error.msg,
the exit status and the one-line diagnostic of every definition that fails before calibration.

Usage: test_definition.py BUILD_DIR
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
CASES = HERE / "definition_cases"

START_AFTER = ("Truth data does not overlap with the simulation dates "
               "(Start date of simulation is after the end of the truth data)")
END_BEFORE = ("Truth data does not overlap with the simulation dates "
              "(End date of simulation is before the start of the truth data)")
NO_VALUES = ("Truth data contains no values within the calibration date range. "
             "Please check that your data dates match the calibration period.")
SANITIZER_REPORT = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer).*$", re.M)
COLUMNS = "Truth data must have 'date' and 'value' columns"


def blocks(*messages):
    return "".join(f"[ERROR]:{m}\n\n" for m in messages)


# Validation failures: the exact error.msg, exit status 1.
MESSAGES = {
    "overlap_start_after": [START_AFTER],
    # the messages of the checks before the first simulation follow the ones above, which stay
    "overlap_both": [START_AFTER, END_BEFORE,
                     "overlap_both/definition.yaml: line 35: sim_definition.sim_settings.sim_params.end_date: the "
                     "simulation ends on 2023-09-30, before it starts on 2024-01-06"],
    "truth_without_value": [COLUMNS],
    "truth_empty_grid": [NO_VALUES,
                         "truth_empty_grid/definition.yaml: line 42: sim_definition.calibration.truth_data.end_date: "
                         "the calibration window ends on 2023-10-07, before it starts on 2023-12-30"],
    "truth_sundays": [NO_VALUES,
                      "truth_sundays/definition.yaml: line 43: sim_definition.calibration.truth_data.frequency: "
                      "frequency W-SUN does not fit the dates of the truth file truth_sundays/truth.csv: they are "
                      "weekly, on Saturdays (2023-09-02 to 2024-01-27); W-SAT fits them"],
    "population_matrices": [
        "Contact matrix for layer school has 4 rows and 5 columns, but the population has 5 elements",
        "Contact matrix for layer school is not a square matrix with 5 elements",
        "Contact matrix for layer work has 4 rows and 4 columns, but the population has 5 elements",
    ],
    "population_invalid_type": ["Invalid population type: region"],
    # before: NaN draws, and either exit 0 with empty posterior cells or a late error naming neither
    "prior_cannot_be_sampled": [
        "Invalid prior for R0: uniform high must be greater than low, got low 2.0 and high 1.1",
        "Invalid prior for latent_period: truncated normal sd must be greater than 0, got 0.0",
        "Invalid prior for latent_period: truncated normal max must be greater than min, got min 3.0 and max 1.0",
        "Invalid prior for ph-a0_4: gamma sd must be greater than 0, got -1.0",
        "Invalid prior for ph-a5_19: uniform low must be a number, got boolean false",
        "Invalid prior for ph-a5_19: uniform high must be a finite number, got nan",
        "Invalid prior for I: uniform high must be a finite number, got inf",
    ],
    # a truth file naming its location: another place's rows, or several places and none chosen
    "truth_other_place": ["truth_other_place/truth.csv holds US, the population is Vermont; give the truth file of "
                          "Vermont (or, if they are one place, set calibration.truth_data.location: 'US')"],
    "truth_hub_file": ["truth_hub_file/truth.csv holds 2 locations (US, Vermont (50)); choose one with "
                       "calibration.truth_data.location (a code or a name, e.g. location: '50')"],
    "several_stages": [
        "Contact matrix for layer school has 4 rows and 4 columns, but the population has 5 elements",
        COLUMNS,
    ],
}

# Uncaught errors: no error.msg, a non-zero status other than 1 and 2, one line on stderr
# holding this text ({folder} is the run folder as passed).
DIAGNOSTICS = {
    "model_unknown": "invalid value: Model SEIRH not found",
    "missing_definition": "file not found: File {folder}/definition.yaml not found",
    "yaml_syntax_error": "{folder}/definition.yaml: line 3, column 14: end of sequence flow not found",
    "yaml_alias_bomb": "{folder}/definition.yaml: line ",
    # deep enough for the YAML parser's own guard, which said only "bad file"
    "yaml_deep_nesting": "{folder}/definition.yaml: line 2, column 1: the document nests deeper than 100 levels",
    "parameters_not_a_map": "{folder}/definition.yaml: line 6: sim_definition.sim_settings.model.parameters must be "
                            "a map, not list",
    "truth_duplicate_date": "Truth data has the date 2023-10-07 more than once",
    "document_is_a_list": "{folder}/definition.yaml: line 1: the document must be a map, not list",
    "population_missing_file": "file not found: File {folder}/population.json not found",
    "truth_beside_the_definition": "file not found: File truth.csv not found (looked in {work}: a relative truth path "
                                   "is taken from the working directory); the run folder has {folder}/truth.csv: "
                                   "write that path in calibration.truth_data.file",
}


class Runner:
    def __init__(self, build_dir, work):
        self.binary = pathlib.Path(build_dir).resolve() / "run_forecast"
        self.work = work
        self.failures = []

    def run(self, case):
        # The truth path in each definition is relative to the working directory, the population
        # file relative to the run folder: run from the folder that holds the cases.
        result = subprocess.run([str(self.binary), "--folder_path", case], cwd=self.work, capture_output=True,
                                text=True, timeout=120)
        # under the sanitizer build, a report fails the case whatever else the run was expected to do
        report = SANITIZER_REPORT.search(result.stderr)
        self.check(case, report is None, f"sanitizer report:\n{result.stderr[report.start():report.start() + 3000]}"
                   if report else "")
        return result

    def check(self, case, condition, what):
        if not condition:
            self.failures.append(f"{case}: {what}")

    def error_file(self, case):
        path = self.work / case / "error.msg"
        return path.read_text() if path.exists() else None

    def validation_case(self, case, messages):
        result = self.run(case)
        self.check(case, result.returncode == 1, f"exit status {result.returncode}, stderr {result.stderr!r}")
        self.check(case, self.error_file(case) == blocks(*messages), f"error.msg was {self.error_file(case)!r}")
        self.check(case, result.stdout == "", f"stdout {result.stdout!r}")
        closing = f"run_forecast: the definition has {len(messages)} problem{'s' if len(messages) > 1 else ''}, " \
                  f"written to {case}/error.msg\n"
        self.check(case, result.stderr.endswith(closing), f"stderr {result.stderr!r} does not end with {closing!r}")

    def uncaught_case(self, case, text):
        result = self.run(case)
        self.check(case, result.returncode not in (0, 1, 2), f"exit status {result.returncode}")
        self.check(case, self.error_file(case) is None, "error.msg was written")
        self.check(case, result.stderr.count("\n") == 1, f"stderr is not one line: {result.stderr!r}")
        expected = text.format(folder=case, work=self.work)
        self.check(case, expected in result.stderr, f"stderr {result.stderr!r} lacks {expected!r}")

    def second_run_appends(self):
        case = "overlap_start_after"
        self.run(case)
        self.check(case, self.error_file(case) == blocks(START_AFTER, START_AFTER),
                   f"second run: error.msg was {self.error_file(case)!r}")

    def passing_definition(self):
        # Past the checkpoint nothing goes to error.msg, whatever the later stages do; a hub file
        # whose location is chosen by calibration.truth_data.location gets there too.
        for case in ("passes_checkpoint", "truth_hub_file_chosen"):
            result = self.run(case)
            self.check(case, result.returncode != 1, f"exit status 1, stderr {result.stderr!r}")
            self.check(case, self.error_file(case) is None, f"error.msg was {self.error_file(case)!r}")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp) / "cases"
        shutil.copytree(CASES, work)
        runner = Runner(sys.argv[1], work)
        for case, messages in MESSAGES.items():
            runner.validation_case(case, messages)
        for case, text in DIAGNOSTICS.items():
            runner.uncaught_case(case, text)
        runner.second_run_appends()
        runner.passing_definition()
    for failure in runner.failures:
        print("FAIL", failure)
    print(f"{len(MESSAGES) + len(DIAGNOSTICS) + 2} checks, {len(runner.failures)} failures")
    return 1 if runner.failures else 0


if __name__ == "__main__":
    sys.exit(main())
