#!/usr/bin/env bash
# Memory and stop of `vorlent serve --endpoint-id` (ASTM) holding many large acknowledged
# messages while the cloud never answers create_message: `N` analyzers at once each send one
# message of about `MiB` MiB (ENQ, one frame, EOT; every step acknowledged), then the process
# gets SIGTERM. Prints, for each build: RSS once every message is in hand and the process has
# idled long enough to give back what it freed (SETTLE_S, default 12 s), the peak (VmHWM),
# how many messages were in the queue before the stop, how long the stop took and how many
# messages the queue holds after it (all N when none was lost).
#
#   bench/astm_stop_rss.sh [build-dir] [N] [MiB] [before-binary...]   (default: build, 100, 3.5)
#
# MS_PER_MIB=<ms> slows the queue's writes to that pace (test setting of the build measured;
# an older build ignores it). ROUNDS=<n> repeats (builds interleaved).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-100}
mib=${3:-3.5}
befores=("${@:4}")
cmake --build "$build" --target vorlent bench_cloud_server -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
names=(vorlent)
declare -A exe=([vorlent]="$build/src/vorlent")
for i in "${!befores[@]}"; do names+=("before$((i + 1))"); exe[before$((i + 1))]=${befores[$i]}; done

echo "messages: $count x $mib MiB; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s | %11s | %11s | %11s | %8s | %8s\n' build "RSS in hand" "peak RSS" "queued then" "stop s" "kept"
printf '%s\n' "-----------+-------------+-------------+-------------+----------+---------"
for round in $(seq "${ROUNDS:-1}"); do
  for n in "${names[@]}"; do
    name="$n-$round"
    start_cloud bench-endpoint "cloud-$name" --format astm --silent
    if [ -n "${MS_PER_MIB:-}" ]; then export VORLENT_QUEUE_MS_PER_MIB=$MS_PER_MIB; fi
    LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" \
      start_vorlent "$name" serve --endpoint-id bench-endpoint
    pid=$vorlent_pid
    port=$(port_of "$work/$name.out" 'listening on port [0-9]+')
    queue="$work/$name/data/vorlent-app/queue/bench-endpoint.jsonl"
    python3 - "$port" "$count" "$mib" <<'PY'
import socket, sys, threading
port, count, mib = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
body = "x" * int(mib * (1 << 20))
socks = []
def frame(n, text):
    b = (str(n % 8) + text + "\x03").encode("latin-1")
    return b"\x02" + b + ("%02X" % (sum(b) % 256)).encode() + b"\r\n"
def send(i):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(600)
    s.sendall(b"\x05"); assert s.recv(1) == b"\x06"
    s.sendall(frame(1, "H|\\^&|||ANALYZER\rP|1|PID-%d\rC|1|%s\rL|1|N\r" % (i, body)))
    assert s.recv(1) == b"\x06"
    s.sendall(b"\x04")
    socks.append(s)
threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
PY
    # In hand: the memory and the queue have stopped changing.
    prev=""
    for _ in $(seq 600); do
      sleep 0.5
      cur="$(($(rss_kb "$pid") / 1024)) $( [ -f "$queue" ] && grep -c . "$queue" || echo 0)"
      [ "$cur" = "$prev" ] && break
      prev=$cur
    done
    # Past the idle trim (5 s intervals): what the messages in hand really hold.
    sleep "${SETTLE_S:-12}"
    in_hand=$(rss_kb "$pid")
    peak=$(peak_kb "$pid")
    queued_then=$( [ -f "$queue" ] && grep -c . "$queue" || echo 0)
    t0=$(date +%s.%N)
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    stop=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    kept=$( [ -f "$queue" ] && grep -c '"request_id"' "$queue" || echo 0)
    printf '%-10s | %8.0f MB | %8.0f MB | %11s | %8s | %4s/%s\n' "$n" "$(awk -v k="$in_hand" 'BEGIN{print k/1024}')" \
      "$(awk -v k="$peak" 'BEGIN{print k/1024}')" "$queued_then" "$stop" "$kept" "$count"
    rm -rf "${work:?}/$name"
  done
done
