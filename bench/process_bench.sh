#!/usr/bin/env bash
# Process-level benchmark of `vorlent serve --local` (hl7) against the minimal reference
# MLLP server, both started here on 127.0.0.1 in one run: 2 KB ORU^R01 messages,
# 1 and 32 connections, a fresh connection per message and kept-open connections.
# Prints one table: msgs/s and p50/p99 (last byte sent -> last byte of the ACK) of each,
# the ratio vorlent/reference, and vorlent's RSS (idle and after the load).
#
#   bench/process_bench.sh [build-dir] [seconds per case]     (default: build, 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
secs=${2:-3}
cmake --build "$build" --target vorlent mllp_load mllp_reference -- -l 10 >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/mllp_reference" >"$work/ref.out" 2>&1 &
pids+=($!)
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" NO_COLOR=1 \
  "$build/src/vorlent" serve --local --port 0 --format hl7 >"$work/vorlent.out" 2>"$work/vorlent.err" &
vpid=$!
pids+=($vpid)

port_of() {  # file pattern
  for _ in $(seq 100); do
    p=$(grep -oE "$2" "$1" | grep -oE '[0-9]+' | head -1 || true)
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
  echo "no port in $1" >&2; cat "$1" >&2; exit 1
}
ref_port=$(port_of "$work/ref.out" 'listening on [0-9]+')
v_port=$(port_of "$work/vorlent.out" 'Listening on port [0-9]+')
rss() { awk '/VmRSS/ {print $2}' "/proc/$vpid/status"; }
sleep 0.5
idle_rss=$(rss)

field() { grep -oE "$1=[0-9.]+" <<<"$2" | cut -d= -f2; }
printf '%-22s | %25s | %25s | %6s\n' "case" "reference msgs/s p50 p99" "vorlent msgs/s p50 p99" "ratio"
printf '%s\n' "-----------------------+---------------------------+---------------------------+-------"
for mode in fresh keep-open; do
  for c in 1 32; do
    flag=""; [ "$mode" = keep-open ] && flag=--keep-open
    r=$("$build/bench/mllp_load" --port "$ref_port" -c "$c" --duration "$secs" $flag)
    v=$("$build/bench/mllp_load" --port "$v_port" -c "$c" --duration "$secs" $flag)
    rr=$(field msgs_per_s "$r"); vr=$(field msgs_per_s "$v")
    printf '%-22s | %8s %7sus %7sus | %8s %7sus %7sus | %5.0f%%\n' "$c conn, $mode" \
      "$rr" "$(field p50_us "$r")" "$(field p99_us "$r")" "$vr" "$(field p50_us "$v")" "$(field p99_us "$v")" \
      "$(awk -v a="$vr" -v b="$rr" 'BEGIN { print (b > 0 ? 100 * a / b : 0) }')"
    errs=$(field errors "$v"); [ "${errs:-0}" != 0 ] && echo "  vorlent errors: $errs" || true
    rc=$(field reconnects "$v"); [ "${rc:-0}" != 0 ] && echo "  vorlent closed the connection after $rc ACKs (the analyzer reconnected)" || true
  done
done
echo "vorlent RSS: idle $((idle_rss / 1024)) MB ($idle_rss kB), after load $(($(rss) / 1024)) MB"
