#!/usr/bin/env python3
"""Runs build/forecast_hub on the example hub (five locations of the real data, the hub's own
target file) for the reference date 2024-01-06 and checks: the submission the validator accepts,
its rows against each location's run folder and against run_forecast on that folder, shards merged
into the same file (byte for byte with a seed, as each location's forecast equals run_forecast
--seed's), a failing location reported while the others finish, and the validator refusing broken
files.

Usage: test_forecast_hub.py BUILD_DIR   (run from the repository root)
"""
import csv
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "forecast_cases"))
import harness as h  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "hub"
REFERENCE = "2024-01-06"
COLUMNS = h.HUB_COLUMNS
LEVELS = h.LEVEL_TEXTS
CODES = {"US": "US", "California": "06", "Texas": "48", "Georgia": "13", "Vermont": "50"}

check = h.Checks()


def hub(build, *args, cwd=ROOT):
    return subprocess.run([str(build / "forecast_hub"), *args], cwd=cwd, capture_output=True, text=True, timeout=900)


def rows_of(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def submission(out):
    return out / "model-output" / "Example-vseiarh" / f"{REFERENCE}-Example-vseiarh.csv"


def whole_run(build, tmp):
    out = tmp / "whole"
    result = hub(build, "--config", str(EXAMPLE / "hub.yaml"), "--reference-date", REFERENCE, "--out", str(out),
                 "--jobs", "5")
    if not check(result.returncode == 0, f"whole run: exit {result.returncode}, stderr {result.stderr!r}"):
        return None
    check(result.stdout == "", f"whole run wrote to stdout: {result.stdout!r}")
    lines = result.stderr.splitlines()
    check(len([l for l in lines if " done in " in l]) == 5, f"progress lines: {lines}")
    check("5 of 5 locations forecast in" in lines[-1] and "(460 rows)" in lines[-1], f"summary: {lines[-1]!r}")
    path = submission(out)
    with open(path, newline="") as f:
        check(next(csv.reader(f)) == COLUMNS, "header")
    rows = rows_of(path)
    check(len(rows) == 5 * 4 * 23, f"{len(rows)} rows")
    check({r["location"] for r in rows} == set(CODES.values()), "locations")
    check({r["output_type_id"] for r in rows} == set(LEVELS), "levels")
    check(all(r["target"] == "wk inc flu hosp" and r["output_type"] == "quantile" for r in rows), "target, type")
    check(all(r["value"].isdigit() for r in rows), "values are whole non-negative numbers")
    validated = hub(build, "--validate", str(path))
    check(validated.returncode == 0, f"validator refused the submission: {validated.stderr!r}")
    check((out / "model-metadata" / "Example-vseiarh.yml").exists(), "no metadata stub")
    for picture in ["overview.png", "overview.pdf"] + [f"{name}/forecast.png" for name in CODES]:
        path = out / "runs" / REFERENCE / picture
        check(path.exists() and path.stat().st_size > 10000, f"picture {picture} missing or empty")
    return out


def rows_match_run_folders(build, out, tmp):
    rows = rows_of(submission(out))
    for name, code in CODES.items():
        folder = out / "runs" / REFERENCE / name
        forecast = {(r["target_end_date"], float(r["output_type_id"])): float(r["value"])
                    for r in rows_of(folder / "forecast.csv")}
        mine = [r for r in rows if r["location"] == code]
        check(len(mine) == 92, f"{name}: {len(mine)} rows")
        for r in mine:
            value = forecast.get((r["target_end_date"], float(r["output_type_id"])))
            if not check(value is not None, f"{name}: no forecast for {r['target_end_date']} {r['output_type_id']}"):
                break
            expected = max(0, int(value + 0.5)) if value >= 0 else 0
            check(abs(int(r["value"]) - expected) <= 1, f"{name}: {r} against {value}")
        # run_forecast on the same definition gives a forecast of the same shape
        copy = tmp / f"again_{name}"
        shutil.copytree(folder, copy)
        for produced in ("forecast.csv", "posterior.csv", "run.log"):
            (copy / produced).unlink(missing_ok=True)
        again = subprocess.run([str(build / "run_forecast"), "--folder_path", str(copy), "--data_folder_path",
                                str(EXAMPLE / "store")], cwd=tmp, capture_output=True, text=True, timeout=600)
        if check(again.returncode == 0, f"{name}: run_forecast on the hub's folder: {again.stderr!r}"):
            keys = {(r["target_end_date"], r["output_type_id"]) for r in rows_of(copy / "forecast.csv")}
            check(keys == {(r["target_end_date"], r["output_type_id"]) for r in rows_of(folder / "forecast.csv")},
                  f"{name}: run_forecast's forecast.csv differs in shape")


def merge_and_shards(build, out, tmp):
    # gathering the same run folders again gives the same file, byte for byte
    before = submission(out).read_bytes()
    merged = hub(build, "--config", str(EXAMPLE / "hub.yaml"), "--reference-date", REFERENCE, "--out", str(out),
                 "--merge")
    check(merged.returncode == 0, f"merge: {merged.stderr!r}")
    check(submission(out).read_bytes() == before, "merging the same run folders changed the file")
    # two shards, then a merge: every location once, a valid file of the same shape
    sharded = tmp / "sharded"
    for index in ("1/2", "2/2"):
        result = hub(build, "--config", str(EXAMPLE / "hub.yaml"), "--reference-date", REFERENCE, "--out",
                     str(sharded), "--shard", index)
        check(result.returncode == 0, f"shard {index}: {result.stderr!r}")
        check(f"shard {index}:" in result.stderr and "forecast_hub --merge" in result.stderr,
              f"shard {index} summary: {result.stderr!r}")
        check(not submission(sharded).exists() or index != "1/2", "a shard wrote a submission")
    result = hub(build, "--config", str(EXAMPLE / "hub.yaml"), "--reference-date", REFERENCE, "--out", str(sharded),
                 "--merge")
    check(result.returncode == 0, f"merge of shards: {result.stderr!r}")
    if submission(sharded).exists():
        shape = [(r["location"], r["horizon"], r["output_type_id"]) for r in rows_of(submission(sharded))]
        check(shape == [(r["location"], r["horizon"], r["output_type_id"]) for r in rows_of(submission(out))],
              "merged shards differ in shape from the whole run")


def seeded(build, tmp):
    # With --seed every location runs with that seed: its forecast is run_forecast --seed's on the
    # same folder, byte for byte, and shards merged give the unsharded submission byte for byte.
    seed = "20240106"
    whole = tmp / "seeded"
    result = hub(build, "--config", str(EXAMPLE / "hub.yaml"), "--reference-date", REFERENCE, "--out", str(whole),
                 "--jobs", "5", "--seed", seed)
    if not check(result.returncode == 0, f"seeded run: {result.stderr!r}"):
        return
    for name in CODES:
        folder = whole / "runs" / REFERENCE / name
        copy = tmp / f"seeded_again_{name}"
        shutil.copytree(folder, copy)
        check((folder / "run.json").exists(), f"{name}: a seeded location run left no run.json")
        for produced in ("forecast.csv", "posterior.csv", "samples.csv", "run.log", "run.json", "calibration.csv",
                         "particles.csv", "forecast.png"):
            (copy / produced).unlink(missing_ok=True)
        again = subprocess.run([str(build / "run_forecast"), "--folder_path", str(copy), "--data_folder_path",
                                str(EXAMPLE / "store"), "--seed", seed], cwd=tmp, capture_output=True, text=True,
                               timeout=600)
        if check(again.returncode == 0, f"{name}: run_forecast --seed: {again.stderr!r}"):
            for table in ("forecast.csv", "posterior.csv", "particles.csv"):
                check((copy / table).read_bytes() == (folder / table).read_bytes(),
                      f"{name}: run_forecast --seed {seed} wrote another {table} than forecast_hub --seed {seed}")
    sharded = tmp / "seeded_shards"
    for index in ("2/3", "1/3", "3/3"):
        result = hub(build, "--config", str(EXAMPLE / "hub.yaml"), "--reference-date", REFERENCE, "--out",
                     str(sharded), "--shard", index, "--seed", seed)
        check(result.returncode == 0, f"seeded shard {index}: {result.stderr!r}")
    result = hub(build, "--config", str(EXAMPLE / "hub.yaml"), "--reference-date", REFERENCE, "--out", str(sharded),
                 "--merge")
    if check(result.returncode == 0, f"merge of seeded shards: {result.stderr!r}"):
        check(submission(sharded).read_bytes() == submission(whole).read_bytes(),
              "seeded shards merged differ from the seeded whole run")
    refused = hub(build, "--config", str(EXAMPLE / "hub.yaml"), "--reference-date", REFERENCE, "--out",
                  str(tmp / "bad_seed"), "--seed", "-1")
    check(refused.returncode == 3 and "the seed must be a whole number from 0 to 18446744073709551615, got '-1'"
          in refused.stderr, f"bad seed: {refused.returncode} {refused.stderr!r}")


def failing_location(build, tmp):
    # Vermont's rows are missing from the truth file: it fails, the four others finish
    truth = tmp / "truth_without_vermont.csv"
    lines = (EXAMPLE / "target-hospital-admissions.csv").read_text().splitlines(keepends=True)
    truth.write_text("".join(l for l in lines if ",Vermont," not in l))
    out = tmp / "failing"
    result = hub(build, "--config", str(EXAMPLE / "hub.yaml"), "--reference-date", REFERENCE, "--out", str(out),
                 "--truth", str(truth))
    check(result.returncode == 1, f"failing location: exit {result.returncode}")
    check(f"Vermont (50) cannot run: calibration.truth_data.location is '50' but {truth} has no rows for it; it "
          "holds US, California (06), Georgia (13), Texas (48)" in result.stderr, f"failure line: {result.stderr!r}")
    check(len([l for l in result.stderr.splitlines() if " done in " in l]) == 4, f"others: {result.stderr!r}")
    check("no submission written: missing Vermont (50)" in result.stderr, f"summary: {result.stderr!r}")
    check(not submission(out).exists(), "a submission was written with a location missing")
    result = hub(build, "--config", str(EXAMPLE / "hub.yaml"), "--reference-date", REFERENCE, "--out", str(out),
                 "--truth", str(truth), "--allow-missing")
    check(result.returncode == 0 and "without Vermont (50) (--allow-missing)" in result.stderr,
          f"--allow-missing: {result.stderr!r}")
    if submission(out).exists():
        check("50" not in {r["location"] for r in rows_of(submission(out))}, "Vermont rows in the submission")


def samples(build, tmp):
    # 100 sample trajectories per location when asked for: ids unique per location, the same id
    # across horizons (one trajectory), beside the quantiles
    config = tmp / "samples.yaml"
    text = (EXAMPLE / "hub.yaml").read_text()
    for key in ("truth", "data_store", "definition"):
        line = next(l for l in text.splitlines() if l.startswith(key + ":"))
        value = line.split(":", 1)[1].split("#")[0].strip()
        text = text.replace(line, f"{key}: {EXAMPLE / value}")
    text = text.replace("locations: all", "locations: [Vermont, '06']").replace("output_types: [quantile]",
                                                                            "output_types: [quantile, sample]")
    config.write_text(text)
    out = tmp / "samples"
    result = hub(build, "--config", str(config), "--out", str(out))
    if not check(result.returncode == 0, f"samples: {result.stderr!r}"):
        return
    rows = rows_of(submission(out))
    sampled = [r for r in rows if r["output_type"] == "sample"]
    check(len(rows) == 2 * 4 * 23 + len(sampled) and len(sampled) == 2 * 4 * 100, f"samples: {len(sampled)} rows")
    ids = {(r["location"], r["horizon"]): set() for r in sampled}
    for r in sampled:
        ids[(r["location"], r["horizon"])].add(r["output_type_id"])
    check(all(len(v) == 100 for v in ids.values()), "sample ids not unique per location and horizon")
    check(ids[("50", "0")] == ids[("50", "3")] and not ids[("50", "0")] & ids[("06", "0")], "sample ids")
    validated = hub(build, "--validate", str(submission(out)))
    check(validated.returncode == 0, f"validator refused the samples: {validated.stderr!r}")


def stopped_by_a_signal(build, tmp):
    # SIGTERM to forecast_hub alone: its runs are stopped and reaped, it ends with the signal, no
    # process of its group is left and no submission is written
    out = tmp / "stopped"
    proc = subprocess.Popen([str(build / "forecast_hub"), "--config", str(EXAMPLE / "hub.yaml"), "--out", str(out),
                             "--jobs", "2"], cwd=ROOT, stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.time() + 60
    while time.time() < deadline and not list((out / "runs").glob("*/*/run.log")):
        time.sleep(0.05)
    time.sleep(0.3)
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=120)
    check(proc.returncode == -signal.SIGTERM, f"stopped: status {proc.returncode}, stderr {err!r}")
    check("forecast_hub: stopped by signal 15" in err, f"stopped: {err!r}")
    time.sleep(0.5)
    try:
        os.killpg(proc.pid, 0)
        check(False, "a location run outlived forecast_hub")
    except ProcessLookupError:
        pass
    check(not submission(out).exists(), "a stopped run wrote a submission")


def validator_refuses(build, out, tmp):
    good = submission(out).read_text()
    first = good.splitlines()[1]

    def replaced(old, new):
        return good.replace(old, new, 1)

    fields = first.split(",")
    broken = {
        "a level missing": (good.replace(first + "\n", "", 1), "location US, horizon 0: quantile level 0.01 is missing"),
        "a decreasing quantile": (replaced(first, ",".join(fields[:-1] + ["99999999"])),
                                  "location US, horizon 0: the quantile at 0.025"),
        "a wrong end date": (replaced(first, first.replace(",0,2024-01-06,", ",0,2024-01-13,")),
                             "row 1: target_end_date 2024-01-13 is not reference_date + 7 x horizon (2024-01-06)"),
        "an extra column": (good.replace("\n", ",x\n").replace("value,x", "value,note", 1),
                            "column 'note' is not a hub column"),
        "a location without its leading zero": (good.replace(",06,", ",6,"),
                                                "location '6' is not a hub code (two digits with the leading zero, or "
                                                "US)"),
    }
    for name, (text, message) in broken.items():
        path = tmp / f"{REFERENCE}-Example-broken.csv"
        path.write_text(text)
        result = hub(build, "--validate", str(path))
        check(result.returncode == 1, f"validator, {name}: exit {result.returncode}")
        check(message in result.stderr, f"validator, {name}: {result.stderr!r} lacks {message!r}")


def command_line(build):
    # refused before anything runs: exit 2, the usage and one error line
    cases = [
        (["--bogus"], "unrecognized arguments: --bogus"),
        (["-x"], "unrecognized arguments: -x"),
        (["--config"], "argument --config: expected one argument"),
        (["--config", "hub.yaml", "stray", "more"], "unrecognized arguments: stray more"),
        (["--jobs", "0"], "argument --jobs: '0' is not a number of processes from 1 to 4096"),
    ]
    for args, message in cases:
        result = hub(build, *args)
        check(result.returncode == 2 and result.stderr.startswith("usage: forecast_hub")
              and result.stderr.endswith(f"forecast_hub: error: {message}\n"),
              f"{args}: exit {result.returncode}, stderr {result.stderr!r}")


def checks(build, tmp):
    command_line(build)
    out = whole_run(build, tmp)
    if out is not None:
        rows_match_run_folders(build, out, tmp)
        merge_and_shards(build, out, tmp)
        validator_refuses(build, out, tmp)
    seeded(build, tmp)
    failing_location(build, tmp)
    samples(build, tmp)
    stopped_by_a_signal(build, tmp)


if __name__ == "__main__":
    sys.exit(h.run_checks(__doc__, check, checks))
