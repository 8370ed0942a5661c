#!/usr/bin/env bash
# Memory of an endpoint process over a burst: RSS of `vorlent serve --local` (hl7) and
# of a single-endpoint process (`serve --endpoint-id` against the C++ test cloud) at
# start, after a burst of 2 KB ORU^R01 messages from 32 analyzers (a fresh connection
# per message), and again after the process has idled. Uses the load generator of
# bench/process_bench.sh.
#
#   bench/rss_bench.sh [build-dir] [messages] [idle seconds] [local|endpoint|both]
#                                              (default: build, 200000, 30, both)
#
# The environment (e.g. MALLOC_ARENA_MAX=2) reaches both processes; VORLENT=<executable>
# measures another build of vorlent.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-200000}
idle=${3:-30}
which=${4:-both}
cmake --build "$build" --target vorlent mllp_load bench_cloud_server -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"

peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

start_cloud bench-endpoint
start_vorlent local serve --local --port 0 --format hl7
local_pid=$vorlent_pid
LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" start_vorlent endpoint serve --endpoint-id bench-endpoint
endpoint_pid=$vorlent_pid
local_port=$(port_of "$work/local.out" 'Listening on port [0-9]+')
endpoint_port=$(port_of "$work/endpoint.out" 'listening on port [0-9]+')
sleep 1

printf '%-22s | %9s | %14s | %9s | %14s | %8s\n' "process" "start" "after $count" "peak" "after ${idle}s idle" "msgs/s"
printf '%s\n' "-----------------------+-----------+----------------+-----------+----------------+---------"
measure() {  # name pid port
  local start after peak idled out
  start=$(rss_kb "$2")
  out=$("$build/bench/mllp_load" --port "$3" -c 32 --count "$count")
  after=$(rss_kb "$2")
  peak=$(peak_kb "$2")
  sleep "$idle"
  idled=$(rss_kb "$2")
  printf '%-22s | %6s MB | %11s MB | %6s MB | %11s MB | %8s\n' "$1" "$(mb "$start")" "$(mb "$after")" "$(mb "$peak")" \
    "$(mb "$idled")" "$(field msgs_per_s "$out")"
  errs=$(field errors "$out"); [ "${errs:-0}" != 0 ] && echo "  errors: $errs" || true
}
[ "$which" = endpoint ] || measure "serve --local" "$local_pid" "$local_port"
[ "$which" = local ] || measure "serve --endpoint-id" "$endpoint_pid" "$endpoint_port"
