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
# Environment passed through to both processes (e.g. MALLOC_ARENA_MAX=1) applies to both.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-200000}
idle=${3:-30}
which=${4:-both}
cmake --build "$build" --target vorlent mllp_load bench_cloud_server -- -l 10 >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {  # file pattern
  for _ in $(seq 100); do
    p=$(grep -oiE "$2" "$1" | grep -oE '[0-9]+' | head -1 || true)
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
  echo "no port in $1" >&2; cat "$1" >&2; exit 1
}
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

mkfifo "$work/cloud.in"
"$build/bench/bench_cloud_server" --endpoint-id bench-endpoint <"$work/cloud.in" >"$work/cloud.out" 2>&1 &
pids+=($!)
exec 3>"$work/cloud.in"
for _ in $(seq 100); do grep -q '^cloud ' "$work/cloud.out" && break; sleep 0.1; done
url=$(awk '/^cloud / {print $2}' "$work/cloud.out")

run_env() {
  local name=$1; shift
  mkdir -p "$work/$name"
  HOME="$work/$name" XDG_CONFIG_HOME="$work/$name/config" XDG_DATA_HOME="$work/$name/data" NO_COLOR=1 "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
}
run_env local "$build/src/vorlent" serve --local --port 0 --format hl7
local_pid=$!
pids+=($local_pid)
LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$url" run_env endpoint "$build/src/vorlent" serve --endpoint-id bench-endpoint
endpoint_pid=$!
pids+=($endpoint_pid)
local_port=$(wait_port "$work/local.out" 'Listening on port [0-9]+')
endpoint_port=$(wait_port "$work/endpoint.out" 'listening on port [0-9]+')
sleep 1

field() { grep -oE "$1=[0-9.]+" <<<"$2" | cut -d= -f2; }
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
