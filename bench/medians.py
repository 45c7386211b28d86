#!/usr/bin/env python3
"""Ratios of a benchmark program's results, as medians of several runs with their spread.

Each ratio is taken inside one run (a benchmark against its baseline measured by the same
process moments apart), then the median and the lowest and highest of the runs are given.
With --tunable both the runs are made twice over, once as the program starts by default
and once with glibc's rep movsb threshold raised (GLIBC_TUNABLES, which glibc reads only at
start), so that memcpy baselines show both of glibc's copies (bench/memcpy_baseline.hpp).

    bench/medians.py --runs 5 --tunable both build/bench/infra/stream/infra_ring_bench \\
        'ring 4 KiB / memcpy=BM_Memcpy/4096/0/BM_RingWriteRead/4096/16'

A ratio is LABEL=A/B, and reports value(A) / value(B). A and B are benchmark names as the
program prints them (without /real_time), each optionally followed by :FIELD to take a
counter (bytes_per_second, p50_us, ...) instead of the time per iteration in nanoseconds.
Since a name holds slashes, the split between A and B is the one that makes both names
known. Time over time is how many times slower A is; give the baseline first for a speed.
LABEL=A alone reports A's own value (nanoseconds, or the field).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

TUNABLE = "glibc.cpu.x86_rep_movsb_threshold=2000000"
UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def run_once(program, extra, tunable):
    env = dict(os.environ)
    if tunable:
        env["GLIBC_TUNABLES"] = (env["GLIBC_TUNABLES"] + ":" if env.get("GLIBC_TUNABLES") else "") + TUNABLE
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run([program, f"--benchmark_out={out.name}", "--benchmark_out_format=json", *extra],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise SystemExit(f"{program} failed ({done.returncode}):\n{done.stderr}")
        with open(out.name) as f:
            report = json.load(f)
    results = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        name = b["name"].removesuffix("/real_time")
        fields = {k: v for k, v in b.items() if isinstance(v, (int, float))}
        fields["time"] = b["real_time"] * UNITS[b.get("time_unit", "ns")]
        results[name] = fields
    return results


def name_and_field(side, known):
    """NAME or NAME:FIELD; a name may hold a colon itself (iterations:8)."""
    if side in known:
        return side, ""
    name, _, field = side.rpartition(":")
    return (name, field) if name in known else (side, "")


def value(results, side):
    name, field = name_and_field(side, results)
    fields = results[name]
    if (field or "time") not in fields:
        raise SystemExit(f"{name} has no {field}; it has {', '.join(sorted(fields))}")
    return fields[field or "time"]


def split_ratio(text, known):
    label, _, expression = text.partition("=")
    parts = expression.split("/")
    for i in range(1, len(parts)):
        a, b = "/".join(parts[:i]), "/".join(parts[i:])
        if name_and_field(a, known)[0] in known and name_and_field(b, known)[0] in known:
            return label, a, b
    if name_and_field(expression, known)[0] in known:
        return label, expression, None
    raise SystemExit(f"{text}: no split of it names two benchmarks the program ran")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--tunable", choices=["off", "on", "both"], default="off")
    parser.add_argument("--filter", help="--benchmark_filter for the program")
    parser.add_argument("--min-time", help="--benchmark_min_time for the program")
    parser.add_argument("program")
    parser.add_argument("ratios", nargs="+")
    args = parser.parse_args()
    extra = []
    if args.filter:
        extra.append(f"--benchmark_filter={args.filter}")
    if args.min_time:
        extra.append(f"--benchmark_min_time={args.min_time}")
    settings = {"off": [False], "on": [True], "both": [False, True]}[args.tunable]
    for tunable in settings:
        runs = [run_once(args.program, extra, tunable) for _ in range(args.runs)]
        known = set.intersection(*(set(r) for r in runs))
        print(f"{os.path.basename(args.program)}, {args.runs} runs, "
              f"{'GLIBC_TUNABLES=' + TUNABLE if tunable else 'glibc default'}")
        for text in args.ratios:
            label, a, b = split_ratio(text, known)
            ratios = sorted(value(r, a) / (value(r, b) if b else 1) for r in runs)
            print(f"  {label}: {statistics.median(ratios):.3g} ({ratios[0]:.3g}-{ratios[-1]:.3g})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
