#!/usr/bin/env python3
"""Runs build/forecast_backtest on small hub-format folders written here and checks scores.csv
(a point forecast's WIS is its absolute error), summary.csv (relative WIS against a baseline
folder and against the flat baseline), wis.png, and the one-line errors and exit statuses. Then
runs it with the example hub config over two reference dates, on a truth whose later weeks hold
absurd values, and checks that no run was given a value after its reference date - 7 days.

Usage: test_forecast_backtest.py BUILD_DIR
"""
import csv
import datetime
import pathlib
import re
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

LEVELS = h.LEVEL_TEXTS
HEADER = ",".join(h.HUB_COLUMNS) + "\n"

check = h.Checks()


def saturday(weeks):
    return (datetime.date(2023, 10, 7) + datetime.timedelta(weeks=weeks)).isoformat()


def write_truth(path):
    # 20 weeks: 100, 110, ... 290
    rows = [f"{saturday(w)},{100 + 10 * w},US,US" for w in range(20)]
    path.write_text("date,value,location,location_name\n" + "\n".join(rows) + "\n")
    return {saturday(w): 100 + 10 * w for w in range(20)}


def write_point_forecasts(path, truth, offset):
    """Point forecasts (every quantile equal) missing the truth by `offset`, reference dates in weeks 10 and 11."""
    lines = [HEADER]
    for reference in (10, 11):
        for horizon in range(4):
            end = saturday(reference + horizon)
            for level in LEVELS:
                lines.append(f"{saturday(reference)},wk inc flu hosp,{horizon},{end},US,quantile,{level},"
                             f"{truth[end] + offset}\n")
    lines.append(f"{saturday(10)},wk flu hosp rate change,0,{saturday(10)},US,pmf,increase,0.5\n")
    path.mkdir(parents=True)
    (path / "forecasts.csv").write_text("".join(lines))


def run(build, *args):
    return subprocess.run([str(build / "forecast_backtest"), *args], capture_output=True, text=True, timeout=300)


def scores_and_summary(build, tmp, truth):
    model, baseline = tmp / "model", tmp / "baseline"
    write_point_forecasts(model, truth, offset=5)
    write_point_forecasts(baseline, truth, offset=-20)
    out = tmp / "out"
    result = run(build, "--forecasts", str(model), "--truth", str(tmp / "truth.csv"), "--baseline", str(baseline),
                 "--out", str(out))
    if not check(result.returncode == 0, f"backtest: exit {result.returncode}, {result.stderr}"):
        return
    check("model: 1 rows of other output types than quantile left out" in result.stderr, result.stderr)
    with open(out / "scores.csv") as f:
        scores = list(csv.DictReader(f))
    check(len(scores) == 16, f"scores.csv: {len(scores)} rows, expected 8 of each set")
    for row in scores:
        expected = 5 if row["model"] == "model" else 20
        check(abs(float(row["wis"]) - expected) < 1e-9 and abs(float(row["absolute_error"]) - expected) < 1e-9,
              f"scores.csv: {row}")
        check(row["covered_95"] == "0", f"scores.csv: a point forecast off the truth covers it: {row}")
    with open(out / "summary.csv") as f:
        summary = {(r["location"], r["horizon"]): r for r in csv.DictReader(f)}
    overall = summary.get(("all", "all"), {})
    check(overall.get("tasks") == "8" and abs(float(overall.get("relative_wis", "nan")) - 0.25) < 1e-12,
          f"summary.csv all/all: {overall}")
    check(("US", "3") in summary, "summary.csv: no row for US horizon 3")
    check((out / "wis.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", "wis.png is not a PNG")

    flat = run(build, "--forecasts", str(model), "--truth", str(tmp / "truth.csv"), "--out", str(tmp / "flat"))
    if check(flat.returncode == 0, f"flat baseline: exit {flat.returncode}, {flat.stderr}"):
        with open(tmp / "flat" / "scores.csv") as f:
            rows = [r for r in csv.DictReader(f) if r["model"] == "flat-baseline"]
        # a steady rise of 10 a week: the flat line at the last value misses horizon h by 10 (h + 1) at the median
        for row in rows:
            check(abs(float(row["absolute_error"]) - 10 * (int(row["horizon"]) + 1)) < 1e-6, f"flat baseline: {row}")
        check(len(rows) == 8, f"flat baseline: {len(rows)} rows")


def errors(build, tmp):
    cases = [
        (["--forecasts", "a", "--out", "b"], 2, "forecast_backtest: error: the following arguments are required: --truth"),
        (["--config", "h.yaml", "--out", "b"], 2,
         "forecast_backtest: error: the following arguments are required: --reference-dates"),
        (["--config", "h.yaml", "--forecasts", "a", "--out", "b"], 2,
         "forecast_backtest: error: argument --forecasts: not allowed with argument --config"),
        (["--forecasts", "a", "--truth", "t", "--jobs", "2", "--out", "b"], 2,
         "forecast_backtest: error: argument --jobs: only with argument --config"),
        (["--config", "h.yaml", "--reference-dates", "2024-01-06", "--out", "b"], 2,
         "forecast_backtest: error: argument --reference-dates: expected FIRST:LAST (YYYY-MM-DD:YYYY-MM-DD), "
         "not 2024-01-06"),
        (["--config", str(ROOT / "examples" / "hub" / "hub.yaml"), "--reference-dates", "2024-01-06:2024-01-08",
          "--out", str(tmp / "y")], 3,
         "forecast_backtest: invalid value: the reference date 2024-01-08 is a Monday; hub weeks end on Saturdays"),
        (["--forecasts"], 2, "forecast_backtest: error: argument --forecasts: expected one argument"),
        (["--forecasts", "a", "--truth", "b", "--out", "c", "extra"], 2,
         "forecast_backtest: error: unrecognized arguments: extra"),
        (["--forecasts", str(tmp / "model"), "--truth", str(tmp / "none.csv"), "--out", str(tmp / "x")], 3,
         f"forecast_backtest: file not found: File {tmp / 'none.csv'} not found"),
    ]
    for args, status, message in cases:
        result = run(build, *args)
        check(result.returncode == status, f"{args}: exit {result.returncode}, expected {status}")
        lines = result.stderr.strip().splitlines()
        check(lines and lines[-1] == message, f"{args}: stderr {result.stderr!r}, expected last line {message!r}")
        check(result.stdout == "", f"{args}: stdout {result.stdout!r}")


ROOT = pathlib.Path(__file__).resolve().parents[2]
ABSURD = "9999999"


def from_config(build, tmp):
    """Two reference dates of the example hub (two locations): the truth after 2024-01-06 is absurd."""
    hub = tmp / "hub"
    shutil.copytree(ROOT / "examples" / "hub", hub, ignore=shutil.ignore_patterns("output"))
    config = (hub / "hub.yaml").read_text()
    config = re.sub(r"(?m)^locations:.*$", "locations: [Vermont, Georgia]", config)
    (hub / "hub.yaml").write_text(config)
    real = (hub / "target-hospital-admissions.csv").read_text().splitlines()
    poisoned = [real[0]] + [",".join(line.split(",")[:-1] + [ABSURD]) if line[:10] > "2024-01-06" else line
                            for line in real[1:]]
    (hub / "target-hospital-admissions.csv").write_text("\n".join(poisoned) + "\n")
    out = tmp / "config_out"
    result = run(build, "--config", str(hub / "hub.yaml"), "--reference-dates", "2024-01-06:2024-01-13",
                 "--truth", str(ROOT / "examples" / "hub" / "target-hospital-admissions.csv"), "--jobs", "2",
                 "--out", str(out))
    if not check(result.returncode == 0, f"--config: exit {result.returncode}, {result.stderr[-2000:]}"):
        return
    for reference, last in (("2024-01-06", "2023-12-30"), ("2024-01-13", "2024-01-06")):
        for location in ("Vermont", "Georgia"):
            definition = (out / "hub" / "runs" / reference / location / "definition.yaml").read_text()
            found = re.search(r'truth_data:\s*\n\s*file: "?([^"\n]+)"?', definition)
            if not check(found, f"{reference} {location}: no truth file in definition.yaml"):
                continue
            truth = pathlib.Path(found.group(1))
            check(truth.parent == out / "truth" / reference, f"{reference} {location}: reads {truth}")
            rows = truth.read_text().splitlines()[1:]
            check(rows and max(r[:10] for r in rows) == last,
                  f"{reference} {location}: the truth it read ends {max(r[:10] for r in rows) if rows else None}")
            check(all(not r.endswith("," + ABSURD) for r in rows), f"{reference} {location}: a later value leaked")
    with open(out / "summary.csv") as f:
        overall = next(r for r in csv.DictReader(f) if r["location"] == "all" and r["horizon"] == "all")
    check(overall["tasks"] == "16" and overall["shared_tasks"] == "16", f"--config summary: {overall}")
    with open(out / "scores.csv") as f:
        observed = [float(r["observed"]) for r in csv.DictReader(f)]
    check(observed and max(observed) < float(ABSURD), "scores against the poisoned truth, not --truth")


def checks(build, tmp):
    truth = write_truth(tmp / "truth.csv")
    scores_and_summary(build, tmp, truth)
    errors(build, tmp)
    from_config(build, tmp)


if __name__ == "__main__":
    sys.exit(h.run_checks(__doc__, check, checks))
