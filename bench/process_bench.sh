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

. "$here/bench/bench_env.sh"

"$build/bench/mllp_reference" >"$work/ref.out" 2>&1 &
pids+=($!)
start_vorlent vorlent serve --local --port 0 --format hl7
vpid=$vorlent_pid

ref_port=$(port_of "$work/ref.out" 'listening on [0-9]+')
v_port=$(port_of "$work/vorlent.out" 'Listening on port [0-9]+')
rss() { rss_kb "$vpid"; }
sleep 0.5
idle_rss=$(rss)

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
