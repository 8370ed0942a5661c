#!/usr/bin/env bash
# Memory of `vorlent serve --endpoint-id` (ASTM, bidirectional, waiting for its answers) while the
# cloud never confirms a message: every message goes to the offline queue once the confirm wait
# is over, and its answer might still come later, so the connection keeps waiting for it until
# the request limit. ANALYZERS analyzers (default 8) send transmissions of results back to back
# for SECONDS (default 240), each on one connection, opening a new one when vorlent closed it.
# Both settings of always_open_connection run at once, each against its own test cloud, for
# this build and each before-binary. Prints every SAMPLE_S seconds (default 20) the RSS (MB) and
# the open descriptors of each process, then the messages acknowledged and the connections the
# analyzers opened.
#
#   bench/astm_late_rss.sh [build-dir] [seconds] [before-binary...]   (default: build, 240)
#
# CONFIRM_WAIT_MS (default 200) is how long a message's last frame waits for the cloud before the
# message is queued; REQUEST_LIMIT_MS (default 120000) the request limit. Both are test settings of
# the build measured.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
secs=${2:-240}
befores=("${@:3}")
sample=${SAMPLE_S:-20}
analyzers=${ANALYZERS:-8}
cmake --build "$build" --target vorlent bench_cloud_server -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"

builds_measured "${befores[@]}"

cat >"$work/analyzers.py" <<'PY'
import socket, sys, threading, time
port, count, secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
text = "H|\\^&|||BENCH^1.0\rP|1||PID-0001\rR|1|^^^GLU|5.4|mmol/L\rL|1|N\r"
b = ("1" + text + "\x03").encode("latin-1")
f = b"\x02" + b + ("%02X" % (sum(b) % 256)).encode() + b"\r\n"
lock = threading.Lock()
totals = {"n": 0, "connections": 0}
deadline = time.monotonic() + secs
def step(s, out):
    s.sendall(out)
    return s.recv(1) == b"\x06"
def run():
    n = conns = 0
    s = None
    while time.monotonic() < deadline:
        try:
            if s is None:
                s = socket.create_connection(("127.0.0.1", port))
                s.settimeout(60)
                conns += 1
            if not step(s, b"\x05") or not step(s, f):
                raise OSError("closed")
            s.sendall(b"\x04")
            n += 1
        except OSError:
            if s is not None: s.close()
            s = None
    if s is not None: s.close()
    with lock:
        totals["n"] += n
        totals["connections"] += conns
threads = [threading.Thread(target=run) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print("n=%d connections=%d" % (totals["n"], totals["connections"]))
PY

fds() { ls "/proc/$1/fd" | wc -l; }
declare -A vpid=() out=()
runs=()
for n in "${names[@]}"; do
  for setting in open close; do
    run="$n-$setting"
    runs+=("$run")
    endpoint_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    extra=(); [ "$setting" = close ] && extra=(--close-after-each)
    start_cloud bench-endpoint "cloud-$run" --format astm --silent --bidirectional "${extra[@]}" --port "$endpoint_port"
    LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" \
      VORLENT_ASTM_CONFIRM_WAIT_MS=${CONFIRM_WAIT_MS:-200} VORLENT_REQUEST_LIMIT_MS=${REQUEST_LIMIT_MS:-120000} \
      start_vorlent "$run" serve --endpoint-id bench-endpoint
    vpid[$run]=$vorlent_pid
    wait_for_port "$endpoint_port"
    python3 "$work/analyzers.py" "$endpoint_port" "$analyzers" "$secs" >"$work/$run.analyzers" &
    pids+=($!)
  done
done

echo "analyzers: $analyzers each; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%6s' "s"; for run in "${runs[@]}"; do printf ' | %-22s' "$run MB/fds"; done; echo
for ((t = 0; t <= secs; t += sample)); do
  printf '%6s' "$t"
  for run in "${runs[@]}"; do
    printf ' | %-22s' "$(awk '{ printf "%.1f", $1 / 1024 }' <<<"$(rss_kb "${vpid[$run]}")")/$(fds "${vpid[$run]}")"
  done
  echo
  [ "$t" -lt "$secs" ] && sleep "$sample"
done
sleep 2
for run in "${runs[@]}"; do
  for _ in $(seq 100); do [ -s "$work/$run.analyzers" ] && break; sleep 0.2; done
  echo "$run: $(cat "$work/$run.analyzers")"
done
