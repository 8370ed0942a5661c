#!/usr/bin/env bash
# Process-level benchmark of `vorlent serve --local` (hl7) against the minimal reference
# MLLP server, both started here on 127.0.0.1 in one run: 2 KB ORU^R01 messages,
# 1 and 32 connections, a fresh connection per message and kept-open connections.
# Prints one table: msgs/s and p50/p99 (last byte sent -> last byte of the ACK) of each,
# the ratio vorlent/reference, and vorlent's RSS (idle and after the load).
#
# A ratio means something only when the reference ran at its own limit, not the load
# generator's. So the generator check comes first: fresh connections to the reference
# with ever more generator threads (one per connection), doubling until the rate stops
# rising (less than 5% more); the table's 32-connection rows are then compared with the
# reference's limit found there.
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

echo "generator check (reference, fresh connections, one generator thread each):"
best=0; best_c=0; prev=0; stopped=0
for c in 8 16 32 64 128 256; do
  r=$("$build/bench/mllp_load" --port "$ref_port" -c "$c" --duration "$secs")
  rate=$(field msgs_per_s "$r")
  printf '  %3d connections: %8s msgs/s  p50 %7sus\n' "$c" "$rate" "$(field p50_us "$r")"
  [ "${rate%.*}" -gt "$best" ] && { best=${rate%.*}; best_c=$c; }
  rising=$(awk -v a="$rate" -v b="$prev" 'BEGIN { print (a > 1.05 * b) ? 1 : 0 }')
  [ "$c" -ge 64 ] && [ "$rising" = 0 ] && { stopped=1; break; }
  prev=$rate
done
if [ "$stopped" = 1 ]; then
  echo "  the reference's limit: $best msgs/s at $best_c connections (the rate stopped rising: the generator is not the limit)"
else
  echo "  WARNING: the reference's rate still rose at 256 connections: the generator may be the limit, ratios are not meaningful"
fi
echo

printf '%-22s | %25s | %25s | %6s\n' "case" "reference msgs/s p50 p99" "vorlent msgs/s p50 p99" "ratio"
printf '%s\n' "-----------------------+---------------------------+---------------------------+-------"
for mode in fresh keep-open; do
  for c in 1 32; do
    flag=""; [ "$mode" = keep-open ] && flag=--keep-open
    r=$("$build/bench/mllp_load" --port "$ref_port" -c "$c" --duration "$secs" $flag)
    v=$("$build/bench/mllp_load" --port "$v_port" -c "$c" --duration "$secs" $flag)
    rr=$(field msgs_per_s "$r"); vr=$(field msgs_per_s "$v")
    [ "$mode" = fresh ] && [ "$c" = 32 ] && v32=$vr
    printf '%-22s | %8s %7sus %7sus | %8s %7sus %7sus | %5.0f%%\n' "$c conn, $mode" \
      "$rr" "$(field p50_us "$r")" "$(field p99_us "$r")" "$vr" "$(field p50_us "$v")" "$(field p99_us "$v")" \
      "$(awk -v a="$vr" -v b="$rr" 'BEGIN { print (b > 0 ? 100 * a / b : 0) }')"
    errs=$(field errors "$v"); [ "${errs:-0}" != 0 ] && echo "  vorlent errors: $errs" || true
    rc=$(field reconnects "$v"); [ "${rc:-0}" != 0 ] && echo "  vorlent closed the connection after $rc ACKs (the analyzer reconnected)" || true
  done
done
awk -v a="${v32:-0}" -v b="$best" 'BEGIN { printf "vorlent at 32 fresh connections against the reference'"'"'s limit: %.0f%%\n", (b > 0 ? 100 * a / b : 0) }'
echo "vorlent RSS: idle $((idle_rss / 1024)) MB ($idle_rss kB), after load $(($(rss) / 1024)) MB"
