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
# `outage` measures a single-endpoint process whose cloud went away after it started:
# every message goes to the offline queue. RSS at the start of the outage and after
# `messages` / 4 and `messages` queued (default 50,000 and 200,000), each after
# `idle` seconds of rest (default 30); the queue file is written under the scratch
# folder (TMPDIR=/dev/shm puts it in memory, away from the disk's sync times).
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

if [ "$which" = outage ]; then
  start_cloud bench-endpoint
  LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" start_vorlent endpoint serve --endpoint-id bench-endpoint
  endpoint_pid=$vorlent_pid
  endpoint_port=$(port_of "$work/endpoint.out" 'listening on port [0-9]+')
  sleep 1
  # The cloud goes away: the endpoint keeps trying to reconnect, and queues.
  exec 3>&-
  kill "${pids[0]}" 2>/dev/null || true
  for _ in $(seq 100); do grep -q 'websocket lost' "$work/endpoint.out" && break; sleep 0.1; done
  sleep "$idle"
  printf '%-12s | %10s | %9s | %9s | %8s\n' "queued" "RSS" "peak" "queue MB" "msgs/s"
  printf '%s\n' "-------------+------------+-----------+-----------+---------"
  queue_file="$work/endpoint/data/vorlent-app/queue/bench-endpoint.jsonl"
  report() {  # queued msgs_per_s
    local size=0
    [ -f "$queue_file" ] && size=$(stat -c %s "$queue_file")
    printf '%-12s | %7s MB | %6s MB | %9s | %8s\n' "$1" "$(mb "$(rss_kb "$endpoint_pid")")" \
      "$(mb "$(peak_kb "$endpoint_pid")")" "$(mb $((size / 1024)))" "$2"
  }
  report 0 -
  sent=0
  for target in $((count / 4)) "$count"; do
    out=$("$build/bench/mllp_load" --port "$endpoint_port" -c 8 --count $((target - sent)))
    errs=$(field errors "$out"); [ "${errs:-0}" != 0 ] && echo "  errors: $errs"
    sent=$target
    sleep "$idle"
    report "$sent" "$(field msgs_per_s "$out")"
  done
  exit 0
fi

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
