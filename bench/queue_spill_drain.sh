#!/usr/bin/env bash
# The start-up flush of an offline queue beside live messages that spill to a slow disk:
# `vorlent serve --endpoint-id` starts with QUEUED (default 3000) HL7 lines of about LINE_BYTES
# (default 1024) bytes in its queue, against the test cloud program, which confirms each
# create_message after 0 to SPREAD_MS (default 1000) milliseconds; ANALYZERS (default 6) HL7
# analyzers send messages of MSG_MIB (default 2) MiB one after the other (each waits for its
# ACK), at a waiting budget of BUDGET_KIB (default 1024) KiB, so they spill to the queue, whose
# disk is paced at PACE_MS (default 200) ms per MiB (the build's test setting); the process is
# pinned to the CPUS (default 0,1). For this build and each before-binary, RUNS (default 2)
# runs each print the seconds until every queued line was at the cloud (or how many were, when
# not within LIMIT seconds, default 20) and the longest stretch with no queued line arriving.
# With KILLS (default 0) above 0 it then kills the process with -9 KILL_AFTER (default 2)
# seconds after each start, that many times, and lets a last process run until the queue is
# empty (or LIMIT): it prints the requests the cloud was asked for beyond the distinct messages,
# per kill, and how many messages answered "AA" the cloud never got and the queue does not hold
# (none may be).
#
#   bench/queue_spill_drain.sh [build-dir] [before-binary...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
befores=("${@:2}")
queued=${QUEUED:-3000}
line_bytes=${LINE_BYTES:-1024}
spread_ms=${SPREAD_MS:-1000}
analyzers=${ANALYZERS:-6}
msg_mib=${MSG_MIB:-2}
budget_kib=${BUDGET_KIB:-1024}
pace_ms=${PACE_MS:-200}
cpus=${CPUS:-0,1}
runs=${RUNS:-2}
limit=${LIMIT:-20}
kills=${KILLS:-0}
kill_after=${KILL_AFTER:-2}
cmake --build "$build" --target vorlent bench_cloud_server -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"

builds_measured "${befores[@]}"

# The cloud, each line of its output stamped with the time it came (seconds).
start_stamped_cloud() {  # name
  local name=$1
  mkfifo "$work/$name.in"
  "$build/bench/bench_cloud_server" --endpoint-id bench-endpoint --confirm-delay-ms 0 \
    --confirm-spread-ms "$spread_ms" --print-requests <"$work/$name.in" 2>&1 |
    python3 -u -c 'import sys, time
for line in sys.stdin: print(f"{time.time():.3f} {line}", end="", flush=True)' >"$work/$name.out" &
  pids+=($!)
  exec {cloud_fd}>"$work/$name.in"
  for _ in $(seq 100); do grep -q ' cloud ' "$work/$name.out" && break; sleep 0.1; done
  cloud_url=$(awk '$2 == "cloud" {print $3; exit}' "$work/$name.out")
}

# A pinned, paced process of build `n` under the home folder of run `name`.
start_pinned() {  # n name
  printf '#!/bin/sh\nexec taskset -c %s "%s" "$@"\n' "$cpus" "${exe[$1]}" >"$work/pinned-$1"
  chmod +x "$work/pinned-$1"
  VORLENT_QUEUE_MS_PER_MIB=$pace_ms VORLENT_WAITING_BUDGET_KIB=$budget_kib LICENSE_KEY=bench-key \
    ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="$work/pinned-$1" start_vorlent "$2" serve --endpoint-id bench-endpoint
}

# The analyzers: each sends its messages one after the other until `$work/stop` exists, and
# writes the control id of each one answered AA to `$work/acked-<name>`.
start_analyzers() {  # port name
  python3 - "$1" "$analyzers" "$msg_mib" "$work/stop" "$work/acked-$2" "$2" <<'PY' &
import os, socket, sys, threading
port, count, mib, stop, acked, run = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
line = b"OBX|1|NM|718-7^Hemoglobin^LN||13.5|g/dL|12.0-16.0|N|||F\r"
body = line * ((mib << 20) // len(line))
lock = threading.Lock()
def analyzer(a):
    i = 0
    while not os.path.exists(stop):
        i += 1
        mid = f"{run}-A{a}-{i}"
        head = f"MSH|^~\\&|AN{a}|LAB|LIS|HOSP|20260101000000||ORU^R01|{mid}|P|2.5\r".encode()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(b"\x0b" + head + body + b"\x1c\r")
                reply = b""
                while not reply.endswith(b"\x1c\r"):
                    chunk = s.recv(65536)
                    if not chunk: break
                    reply += chunk
        except OSError:
            continue
        if b"MSA|AA" in reply:
            with lock, open(acked, "a") as out: out.write(mid + "\n")
threads = [threading.Thread(target=analyzer, args=(a,)) for a in range(count)]
for t in threads: t.start()
for t in threads: t.join()
PY
  analyzers_pid=$!
  pids+=($analyzers_pid)
}

stop_analyzers() {
  touch "$work/stop"
  wait "$analyzers_pid" 2>/dev/null || true
  rm -f "$work/stop"
}

# Seconds from `t0` until the last of the queued lines came and the longest stretch without one
# (from t0 to the first, between two, from the last to `t_end` when not all came).
drain_figures() {  # cloud-out t0 t_end
  python3 - "$1" "$2" "$3" "$queued" <<'PY'
import sys
path, t0, t_end, queued = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
seen, times = set(), []
for line in open(path):
    w = line.split()
    if len(w) >= 3 and w[1] == "create_message" and w[2].startswith("q-") and w[2] not in seen:
        seen.add(w[2]); times.append(float(w[0]))
points = [t0] + times + ([] if len(seen) == queued else [t_end])
gap = max((b - a for a, b in zip(points, points[1:])), default=0.0)
done = f"{times[-1] - t0:.1f}" if len(seen) == queued else f"not in {t_end - t0:.0f} s: {len(seen)}"
print(f"{done}|{gap:.1f}")
PY
}

echo "queued: $queued lines of ~$line_bytes B; cloud confirms after 0-$spread_ms ms; $analyzers analyzers x $msg_mib MiB;" \
  "budget $budget_kib KiB; disk ${pace_ms} ms/MiB; cpus $cpus; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s | %3s | %22s | %14s | %s\n' build run "all queued at cloud (s)" "longest gap (s)" "AA'd"
printf '%s\n' "-----------+-----+------------------------+----------------+------"
for n in "${names[@]}"; do
  for r in $(seq "$runs"); do
    name="$n-$r"
    make_queue "$name" "$queued" "$line_bytes"
    start_stamped_cloud "cloud-$name"
    t0=$(date +%s.%N)
    start_pinned "$n" "$name"
    port=$(port_of "$work/$name.out" 'listening on port [0-9]+')
    start_analyzers "$port" "$name"
    for _ in $(seq $((limit * 10))); do
      [ "$(grep -c ' create_message q-' "$work/cloud-$name.out" || true)" -ge "$queued" ] &&
        [ "$(awk '$2 == "create_message" && $3 ~ /^q-/ {print $3}' "$work/cloud-$name.out" | sort -u | wc -l)" -ge "$queued" ] && break
      sleep 0.1
    done
    t_end=$(date +%s.%N)
    stop_analyzers
    kill "$vorlent_pid" 2>/dev/null || true
    wait "$vorlent_pid" 2>/dev/null || true
    exec {cloud_fd}>&-
    IFS='|' read -r done_s gap_s < <(drain_figures "$work/cloud-$name.out" "$t0" "$t_end")
    printf '%-10s | %3s | %22s | %14s | %s\n' "$n" "$r" "$done_s" "$gap_s" "$( (cat "$work/acked-$name" 2>/dev/null || true) | wc -l)"
  done
done

[ "$kills" -gt 0 ] || exit 0
echo
echo "kill -9 $kills times, ${kill_after} s after each start, then a last process until the queue is empty"
printf '%-10s | %9s | %9s | %14s | %8s | %12s | %6s\n' build requests distinct "again per kill" "AA'd" "AA'd missing" queue
printf '%s\n' "-----------+-----------+-----------+----------------+----------+--------------+-------"
for n in "${names[@]}"; do
  name="$n-kill"
  make_queue "$name" "$queued" "$line_bytes"
  queue_file="$work/$name/data/vorlent-app/queue/bench-endpoint.jsonl"
  start_stamped_cloud "cloud-$name"
  for k in $(seq "$kills"); do
    start_pinned "$n" "$name"
    port=$(port_of "$work/$name.out" 'listening on port [0-9]+')
    start_analyzers "$port" "$name"
    sleep "$kill_after"
    kill -9 "$vorlent_pid" 2>/dev/null || true
    wait "$vorlent_pid" 2>/dev/null || true
    stop_analyzers
  done
  start_pinned "$n" "$name"
  for _ in $(seq $((limit * 10))); do
    grep -qE 'startup offline flush: [0-9]+ sent' "$work/$name.out" && [ ! -s "$queue_file" ] && break
    sleep 0.1
  done
  kill "$vorlent_pid" 2>/dev/null || true
  wait "$vorlent_pid" 2>/dev/null || true
  exec {cloud_fd}>&-
  requests=$(grep -c ' create_message ' "$work/cloud-$name.out" || true)
  distinct=$(awk '$2 == "create_message" {print $3}' "$work/cloud-$name.out" | sort -u | wc -l)
  acked=$( (sort -u "$work/acked-$name" 2>/dev/null || true) | wc -l)
  # Answered AA, never at the cloud and not in the queue either.
  missing=$(comm -23 <( (sort -u "$work/acked-$name" 2>/dev/null || true)) \
    <(awk '$2 == "create_message" {print $4}' "$work/cloud-$name.out" | sort -u) |
    while read -r id; do grep -qF "|$id|" "$queue_file" 2>/dev/null || echo "$id"; done | wc -l)
  left=$( (cat "$queue_file" 2>/dev/null || true) | wc -l)
  again=$(awk -v r="$requests" -v d="$distinct" -v k="$kills" 'BEGIN { printf "%.0f", (r - d) / k }')
  printf '%-10s | %9s | %9s | %14s | %8s | %12s | %6s\n' "$n" "$requests" "$distinct" "$again" "$acked" "$missing" "$left"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
