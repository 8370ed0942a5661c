#!/usr/bin/env bash
# Process-level benchmark of single-endpoint mode: `vorlent serve --endpoint-id` against
# the C++ test cloud (every message round-trips create_message before its AA), 2 KB
# ORU^R01 messages over kept-open and fresh connections from 1 and 32 analyzers.
# Prints msgs/s and p50/p99 (last byte sent -> last byte of the ACK).
#
#   bench/cloud_bench.sh [build-dir] [seconds per case]     (default: build, 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
secs=${2:-3}
cmake --build "$build" --target vorlent mllp_load bench_cloud_server -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"

start_cloud bench-endpoint
LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" start_vorlent vorlent serve --endpoint-id bench-endpoint
vpid=$vorlent_pid
port=$(port_of "$work/vorlent.out" 'listening on port [0-9]+')
sleep 0.3

printf '%-24s | %9s | %9s | %9s\n' "analyzers" "msgs/s" "p50" "p99"
printf '%s\n' "-------------------------+-----------+-----------+----------"
for mode in keep-open fresh; do
  for c in 1 32; do
    flag=""; [ "$mode" = keep-open ] && flag=--keep-open
    v=$("$build/bench/mllp_load" --port "$port" -c "$c" --duration "$secs" $flag)
    printf '%-24s | %9s | %7sus | %7sus\n' "$c, $mode" "$(field msgs_per_s "$v")" "$(field p50_us "$v")" "$(field p99_us "$v")"
    errs=$(field errors "$v"); [ "${errs:-0}" != 0 ] && echo "  errors: $errs" || true
  done
done
echo "vorlent RSS after load: $(($(rss_kb "$vpid") / 1024)) MB"
