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
# STOP=spilling signals while messages beyond the budget are still being written to the queue:
# once it holds SPILLED of them (default a quarter of N) while analyzers still wait for the ACK
# of their last frame, or 1 s after the last analyzer had its answer, whichever comes first
# (instead of once every message is in hand and the memory settled). SUPERVISED=1 runs the endpoint under a
# supervisor (`serve --connector-id`, SIGKILL 10 s after its SIGTERM) and signals that.
# KILL=1 sends SIGKILL instead (to the endpoint process, and first to its supervisor when
# SUPERVISED=1, so that nothing starts it again): "kept" then counts what the queue holds after
# the kill, which a restart sends (the silent cloud confirmed none), and "lost" the
# acknowledged messages it does not hold.
# Columns: acked (messages whose last frame had its ACK), kept (in the queue after the stop),
# lost (acknowledged, not kept), torn (a last queue line cut short), exit (the status of the
# process signalled).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-100}
mib=${3:-3.5}
befores=("${@:4}")
cmake --build "$build" --target vorlent bench_cloud_server -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
builds_measured "${befores[@]}"

echo "messages: $count x $mib MiB; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s | %11s | %11s | %11s | %8s | %8s | %5s | %4s | %4s | %4s\n' build "RSS in hand" "peak RSS" "queued then" \
  "stop s" "kept" acked lost torn exit
printf '%s\n' "-----------+-------------+-------------+-------------+----------+----------+-------+------+------+-----"
for round in $(seq "${ROUNDS:-1}"); do
  for n in "${names[@]}"; do
    name="$n-$round"
    endpoint_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    start_cloud bench-endpoint "cloud-$name" --format astm --silent --port "$endpoint_port"
    if [ -n "${MS_PER_MIB:-}" ]; then export VORLENT_QUEUE_MS_PER_MIB=$MS_PER_MIB; fi
    if [ -n "${SUPERVISED:-}" ]; then
      LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" \
        start_vorlent "$name" serve --connector-id bench-connector
    else
      LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" \
        start_vorlent "$name" serve --endpoint-id bench-endpoint
    fi
    pid=$vorlent_pid
    port=$endpoint_port
    wait_for_port "$port"
    # The process whose memory is read: the endpoint's (the supervisor's child when supervised).
    mem_pid=$pid
    if [ -n "${SUPERVISED:-}" ]; then mem_pid=$(pgrep -P "$pid" | head -1); fi
    queue="$work/$name/data/vorlent-app/queue/bench-endpoint.jsonl"
    acked_file="$work/$name.acked"
    python3 - "$port" "$count" "$mib" "$acked_file" <<'PY' &
import socket, sys, threading
port, count, mib, out = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
body = "x" * int(mib * (1 << 20))
socks = []
acked = []
lock = threading.Lock()
def frame(n, text):
    b = (str(n % 8) + text + "\x03").encode("latin-1")
    return b"\x02" + b + ("%02X" % (sum(b) % 256)).encode() + b"\r\n"
def send(i):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(600)
        s.sendall(b"\x05")
        if s.recv(1) != b"\x06": return
        s.sendall(frame(1, "H|\\^&|||ANALYZER\rP|1|PID-%d\rC|1|%s\rL|1|N\r" % (i, body)))
        if s.recv(1) != b"\x06": return
        with lock: acked.append(i)
        s.sendall(b"\x04")
        socks.append(s)
    except OSError:
        pass
threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
with open(out, "w") as f:
    f.write("".join("PID-%d\n" % i for i in sorted(acked)))
PY
    analyzers=$!
    if [ "${STOP:-}" = spilling ]; then
      # Messages are being written to the queue and analyzers still wait for their last ACK.
      spilled=${SPILLED:-$((count / 4))}
      for _ in $(seq 60000); do
        [ -f "$queue" ] && [ "$(grep -c . "$queue" || true)" -ge "$spilled" ] && break
        kill -0 "$analyzers" 2>/dev/null || { sleep 1; break; }
        sleep 0.01
      done
      spilling=$(kill -0 "$analyzers" 2>/dev/null && echo yes || echo no)
    else
      wait "$analyzers" || true
      # In hand: the memory and the queue have stopped changing.
      prev=""
      for _ in $(seq 600); do
        sleep 0.5
        cur="$(($(rss_kb "$mem_pid") / 1024)) $( [ -f "$queue" ] && grep -c . "$queue" || echo 0)"
        [ "$cur" = "$prev" ] && break
        prev=$cur
      done
      # Past the idle trim (5 s intervals): what the messages in hand really hold.
      sleep "${SETTLE_S:-12}"
    fi
    in_hand=$(rss_kb "$mem_pid")
    peak=$(peak_kb "$mem_pid")
    queued_then=$( [ -f "$queue" ] && grep -c . "$queue" || echo 0)
    t0=$(date +%s.%N)
    status=0
    if [ -n "${KILL:-}" ]; then
      [ "$mem_pid" != "$pid" ] && kill -KILL "$pid"
      kill -KILL "$mem_pid"
      wait "$pid" 2>/dev/null || status=$?
    else
      kill -TERM "$pid"
      wait "$pid" 2>/dev/null || status=$?
    fi
    stop=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    wait "$analyzers" 2>/dev/null || true
    kept=$( [ -f "$queue" ] && grep -c '"request_id"' "$queue" || echo 0)
    torn=0
    if [ -s "$queue" ] && [ "$(tail -c1 "$queue" | od -An -c | tr -d ' ')" != '\n' ]; then torn=1; fi
    acked=$(grep -c . "$acked_file" 2>/dev/null || echo 0)
    lost=0
    if [ -f "$acked_file" ]; then
      lost=$(grep -oE 'PID-[0-9]+' "$queue" 2>/dev/null | sort -u | comm -23 <(sort -u "$acked_file") - | grep -c . || true)
    fi
    [ "${STOP:-}" = spilling ] && [ "$spilling" = no ] && echo "($n: every analyzer was answered before the stop)"
    printf '%-10s | %8.0f MB | %8.0f MB | %11s | %8s | %4s/%s | %5s | %4s | %4s | %4s\n' "$n" \
      "$(awk -v k="$in_hand" 'BEGIN{print k/1024}')" "$(awk -v k="$peak" 'BEGIN{print k/1024}')" "$queued_then" \
      "$stop" "$kept" "$count" "$acked" "$lost" "$torn" "$status"
    rm -rf "${work:?}/$name"
  done
done
