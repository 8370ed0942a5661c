#!/usr/bin/env bash
# The same storescu runs (500 small objects over one association; 20 objects of
# 50 MB) into our SCP in-process, `vorlent serve --local --format dicom`,
# `vorlent serve` with a cloud-backed endpoint, DCMTK's storescp and Orthanc,
# all on 127.0.0.1 in one run; prints objects/s and MB/s side by side (for a
# cloud endpoint also the objects stored and reported per second). Our SCP
# and Orthanc sync every object before answering; storescp does not. The
# durable reference is storescp plus the least a durable store costs per object
# on the same disk (write, fsync, rename, folder fsync), measured in the same
# run: 1 / (1 / storescp + cost). DCMTK's tools run with TCP_NODELAY=1.
#
#   bench/dicom_store.sh [build-dir] [before-binary]     (default: build)
#
# With a before-binary (another build of `vorlent`), both serve cases run with
# it too, in the same run. On a shared machine whose disk load comes and goes,
# VORLENT_BENCH_RUNS=n runs every case n times, interleaved, and prints the
# median of each (VORLENT_BENCH_FILTER picks cases, e.g. Small).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cmake --build "$build" --target vorlent bench_dicom_store -- -l 10 >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
filter=${VORLENT_BENCH_FILTER:-.}
if [ -n "${2:-}" ]; then export VORLENT_BEFORE_BINARY=$2; else unset VORLENT_BEFORE_BINARY; fi
for run in $(seq "${VORLENT_BENCH_RUNS:-1}"); do
  "$build/bench/bench_dicom_store" --benchmark_format=json --benchmark_filter="$filter" >"$out/$run.json" 2>/dev/null
done
python3 - "$out"/*.json <<'PY'
import json, statistics, sys
runs = {}
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        _, who, size = b["name"].split("/")[0].split("_")
        if b.get("error_message") == "VORLENT_BEFORE_BINARY is not set":
            continue
        runs.setdefault(size, {}).setdefault(who, []).append(
            (b.get("objects_per_s", 0), b.get("MB_per_s", 0), b.get("error_message"), b.get("reported_per_s")))
rows = {}
for size, cases in runs.items():
    for who, got in cases.items():
        failed = [r for r in got if r[2]]
        reported = [r[3] for r in got if r[3]]
        rows.setdefault(size, {})[who] = failed[0] if failed else (
            statistics.median(r[0] for r in got), statistics.median(r[1] for r in got), None,
            statistics.median(reported) if reported else None)
names = [("Vorlent", "vorlent SCP (in-process)"), ("Serve", "vorlent serve --local"),
         ("ServeBefore", "  the same, before"), ("Cloud", "vorlent serve, cloud endpoint"),
         ("CloudBefore", "  the same, before"), ("Storescp", "storescp (no sync)"),
         ("Reference", "durable reference"), ("Orthanc", "Orthanc (sync)")]
for size, title in (("Small", "500 objects of 2 KB pixel data"), ("50MB", "20 objects of 50 MB")):
    got = rows.get(size, {})
    if not got:
        continue
    store, durable = got.get("Storescp"), got.get("Durable")
    if store and durable and store[0] > 0 and durable[0] > 0 and not store[2] and not durable[2]:
        rate = 1 / (1 / store[0] + 1 / durable[0])
        got["Reference"] = (rate, store[1] * rate / store[0], None, None)
    ref, orthanc = got.get("Reference"), got.get("Orthanc")
    print(f"\n{title}")
    print(f"{'receiver':<32} {'objects/s':>10} {'MB/s':>9} {'x reference':>12} {'x Orthanc':>10} {'reported/s':>11}")
    for key, label in names:
        r = got.get(key)
        if r is None:
            continue
        if r[2]:
            print(f"{label:<32} {'failed: ' + r[2]}")
            continue
        x_ref = f"{r[0] / ref[0]:.2f}" if ref and not ref[2] and ref[0] else ""
        x_orthanc = f"{r[0] / orthanc[0]:.1f}" if orthanc and not orthanc[2] and orthanc[0] else ""
        shown = f"{r[3]:.1f}" if len(r) > 3 and r[3] else ""
        print(f"{label:<32} {r[0]:>10.1f} {r[1]:>9.1f} {x_ref:>12} {x_orthanc:>10} {shown:>11}")
PY
