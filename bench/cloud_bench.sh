#!/usr/bin/env bash
# Process-level benchmark of single-endpoint mode: `vorlent serve --endpoint-id` against
# the C++ test cloud (every message round-trips create_message before its AA), 2 KB
# ORU^R01 messages over kept-open and fresh connections from 1 and 32 analyzers.
# Prints msgs/s and p50/p99 (last byte sent -> last byte of the ACK), and beside each case
# the CPU the test cloud and vorlent used (100% = one core). The test cloud serves the link on
# one thread: while it stays well below 100% it is not what limits the rate.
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
echo "vorlent RSS idle: $(($(rss_kb "$vpid") / 1024)) MB ($(rss_kb "$vpid") kB); load average $(cut -d' ' -f1-3 /proc/loadavg)"
cloud_pid=${pids[0]}
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
percent() { awk -v a="$1" -v b="$2" -v t="$3" -v hz="$hz" 'BEGIN { printf "%.0f%%", 100 * (b - a) / hz / t }'; }

printf '%-24s | %9s | %9s | %9s | %9s | %9s\n' "analyzers" "msgs/s" "p50" "p99" "cloud CPU" "vorlent CPU"
printf '%s\n' "-------------------------+-----------+-----------+-----------+-----------+------------"
for mode in keep-open fresh; do
  for c in 1 32; do
    flag=""; [ "$mode" = keep-open ] && flag=--keep-open
    c0=$(cpu_ticks "$cloud_pid"); v0=$(cpu_ticks "$vpid"); t0=$(date +%s.%N)
    v=$("$build/bench/mllp_load" --port "$port" -c "$c" --duration "$secs" $flag)
    t=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    printf '%-24s | %9s | %7sus | %7sus | %9s | %9s\n' "$c, $mode" "$(field msgs_per_s "$v")" "$(field p50_us "$v")" "$(field p99_us "$v")" \
      "$(percent "$c0" "$(cpu_ticks "$cloud_pid")" "$t")" "$(percent "$v0" "$(cpu_ticks "$vpid")" "$t")"
    errs=$(field errors "$v"); [ "${errs:-0}" != 0 ] && echo "  errors: $errs" || true
  done
done
echo "vorlent RSS after load: $(($(rss_kb "$vpid") / 1024)) MB"
