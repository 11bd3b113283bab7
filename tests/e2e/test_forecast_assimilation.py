#!/usr/bin/env python3
"""Projections from filtered states (the definition's `assimilation` section), end to end.

- A definition without the section gives, seeded, the very files and lines it gave before the
  section existed: forecast.csv, posterior.csv and standard output are pinned by their SHA-256,
  taken from the program as it was before the filter was added, and taken again from a run of the
  binary when the lockstep draws of the engine's steps changed every seeded draw (nothing of the
  filter's code runs without the section). A later deliberate change of the draws elsewhere
  changes these too; take the new digests from a run of the binary then.
- With the section the calibration is the same (posterior.csv as without it), forecast.csv keeps
  its form and dates, the last observed week lies inside its 95 % interval, and a seeded run
  replays byte for byte.
- The section's `projection` keys: restating the filter's walk and dispersion there changes
  nothing, nor does a residual correction of level and trend 0; a projection that holds each
  particle's filtered multiplier, with little noise, and one corrected by the filter's last
  residuals, change the projected weeks only (the calibration and the filtered weeks stay as
  they were).
- `transmission_calendar` (days of every year whose transmission multiplier takes a known
  factor): periods that touch neither the filter's weeks nor the projected weeks change nothing,
  not even when they lie in the simulation before the window; a period over the projected weeks
  changes those only; one inside the filter window changes the filtered weeks too; the
  calibration stays the same.
- `members: each_calibration` (one filter per independent calibration worker, quantiles averaged):
  the calibration is the same, `members: pooled` is the run without the key, the members' run
  changes forecast.csv but keeps its form and replays byte for byte; without an independent
  parallel calibration of two or more workers the key is refused.
- A value out of range, or a window longer than the calibration window, stops the run with one
  line naming the key, before the calibration; --check lists every such problem.

Usage: test_forecast_assimilation.py BUILD_DIR   (run from the repository root)
"""
import csv
import hashlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

SEED = ("--seed", "20231007")

# variant -> digests of forecast.csv, posterior.csv and standard output, seeded (VARIANTS below)
PINNED = {
    "base": ("9a977c6fe5f25cd30faf81c1d97d066450c59d336c842b5a2b2f16a7cc5463d5",
             "d6cb016aecd817bf6f8091d1b491c9934745eaad6160184334fc429079f1d8e0",
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
    "flexible_half_days": ("855f581622af5055c2897d8735743d6212cfde5f8e61e0cad8d7fa2472de095b",
                           "833a72b84a28b4425d5059a9d852f7d9dd2b2a551ec25969aff2996d71d08543",
                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
    "verbose": ("9a977c6fe5f25cd30faf81c1d97d066450c59d336c842b5a2b2f16a7cc5463d5",
                "d6cb016aecd817bf6f8091d1b491c9934745eaad6160184334fc429079f1d8e0",
                "8d35f98ffa785613204ac5a4b112731abe991e804bc94af03da187274573441d"),
}

FILTER = {"particles": 300, "window_weeks": 4, "dispersion": 20,
          "random_walk": {"step": 0.1, "reversion": 0.9}}


def digest(text):
    return None if text is None else hashlib.sha256(text.encode()).hexdigest()


def flexible(definition):
    h.sim_params(definition)["start_date_flexibility"] = 5
    h.sim_params(definition)["dt"] = 0.5


def verbose(definition):
    h.algorithm(definition)["params"]["verbose"] = True


VARIANTS = {"base": lambda d: None, "flexible_half_days": flexible, "verbose": verbose}


def unchanged_without_the_section(runner):
    for name, change in VARIANTS.items():
        definition = h.base_definition()
        change(definition)
        run = runner.run("unchanged_" + name, definition, args=SEED)
        if not runner.succeeded(name, run):
            continue
        got = (digest(run.text("forecast.csv")), digest(run.text("posterior.csv")), digest(run.result.stdout))
        runner.check(name, got == PINNED[name], f"digests {got}, pinned {PINNED[name]}")


def last_observed(definition):
    end = h.truth(definition)["end_date"]
    with open(h.truth(definition)["file"]) as f:
        for row in csv.DictReader(f):
            if row["date"] == end:
                return float(row["value"])
    return None


def filtered_runs(runner):
    plain = h.base_definition()
    definition = h.base_definition()
    definition["sim_definition"]["assimilation"] = FILTER
    without = runner.run("plain", plain, args=SEED)
    first = runner.run("filtered_a", definition, args=SEED)
    again = runner.run("filtered_b", definition, args=SEED)
    if not (runner.succeeded("plain", without) and runner.succeeded("filtered", first)
            and runner.succeeded("filtered_again", again)):
        return
    runner.check("filtered", first.text("posterior.csv") == without.text("posterior.csv"),
                 "the section changed the calibration's posterior")
    runner.check("filtered", first.text("forecast.csv") != without.text("forecast.csv"),
                 "the section changed nothing in forecast.csv")
    runner.check("filtered", first.text("forecast.csv") == again.text("forecast.csv"),
                 "two seeded filtered runs differ")
    dates, end = h.expected_forecast_dates(definition)
    table = runner.forecast_table("filtered", first, dates, end)
    if end in table:
        observed = last_observed(definition)
        low, high = table[end][1], table[end][21]
        runner.check("filtered", low <= observed <= high,
                     f"last observed week {observed} outside its 95 % interval [{low}, {high}]")


# the projection keys written out as the filter's own values, and a projection that differs
RESTATED = dict(FILTER, projection={"random_walk": {"step": 0.1, "reversion": 0.9, "toward": "calibrated"},
                                    "dispersion": 20})
HELD = dict(FILTER, projection={"random_walk": {"step": 0.0, "reversion": 1.0, "toward": "filtered"},
                                "dispersion": 1000})
NEUTRAL = dict(FILTER, projection={"correction": {"level": 0, "trend": 0}})
CORRECTED = dict(FILTER, projection={"correction": {"level": 0.75, "trend": 0.3}})


def seeded_runs(runner, prefix, sections, workers=None):
    """One seeded run per (name, assimilation section); None when one of them fails."""
    runs = {}
    for name, section in sections:
        definition = h.base_definition()
        if workers:
            h.set_parallel(definition, workers)
        definition["sim_definition"]["assimilation"] = section
        runs[name] = runner.run(prefix + name, definition, args=SEED)
        if not runner.succeeded(prefix + name, runs[name]):
            return None
    return runs


def projection_keys(runner):
    runs = seeded_runs(runner, "projection_", (("filtered", FILTER), ("restated", RESTATED), ("held", HELD),
                                               ("neutral", NEUTRAL), ("corrected", CORRECTED)))
    if runs is None:
        return
    runner.check("restated", runs["restated"].text("forecast.csv") == runs["filtered"].text("forecast.csv"),
                 "the filter's own walk and dispersion, written under projection, changed forecast.csv")
    runner.check("neutral", runs["neutral"].text("forecast.csv") == runs["filtered"].text("forecast.csv"),
                 "a residual correction of level and trend 0 changed forecast.csv")
    definition = h.base_definition()
    dates, end = h.expected_forecast_dates(definition)
    filtered = runner.forecast_table("filtered", runs["filtered"], dates, end)
    for name in ("held", "corrected"):
        runner.check(name, runs[name].text("posterior.csv") == runs["filtered"].text("posterior.csv"),
                     "the projection keys changed the calibration's posterior")
        changed = runner.forecast_table(name, runs[name], dates, end)
        runner.check(name, all(changed[d] == filtered[d] for d in changed if d <= end),
                     "the projection keys changed the filtered weeks")
        runner.check(name, any(changed[d] != filtered[d] for d in changed if d > end),
                     "the projection keys changed no projected week")


# the run filters 2023-11-26 to 2023-12-23 and projects 2023-12-24 to 2024-02-17
AWAY = dict(FILTER, transmission_calendar=[{"from": "06-01", "to": "08-31", "factor": 0.5},
                                           {"from": "10-15", "to": "11-20", "factor": 0.5}])
OVER_PROJECTION = dict(FILTER, transmission_calendar=[{"from": "12-24", "to": "01-06", "factor": 0.5}])
IN_WINDOW = dict(FILTER, transmission_calendar=[{"from": "12-10", "to": "12-16", "factor": 0.5}])


def calendar(runner):
    runs = seeded_runs(runner, "calendar_", (("filtered", FILTER), ("away", AWAY), ("projection", OVER_PROJECTION),
                                             ("window", IN_WINDOW)))
    if runs is None:
        return
    runner.check("calendar_away", runs["away"].text("forecast.csv") == runs["filtered"].text("forecast.csv"),
                 "periods outside the filter's and the projected weeks changed forecast.csv")
    definition = h.base_definition()
    dates, end = h.expected_forecast_dates(definition)
    filtered = runner.forecast_table("filtered", runs["filtered"], dates, end)
    for name, filtered_weeks_change in (("projection", False), ("window", True)):
        runner.check("calendar_" + name, runs[name].text("posterior.csv") == runs["filtered"].text("posterior.csv"),
                     "the transmission calendar changed the calibration's posterior")
        changed = runner.forecast_table("calendar_" + name, runs[name], dates, end)
        # the observed weeks are quantiles over the filtered particles' ancestries: the filter's
        # resampling decides them all
        runner.check("calendar_" + name, any(changed[d] != filtered[d] for d in changed if d <= end)
                     == filtered_weeks_change,
                     "no filtered week changed" if filtered_weeks_change else "the filtered weeks changed")
        runner.check("calendar_" + name, any(changed[d] != filtered[d] for d in changed if d > end),
                     "the transmission calendar changed no projected week")


def members(runner):
    runs = seeded_runs(runner, "members_", (("absent", dict(FILTER)), ("pooled", dict(FILTER, members="pooled")),
                                            ("each", dict(FILTER, members="each_calibration")),
                                            ("each_again", dict(FILTER, members="each_calibration"))), workers=2)
    if runs is None:
        return
    runner.check("pooled", runs["pooled"].text("forecast.csv") == runs["absent"].text("forecast.csv"),
                 "members: pooled changed forecast.csv")
    runner.check("each", runs["each"].text("posterior.csv") == runs["absent"].text("posterior.csv"),
                 "members: each_calibration changed the calibration's posterior")
    runner.check("each", runs["each"].text("forecast.csv") != runs["absent"].text("forecast.csv"),
                 "members: each_calibration changed nothing in forecast.csv")
    runner.check("each", runs["each"].text("forecast.csv") == runs["each_again"].text("forecast.csv"),
                 "two seeded runs of members: each_calibration differ")
    definition = h.base_definition()
    dates, end = h.expected_forecast_dates(definition)
    runner.forecast_table("each", runs["each"], dates, end)
    # the workers of a shared calibration have no posterior of their own
    definition = h.base_definition()
    h.set_parallel(definition, 2)
    definition["sim_definition"]["calibration"]["parallelization"]["mode"] = "shared"
    definition["sim_definition"]["assimilation"] = dict(FILTER, members="each_calibration")
    run = runner.run("members_shared", definition, args=SEED)
    runner.failed_after_checkpoint("members_shared", run, MEMBERS_REFUSED)


MEMBERS_REFUSED = ("sim_definition.assimilation.members = each_calibration needs calibration.parallelization "
                   "enabled, in mode independent, with num_processes above 1")

BAD = [
    ({"particles": 5}, "sim_definition.assimilation.particles must be a whole number in [10, 100000], got 5"),
    ({"window_weeks": 2.5}, "sim_definition.assimilation.window_weeks must be a whole number in [1, 52], got 2.5"),
    ({"dispersion": "wide"}, "sim_definition.assimilation.dispersion must be a number, not text 'wide'"),
    ({"random_walk": {"reversion": 1.5}},
     "sim_definition.assimilation.random_walk.reversion must be a number in [0, 1], got 1.5"),
    ({"projection": {"random_walk": {"toward": "latest"}}},
     "sim_definition.assimilation.projection.random_walk.toward must be 'calibrated' or 'filtered', got latest"),
    ({"projection": {"random_walk": {"step": -0.1}}},
     "sim_definition.assimilation.projection.random_walk.step must be a number in [0, 2], got -0.1"),
    ({"projection": {"dispersion": 0}},
     "sim_definition.assimilation.projection.dispersion must be a number in [0.01, 1000000], got 0"),
    ({"projection": 3}, "sim_definition.assimilation.projection must be a map, not integer '3'"),
    ({"projection": {"correction": {"level": -0.5}}},
     "sim_definition.assimilation.projection.correction.level must be a number in [0, 1], got -0.5"),
    ({"projection": {"correction": {"trend": 1}}},
     "sim_definition.assimilation.projection.correction.trend must be a number in [0, 0.95], got 1"),
    ({"members": "each"},
     "sim_definition.assimilation.members must be 'pooled' or 'each_calibration', got each"),
    ({"members": "each_calibration"}, MEMBERS_REFUSED),
    ({"transmission_calendar": [{"from": "12/22", "to": "01-01", "factor": 0.8}]},
     "sim_definition.assimilation.transmission_calendar[0].from must be a day of the year written MM-DD (12-22), "
     "got 12/22"),
    ({"window_weeks": 20},
     "sim_definition.assimilation.window_weeks = 20: the filter window would begin on 2023-08-06, not after the "
     "simulation's start 2023-10-07"),
]


def refused_settings(runner):
    for i, (section, message) in enumerate(BAD):
        definition = h.base_definition()
        definition["sim_definition"]["assimilation"] = section
        run = runner.run(f"bad_{i}", definition, args=SEED)
        runner.failed_after_checkpoint(f"bad_{i}", run, message)
        checked = runner.rerun(run, args=("--check",)).result
        runner.check(f"check_{i}", checked.returncode == 1, f"--check exit status {checked.returncode}")
        lines = checked.stderr.splitlines()
        runner.check(f"check_{i}", len(lines) == 2 and lines[0].startswith("run_forecast: problem: ")
                     and lines[0].endswith(message) and lines[1] == "run_forecast: the definition has 1 problem",
                     f"--check stderr {checked.stderr!r}")
    # --check lists every problem of the section, where a run stops at the first
    definition = h.base_definition()
    definition["sim_definition"]["assimilation"] = {k: v for section, _ in BAD[:4] for k, v in section.items()}
    checked = runner.run("check_all", definition, args=("--check",)).result
    lines = checked.stderr.splitlines()
    runner.check("check_all", checked.returncode == 1 and len(lines) == 5
                 and all(line.endswith(message) for line, (_, message) in zip(lines, BAD[:4]))
                 and lines[4] == "run_forecast: the definition has 4 problems", f"--check stderr {checked.stderr!r}")


def check_cases(runner):
    unchanged_without_the_section(runner)
    filtered_runs(runner)
    projection_keys(runner)
    calendar(runner)
    members(runner)
    refused_settings(runner)


if __name__ == "__main__":
    sys.exit(h.run_script(__doc__, check_cases))
