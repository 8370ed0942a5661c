#!/usr/bin/env bash
# Process-level benchmark of the ASTM cloud path: `vorlent serve --endpoint-id` (ASTM) against
# the C++ test cloud, answering create_message at once or after DELAYS ms (default "0 50").
# Each analyzer sends transmissions in a loop (ENQ, one frame of about 2 KB holding H, P, O,
# R... and L records, EOT), waiting for each ACK. Prints, per case, messages/s and the p50 and
# p99 of the time from the last byte of the frame holding the L record to its ACK (what an
# analyzer waits before it may go on), and the page faults and CPU time (user and system, in
# microseconds) of vorlent per message: the CPU time does not depend on how fast the analyzers
# (a Python program) can go.
#
#   bench/astm_cloud.sh [build-dir] [seconds per case] [before-binary...]   (default: build, 3)
#
# With before-binaries each case runs against each of them too, right after this build's run,
# each with a test cloud of its own. ANALYZERS="1 8" (default) sets the cases' analyzer counts;
# REPS=<n> repeats every case. The analyzers are a Python program: beyond a few thousand
# messages a second it may be what limits the rate.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
secs=${2:-3}
befores=("${@:3}")
reps=${REPS:-1}
cmake --build "$build" --target vorlent bench_cloud_server -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"

builds_measured "${befores[@]}"
faults() { awk '{ print $10 + $12 }' "/proc/$1/stat"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_s=$(getconf CLK_TCK)

cat >"$work/analyzers.py" <<'PY'
import socket, sys, threading, time
port, count, secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
records = ["H|\\^&|||BENCH^1.0|||||||P|1", "P|1||PID-0001||DOE^JANE||19700101|F"]
records += ["O|1|SPEC-%d||^^^PANEL|R" % 1]
records += ["R|%d|^^^TEST%02d|%d.%d|mmol/L|3.5-5.5|N||F||||20240101120000" % (i + 1, i, i, i) for i in range(24)]
records += ["L|1|N"]
text = "\r".join(records) + "\r"
def frame(n, t):
    b = (str(n % 8) + t + "\x03").encode("latin-1")
    return b"\x02" + b + ("%02X" % (sum(b) % 256)).encode() + b"\r\n"
f = frame(1, text)
lat = []
lock = threading.Lock()
deadline = time.monotonic() + secs
def run():
    mine = []
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(60)
    try:
        while time.monotonic() < deadline:
            s.sendall(b"\x05")
            if s.recv(1) != b"\x06": break
            t0 = time.monotonic()
            s.sendall(f)
            if s.recv(1) != b"\x06": break
            mine.append(time.monotonic() - t0)
            s.sendall(b"\x04")
    finally:
        s.close()
    with lock: lat.extend(mine)
start = time.monotonic()
threads = [threading.Thread(target=run) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join()
took = time.monotonic() - start
lat.sort()
def q(p): return lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else float("nan")
print("n=%d rate=%.0f p50=%.2f p99=%.2f" % (len(lat), len(lat) / took, q(0.5), q(0.99)))
PY

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-30s | %9s | %9s | %9s | %10s | %10s\n' "case" "msgs/s" "p50 ms" "p99 ms" "faults/msg" "cpu us/msg"
printf '%s\n' "-------------------------------+-----------+-----------+-----------+------------+-----------"
for delay in ${DELAYS:-0 50}; do
  declare -A vpid=() port=()
  for n in "${names[@]}"; do
    endpoint_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    start_cloud bench-endpoint "cloud-$n-$delay" --format astm --confirm-delay-ms "$delay" --port "$endpoint_port"
    LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" VORLENT="${exe[$n]}" \
      start_vorlent "$n-$delay" serve --endpoint-id bench-endpoint
    vpid[$n]=$vorlent_pid
    port[$n]=$endpoint_port
    wait_for_port "$endpoint_port"
  done
  for c in ${ANALYZERS:-1 8}; do
    for _ in $(seq "$reps"); do
      for n in "${names[@]}"; do
        label="cloud ${delay} ms, $c analyzer(s)"; [ "$n" != vorlent ] && label="$label ($n)"
        f0=$(faults "${vpid[$n]}")
        c0=$(cpu_ticks "${vpid[$n]}")
        v=$(python3 "$work/analyzers.py" "${port[$n]}" "$c" "$secs")
        f1=$(faults "${vpid[$n]}")
        c1=$(cpu_ticks "${vpid[$n]}")
        count=$(field n "$v")
        printf '%-30s | %9s | %9s | %9s | %10s | %10s\n' "$label" "$(field rate "$v")" "$(field p50 "$v")" \
          "$(field p99 "$v")" "$(awk -v a="$f0" -v b="$f1" -v n="$count" 'BEGIN { printf "%.1f", (n > 0 ? (b - a) / n : 0) }')" \
          "$(awk -v a="$c0" -v b="$c1" -v n="$count" -v t="$ticks_per_s" 'BEGIN { printf "%.0f", (n > 0 ? (b - a) * 1e6 / t / n : 0) }')"
      done
    done
  done
  for n in "${names[@]}"; do kill "${vpid[$n]}" 2>/dev/null || true; done
done
