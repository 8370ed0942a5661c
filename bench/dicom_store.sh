#!/usr/bin/env bash
# The same storescu runs (500 small objects over one association; 20 objects of
# 50 MB) into our SCP in-process, `vorlent serve --local --format dicom`, DCMTK's
# storescp and Orthanc, all on 127.0.0.1 in one run; prints objects/s and MB/s
# side by side. Our SCP and Orthanc sync every object before answering;
# storescp does not.
#
#   bench/dicom_store.sh [build-dir]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cmake --build "$build" --target vorlent bench_dicom_store -- -l 10 >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench_dicom_store" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    _, who, size = b["name"].split("/")[0].split("_")
    rows.setdefault(size, {})[who] = (b.get("objects_per_s", 0), b.get("MB_per_s", 0), b.get("error_message"))
names = [("Vorlent", "vorlent SCP (in-process)"), ("Serve", "vorlent serve --local"),
         ("Storescp", "storescp (no sync)"), ("Orthanc", "Orthanc (sync)")]
for size, title in (("Small", "500 objects of 2 KB pixel data"), ("50MB", "20 objects of 50 MB")):
    print(f"\n{title}")
    print(f"{'receiver':<28} {'objects/s':>10} {'MB/s':>9}")
    for key, label in names:
        r = rows.get(size, {}).get(key)
        if r is None:
            continue
        if r[2]:
            print(f"{label:<28} {'failed: ' + r[2]}")
        else:
            print(f"{label:<28} {r[0]:>10.1f} {r[1]:>9.1f}")
PY
