#!/usr/bin/env python3
"""Runs build/forecast_backtest on small hub-format folders written here and checks scores.csv
(a point forecast's WIS is its absolute error), summary.csv (relative WIS against a baseline
folder and against the flat baseline), wis.png, and the one-line errors and exit statuses.

Usage: test_forecast_backtest.py BUILD_DIR
"""
import csv
import datetime
import pathlib
import subprocess
import sys
import tempfile

LEVELS = ["0.01", "0.025", "0.05", "0.1", "0.15", "0.2", "0.25", "0.3", "0.35", "0.4", "0.45", "0.5", "0.55", "0.6",
          "0.65", "0.7", "0.75", "0.8", "0.85", "0.9", "0.95", "0.975", "0.99"]
HEADER = "reference_date,target,horizon,target_end_date,location,output_type,output_type_id,value\n"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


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


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory() as name:
        tmp = pathlib.Path(name)
        truth = write_truth(tmp / "truth.csv")
        scores_and_summary(build, tmp, truth)
        errors(build, tmp)
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
