#!/usr/bin/env python3
"""Runs every benchmark program of a build (build/bench/programs.txt) and the outside anchors of
bench/anchors.json in the same run, and writes one table: <build>/bench/results.md and results.json.

    bench/report.py <build folder> [--filter REGEX]

An anchor is an outside program doing the same work as one benchmark (sox resampling the same audio, ffmpeg
decoding the same file, ...). Absolute figures differ between machines; the ratio to the anchor does not,
so the table reports it: above 1 means faster than the anchor."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDARD_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
                 "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
                 "aggregate_name", "aggregate_unit", "error_occurred", "error_message", "label"}


def expand(argv, data):
    return [a.replace("{data}", data) for a in argv]


def completed_runs(text):
    """The runs a results file cut off mid-write holds: each complete object of its "benchmarks" list."""
    start = text.find('"benchmarks"')
    i = text.find("[", start) + 1 if start >= 0 else 0
    if i == 0:
        return []
    decoder = json.JSONDecoder()
    runs = []
    while True:
        while i < len(text) and text[i] in " \t\r\n,":
            i += 1
        try:
            run, i = decoder.raw_decode(text, i)
        except ValueError:
            return runs
        runs.append(run)


def run_program(name, path, data, out_dir, pattern):
    out = os.path.join(out_dir, name + ".json")
    argv = [path, "--benchmark_out=" + out, "--benchmark_out_format=json"]
    if pattern:
        argv.append("--benchmark_filter=" + pattern)
    # Each program gets a temporary folder of its own, removed after it even when the program crashed.
    tmp = tempfile.mkdtemp(prefix="ondrel-bench-tmp-")
    env = dict(os.environ, ONDREL_BENCH_DATA=data, TMPDIR=tmp)
    if os.path.exists(out):
        os.remove(out)
    started = time.monotonic()
    try:
        done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              errors="replace")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    seconds = time.monotonic() - started
    rows = []
    if pattern and "Failed to match any benchmarks" in done.stderr:
        return rows
    results = []
    cut_off = False
    if os.path.exists(out) and os.path.getsize(out) > 0:
        with open(out, encoding="utf-8", errors="replace") as f:
            text = f.read()
        try:
            results = json.loads(text).get("benchmarks", [])
        except ValueError:
            # A program that dies mid-run leaves its results file cut off: the runs it finished stay, and its
            # row says it crashed.
            results = completed_runs(text)
            cut_off = True
    for b in results:
        if b.get("run_type") == "aggregate":
            continue
        counters = {k: v for k, v in b.items() if k not in STANDARD_KEYS and isinstance(v, (int, float))}
        rows.append({"program": name, "benchmark": b["name"], "iterations": b.get("iterations"),
                     "realTime": b.get("real_time"), "cpuTime": b.get("cpu_time"),
                     "timeUnit": b.get("time_unit"), "counters": counters,
                     "error": b.get("error_message") if b.get("error_occurred") else None})
    if done.returncode != 0 or cut_off:
        if done.returncode < 0:
            try:
                status = f"crashed ({signal.Signals(-done.returncode).name})"
            except ValueError:
                status = f"crashed (signal {-done.returncode})"
        else:
            status = f"exit status {done.returncode}"
        if cut_off:
            status += ", its results cut off"
        rows.append({"program": name, "benchmark": "(program)", "counters": {},
                     "error": f"{status}: {done.stderr.strip()[-300:]}"})
    print(f"bench: {name} {seconds:.1f} s", file=sys.stderr)
    return rows


def time_command(argv, tries=3):
    """Best wall time of a few runs of an anchor command."""
    best = None
    for _ in range(tries):
        started = time.monotonic()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.monotonic() - started
        best = elapsed if best is None else min(best, elapsed)
    return best


def base_name(benchmark):
    return benchmark.split("/")[0]


def attach_anchors(rows, anchors, data):
    by_name = {base_name(r["benchmark"]): r for r in rows if not r.get("error")}
    for anchor in anchors:
        row = by_name.get(anchor["benchmark"])
        if row is None:
            continue
        ours = row["counters"].get(anchor["counter"])
        entry = {"what": anchor["what"], "counter": anchor["counter"]}
        try:
            if "anchorBenchmark" in anchor:
                other = by_name.get(anchor["anchorBenchmark"])
                value = other["counters"].get(anchor["counter"]) if other else None
            else:
                value = anchor["work"] / time_command(expand(anchor["command"], data))
        except (OSError, subprocess.CalledProcessError) as error:
            entry["error"] = str(error)
            value = None
        entry["value"] = value
        if ours and value:
            entry["ratio"] = value / ours if anchor.get("lowerIsBetter") else ours / value
        row["anchor"] = entry


def figure(value):
    if value is None:
        return ""
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.3g}"


def markdown(rows, meta):
    lines = [f"Benchmarks of {meta['commit']} on {meta['host']} ({meta['cores']} cores), {meta['date']}", "",
             "| program | benchmark | time per iteration | figures | anchor | anchor's figure | ratio |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        if r.get("error"):
            lines.append(f"| {r['program']} | {r['benchmark']} | failed: {r['error']} | | | | |")
            continue
        counters = ", ".join(f"{k} {figure(v)}" for k, v in sorted(r["counters"].items()))
        a = r.get("anchor", {})
        anchor_value = f"{a['counter']} {figure(a.get('value'))}" if a else ""
        ratio = f"{a['ratio']:.2f}" if a.get("ratio") else a.get("error", "")
        lines.append(f"| {r['program']} | {r['benchmark']} | {figure(r['realTime'])} {r['timeUnit']} | {counters} "
                     f"| {a.get('what', '')} | {anchor_value} | {ratio} |")
    lines.append("")
    lines.append("ratio: the benchmark's figure over the anchor's (for a lower-is-better figure, the anchor's over "
                 "the benchmark's); above 1 is faster than the anchor.")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--filter", default="", help="benchmark name pattern, passed to every program")
    args = parser.parse_args()

    with open(os.path.join(args.build, "bench", "programs.txt"), encoding="utf-8") as f:
        programs = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    with open(os.path.join(HERE, "anchors.json"), encoding="utf-8") as f:
        config = json.load(f)

    out_dir = os.path.join(args.build, "bench")
    with tempfile.TemporaryDirectory(prefix="ondrel-bench-") as data:
        for item in config["inputs"]:
            subprocess.run(expand(item["command"], data), check=True)
        rows = []
        for name, path in programs:
            rows += run_program(name, path, data, out_dir, args.filter)
        attach_anchors(rows, config["anchors"], data)

    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    meta = {"commit": commit or "unknown", "host": os.uname().nodename, "cores": os.cpu_count(),
            "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
    with open(os.path.join(out_dir, "results.json"), "w", encoding="utf-8") as f:
        json.dump({"run": meta, "results": rows}, f, indent=2, sort_keys=True)
    table = markdown(rows, meta)
    with open(os.path.join(out_dir, "results.md"), "w", encoding="utf-8") as f:
        f.write(table)
    print(table)
    return 1 if any(r.get("error") for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
