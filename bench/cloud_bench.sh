#!/usr/bin/env bash
# Process-level benchmark of single-endpoint mode: `vorlent serve --endpoint-id` against
# the C++ test cloud (every message round-trips create_message before its AA), 2 KB
# ORU^R01 messages over kept-open and fresh connections from 1 and 32 analyzers.
# Prints msgs/s and p50/p99 (last byte sent -> last byte of the ACK), and beside each case
# the CPU the test cloud and vorlent used (100% = one core). The test cloud serves the link on
# one thread: while it stays well below 100% it is not what limits the rate. Then one
# kept-open analyzer sends messages of 6 KB and 64 KB (frames the link writes to its socket in
# more than one write).
#
#   bench/cloud_bench.sh [build-dir] [seconds per case] [before-binary...]   (default: build, 3)
#
# With before-binaries (other builds of `vorlent`), each case runs against each of them too,
# right after this build's run, each with a test cloud of its own: side-by-side figures from
# one run on a shared machine. REPS=<n> repeats every case n times (default 1).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
secs=${2:-3}
befores=("${@:3}")
reps=${REPS:-1}
cmake --build "$build" --target vorlent mllp_load bench_cloud_server -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"

builds_measured "${befores[@]}"
declare -A vpid cpid port
for n in "${names[@]}"; do
  start_cloud bench-endpoint "cloud-$n"
  cpid[$n]=$cloud_pid
  LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" start_vorlent "$n" serve --endpoint-id bench-endpoint
  vpid[$n]=$vorlent_pid
  port[$n]=$(port_of "$work/$n.out" 'listening on port [0-9]+')
done
sleep 0.3
for n in "${names[@]}"; do
  echo "$n (${exe[$n]}): RSS idle $(($(rss_kb "${vpid[$n]}") / 1024)) MB ($(rss_kb "${vpid[$n]}") kB)"
done
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
faults() { awk '{ print $10 + $12 }' "/proc/$1/stat"; }
per_msg() { awk -v a="$1" -v b="$2" -v r="$3" -v s="$4" 'BEGIN { n = r * s; printf "%.2f", (n > 0 ? (b - a) / n : 0) }'; }
percent() { awk -v a="$1" -v b="$2" -v t="$3" -v hz="$hz" 'BEGIN { printf "%.0f%%", 100 * (b - a) / hz / t }'; }

printf '%-26s | %9s | %9s | %9s | %9s | %11s | %10s\n' "analyzers" "msgs/s" "p50" "p99" "cloud CPU" "vorlent CPU" "faults/msg"
printf '%s\n' "---------------------------+-----------+-----------+-----------+-----------+-------------+-----------"
# One case: `c` analyzers, mode, message size in bytes.
run_case() {
  local c=$1 mode=$2 size=$3 flag="" suffix=""
  [ "$mode" = keep-open ] && flag=--keep-open
  [ "$size" != 2048 ] && suffix=", $((size / 1024)) KB"
  for _ in $(seq "$reps"); do
    for n in "${names[@]}"; do
      label="$c, $mode$suffix"; [ "$n" != vorlent ] && label="$label ($n)"
      c0=$(cpu_ticks "${cpid[$n]}"); v0=$(cpu_ticks "${vpid[$n]}"); f0=$(faults "${vpid[$n]}"); t0=$(date +%s.%N)
      v=$("$build/bench/mllp_load" --port "${port[$n]}" -c "$c" --duration "$secs" --size "$size" $flag)
      t=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
      printf '%-26s | %9s | %7sus | %7sus | %9s | %11s | %10s\n' "$label" "$(field msgs_per_s "$v")" "$(field p50_us "$v")" \
        "$(field p99_us "$v")" "$(percent "$c0" "$(cpu_ticks "${cpid[$n]}")" "$t")" "$(percent "$v0" "$(cpu_ticks "${vpid[$n]}")" "$t")" \
        "$(per_msg "$f0" "$(faults "${vpid[$n]}")" "$(field msgs_per_s "$v")" "$secs")"
      errs=$(field errors "$v"); [ "${errs:-0}" != 0 ] && echo "  errors: $errs" || true
    done
  done
}
for mode in keep-open fresh; do
  for c in 1 32; do run_case "$c" "$mode" 2048; done
done
for size in 6144 65536; do run_case 1 keep-open "$size"; done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${names[@]}"; do echo "$n RSS after load: $(($(rss_kb "${vpid[$n]}") / 1024)) MB"; done
