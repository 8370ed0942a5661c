#!/usr/bin/env bash
# The start-up flush of a long offline queue: `vorlent serve --endpoint-id` starts with QUEUED
# (default 3000) messages of about 2 KB in its queue, against the test cloud program, which
# confirms each create_message CONFIRM_MS (default 1000) milliseconds after it came. For this
# build and each before-binary it prints the seconds from the start until an analyzer's
# connection is accepted (a connect to the endpoint's port succeeds), until the flush has ended
# ("startup offline flush" logged) and the rate the queue drained at (msgs/s); a flush that has
# not ended within LIMIT seconds (default 150) shows how many messages the cloud had been asked
# for by then.
# Then the peak memory (VmHWM) of a process whose queue holds one line of LINE_MIB (default 64)
# MiB of HL7 text while it flushes it to a cloud that confirms at once, beside the peak of one
# whose queue is empty.
#
#   bench/queue_drain.sh [build-dir] [before-binary...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
befores=("${@:2}")
queued=${QUEUED:-3000}
confirm_ms=${CONFIRM_MS:-1000}
limit=${LIMIT:-150}
line_mib=${LINE_MIB:-64}
cmake --build "$build" --target vorlent bench_cloud_server -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

builds_measured "${befores[@]}"

# Whether a TCP connect to 127.0.0.1:port succeeds.
accepts() { timeout 1 bash -c "exec 9<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

echo "queued: $queued messages; cloud confirms after ${confirm_ms} ms; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s | %12s | %14s | %9s | %s\n' build "connect (s)" "flush done (s)" "msgs/s" "flush line"
printf '%s\n' "-----------+--------------+----------------+-----------+-----------"
for n in "${names[@]}"; do
  make_queue "$n" "$queued" 2048
  start_cloud bench-endpoint "cloud-$n" --confirm-delay-ms "$confirm_ms" --count
  t0=$(now)
  LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" start_vorlent "$n" serve --endpoint-id bench-endpoint
  pid=$vorlent_pid
  connected="-"
  done_at="-"
  rate="-"
  line=""
  while :; do
    elapsed=$(since "$t0")
    if [ "$connected" = "-" ]; then
      port=$(grep -oiE 'listening on port [0-9]+' "$work/$n.out" | grep -oE '[0-9]+' | head -1 || true)
      if [ -n "$port" ] && accepts "$port"; then connected=$elapsed; fi
    fi
    line=$(grep -oE 'startup offline flush: [0-9]+ sent, [0-9]+ remaining' "$work/$n.out" | head -1 || true)
    if [ -n "$line" ]; then
      done_at=$elapsed
      sent=$(grep -oE '[0-9]+ sent' <<<"$line" | grep -oE '[0-9]+')
      rate=$(awk -v s="$sent" -v t="$done_at" 'BEGIN { printf "%.1f", s / t }')
      [ "$connected" != "-" ] && break
    fi
    if awk -v e="$elapsed" -v l="$limit" 'BEGIN { exit !(e > l) }'; then
      asked=$(grep -oE '^asked [0-9]+' "$work/cloud-$n.out" | tail -1 | grep -oE '[0-9]+' || echo 0)
      [ -z "$line" ] && line="not ended within ${limit} s: ${asked:-0} asked" && rate=$(awk -v s="${asked:-0}" -v t="$limit" 'BEGIN { printf "%.1f", s / t }')
      break
    fi
    sleep 0.05
  done
  printf '%-10s | %12s | %14s | %9s | %s\n' "$n" "$connected" "$done_at" "$rate" "$line"
  kill "$pid" 2>/dev/null || true
done

echo
echo "one queued line of ${line_mib} MiB flushed to a cloud that confirms at once:"
printf '%-10s | %14s | %14s | %9s\n' build "empty (VmHWM)" "line (VmHWM)" "flush (s)"
printf '%s\n' "-----------+----------------+----------------+----------"
for n in "${names[@]}"; do
  start_cloud bench-endpoint "idle-cloud-$n"
  LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" start_vorlent "idle-$n" serve --endpoint-id bench-endpoint
  idle_pid=$vorlent_pid
  port_of "$work/idle-$n.out" 'listening on port [0-9]+' >/dev/null
  sleep 1
  idle=$(peak_kb "$idle_pid")
  kill "$idle_pid" 2>/dev/null || true

  make_queue "big-$n" 1 $((line_mib << 20))
  start_cloud bench-endpoint "big-cloud-$n"
  t0=$(now)
  LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" start_vorlent "big-$n" serve --endpoint-id bench-endpoint
  big_pid=$vorlent_pid
  took="-"
  for _ in $(seq 1200); do
    if grep -qE 'startup offline flush: 1 sent' "$work/big-$n.out"; then took=$(since "$t0"); break; fi
    sleep 0.05
  done
  peak=$(peak_kb "$big_pid")
  printf '%-10s | %11s MB | %11s MB | %9s\n' "$n" "$((idle / 1024))" "$((peak / 1024))" "$took"
  kill "$big_pid" 2>/dev/null || true
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
