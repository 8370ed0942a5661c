#!/usr/bin/env bash
# Peak memory of `vorlent serve --local` (hl7, MLLP) receiving one large message: for
# each kind of message a fresh process gets one block of about `MiB` MiB (default 63,
# under the 64 MiB message limit), answers it, and its peak RSS (VmHWM) is printed
# with the answer's MSA-1 code and the time to the answer.
#
#   bench/hl7_big_rss.sh [build-dir] [MiB]
#
# AT_ONCE=<n> sends the message on n connections at once (MSA-1 codes are then counted,
# e.g. 4xAA, and the time is that of the last answer); KINDS="oru pdf" measures only those.
# Kinds: `pdf` (one OBX whose value is a base64 PDF), `oru` (many real OBX results),
# `fields` ("a|a|a|..."), `reps` ("~~~~..."), `lines` ("a<CR>a<CR>...").
# VORLENT=<executable> measures another build of vorlent.
# MODE=cloud measures a single-endpoint process (`serve --endpoint-id`) against the
# test cloud program instead, which confirms each message after CONFIRM_MS
# milliseconds (default 0). It then also waits (CONFIRM_WAIT seconds at most, default 600)
# until the endpoint's offline queue is empty, and prints how many distinct messages the
# cloud received ("cloud": n/AT_ONCE), how many lines are still queued and when the queue
# emptied: a message answered "AA" is confirmed once it left the queue.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
mib=${2:-63}
mode=${MODE:-local}
targets=vorlent
[ "$mode" = cloud ] && targets="$targets bench_cloud_server"
if [ -n "${VORLENT:-}" ]; then targets=${targets#vorlent}; fi
[ -z "${targets// /}" ] || cmake --build "$build" --target $targets >/dev/null

. "$here/bench/bench_env.sh"
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

at_once=${AT_ONCE:-1}
echo "mode: $mode; messages at once: $at_once; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$mode" = cloud ]; then
  printf '%-8s | %10s | %10s | %4s | %7s | %5s | %6s | %7s\n' kind "idle RSS" "peak RSS" MSA1 seconds cloud queued emptied
  printf '%s\n' "---------+------------+------------+------+---------+-------+--------+--------"
else
  printf '%-8s | %10s | %10s | %4s | %7s\n' kind "idle RSS" "peak RSS" MSA1 seconds
  printf '%s\n' "---------+------------+------------+------+--------"
fi
for kind in ${KINDS:-pdf oru fields reps lines}; do
  if [ "$mode" = cloud ]; then
    start_cloud bench-endpoint "cloud-$kind" --confirm-delay-ms "${CONFIRM_MS:-0}" --print-requests
    LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" start_vorlent "$kind" serve --endpoint-id bench-endpoint
    pid=$vorlent_pid
    port=$(port_of "$work/$kind.out" 'listening on port [0-9]+')
  else
    start_vorlent "$kind" serve --local --port 0 --format hl7
    pid=$vorlent_pid
    port=$(port_of "$work/$kind.out" 'Listening on port [0-9]+')
  fi
  sleep 0.5
  idle=$(rss_kb "$pid")
  answer=$(python3 - "$port" "$kind" "$mib" "$at_once" <<'PY'
import base64, collections, os, socket, sys, threading, time
port, kind, mib, at_once = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
size = mib << 20
head = b"MSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20240101120000||ORU^R01|MSG00001|P|2.5.1\r" \
       b"PID|1||123456^^^HOSP^MR||DOE^JANE||19800101|F\rOBR|1|ORD1|FIL1|CBC^Complete blood count^L\r"
left = size - len(head)
if kind == "pdf":
    raw = os.urandom(left * 3 // 4 - 64)
    body = b"OBX|1|ED|PDF^Report^L||^AP^PDF^Base64^" + base64.b64encode(raw) + b"||||||F\r"
elif kind == "oru":
    line = b"OBX|%d|NM|718-7^Hemoglobin^LN||13.5|g/dL|12.0-16.0|N|||F|||20240101120000\r"
    parts, n, total = [], 1, 0
    while total < left - 100:
        l = line % n; parts.append(l); total += len(l); n += 1
    body = b"".join(parts)
elif kind == "fields":
    body = b"OBX|" + b"a|" * (left // 2 - 4) + b"\r"
elif kind == "reps":
    body = b"OBX|" + b"~" * (left - 8) + b"\r"
else:
    body = b"a\r" * (left // 2)
block = b"\x0b" + head + body + b"\x1c\r"
t = time.time()
codes = []
def exchange():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(block)
    s.settimeout(600)
    reply = b""
    while b"\x1c\r" not in reply:
        chunk = s.recv(65536)
        if not chunk: break
        reply += chunk
    msa = [l for l in reply.split(b"\r") if l.startswith(b"MSA")]
    codes.append(msa[0].split(b"|")[1].decode() if msa else "none")
threads = [threading.Thread(target=exchange) for _ in range(at_once)]
for th in threads: th.start()
for th in threads: th.join()
elapsed = time.time() - t
counted = collections.Counter(codes)
code = ",".join(("%dx%s" % (n, c)) if at_once > 1 else c for c, n in sorted(counted.items()))
print(code, "%.2f" % elapsed)
PY
)
  if [ "$mode" = cloud ]; then
    # Queued lines (the file goes, or is left empty, once the flush delivered them).
    queued_lines() { cat "$work/$kind"/data/*/queue/*.jsonl 2>/dev/null | grep -c . || true; }
    started=$(date +%s.%N)
    for _ in $(seq $((${CONFIRM_WAIT:-600} * 10))); do
      [ "$(queued_lines)" = 0 ] && break
      sleep 0.1
    done
    emptied=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}')
    received=$(grep '^create_message ' "$work/cloud-$kind.out" | sort -u | grep -c . || true)
    printf '%-8s | %7.1f MB | %7.1f MB | %4s | %7s | %5s | %6s | %7s\n' "$kind" \
      "$(awk -v k="$idle" 'BEGIN{print k/1024}')" "$(awk -v k="$(peak_kb "$pid")" 'BEGIN{print k/1024}')" ${answer} \
      "$received/$at_once" "$(queued_lines)" "+$emptied"
  else
    sleep 0.5
    printf '%-8s | %7.1f MB | %7.1f MB | %4s | %7s\n' "$kind" "$(awk -v k="$idle" 'BEGIN{print k/1024}')" \
      "$(awk -v k="$(peak_kb "$pid")" 'BEGIN{print k/1024}')" ${answer}
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
