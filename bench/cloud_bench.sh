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

work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/cloud.in"
"$build/bench/bench_cloud_server" --endpoint-id bench-endpoint <"$work/cloud.in" >"$work/cloud.out" 2>&1 &
pids+=($!)
exec 3>"$work/cloud.in"
for _ in $(seq 100); do grep -q '^cloud ' "$work/cloud.out" && break; sleep 0.1; done
url=$(awk '/^cloud / {print $2}' "$work/cloud.out")

mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" NO_COLOR=1 \
  LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$url" \
  "$build/src/vorlent" serve --endpoint-id bench-endpoint >"$work/vorlent.out" 2>"$work/vorlent.err" &
vpid=$!
pids+=($vpid)
port=""
for _ in $(seq 100); do
  port=$(grep -oE "listening on port [0-9]+" "$work/vorlent.out" | grep -oE '[0-9]+' | head -1 || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "vorlent did not start" >&2; cat "$work/vorlent.out" "$work/vorlent.err" >&2; exit 1; }
sleep 0.3

field() { grep -oE "$1=[0-9.]+" <<<"$2" | cut -d= -f2; }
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
echo "vorlent RSS after load: $(($(awk '/VmRSS/ {print $2}' "/proc/$vpid/status") / 1024)) MB"
