#!/usr/bin/env bash
# A flush killed with -9 and taken up by the next process: `vorlent serve --endpoint-id` starts
# with QUEUED (default 3000) messages of about 2 KB in its queue, against the test cloud
# program, which confirms each create_message CONFIRM_MS (default 1000) milliseconds after it
# came. KILLS (default 3) times the process is killed with -9 KILL_AFTER (default 3) seconds
# after it started, and a line cut short (CUT bytes, default 300, without its line feed, what a
# process killed while it appended leaves) is appended to the queue file; then a last process
# runs until its start-up flush has ended. For this build and each before-binary it prints
# how many requests the cloud was asked for, how many distinct messages it got, the messages
# it never got, the lines set aside as unreadable and what stayed in the queue.
#
#   bench/queue_takeup.sh [build-dir] [before-binary...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
befores=("${@:2}")
queued=${QUEUED:-3000}
confirm_ms=${CONFIRM_MS:-1000}
kills=${KILLS:-3}
kill_after=${KILL_AFTER:-3}
cut=${CUT:-300}
limit=${LIMIT:-150}
cmake --build "$build" --target vorlent bench_cloud_server -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"

builds_measured "${befores[@]}"

echo "queued: $queued messages; cloud confirms after ${confirm_ms} ms; $kills kill(s) -9 ${kill_after} s in, each" \
  "followed by a cut line of $cut bytes; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s | %9s | %9s | %7s | %10s | %6s\n' build requests distinct missing unreadable queue
printf '%s\n' "-----------+-----------+-----------+---------+------------+-------"
for n in "${names[@]}"; do
  make_queue "$n" "$queued" 2048
  queue_file="$work/$n/data/vorlent-app/queue/bench-endpoint.jsonl"
  start_cloud bench-endpoint "cloud-$n" --confirm-delay-ms "$confirm_ms" --print-requests
  for _ in $(seq "$kills"); do
    LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" start_vorlent "$n" serve --endpoint-id bench-endpoint
    sleep "$kill_after"
    kill -9 "$vorlent_pid" 2>/dev/null || true
    wait "$vorlent_pid" 2>/dev/null || true
    printf '{"endpoint_id":"bench-endpoint","data":"%s' "$(head -c "$cut" /dev/zero | tr '\0' 'c')" >>"$queue_file"
  done
  LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" start_vorlent "$n" serve --endpoint-id bench-endpoint
  for _ in $(seq $((limit * 20))); do
    grep -qE 'startup offline flush: [0-9]+ sent' "$work/$n.out" && break
    sleep 0.05
  done
  kill "$vorlent_pid" 2>/dev/null || true
  wait "$vorlent_pid" 2>/dev/null || true
  requests=$(grep -c '^create_message ' "$work/cloud-$n.out" || true)
  distinct=$(grep '^create_message ' "$work/cloud-$n.out" | awk '{print $2}' | sort -u | wc -l)
  missing=$(comm -23 <(seq -f 'q-%06g' 0 $((queued - 1)) | sort) \
    <(grep '^create_message ' "$work/cloud-$n.out" | awk '{print $2}' | sort -u) | wc -l)
  unreadable=$( (cat "$queue_file.unreadable" 2>/dev/null || true) | wc -l)
  left=$( (cat "$queue_file" 2>/dev/null || true) | wc -l)
  printf '%-10s | %9s | %9s | %7s | %10s | %6s\n' "$n" "$requests" "$distinct" "$missing" "$unreadable" "$left"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
