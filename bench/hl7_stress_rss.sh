#!/usr/bin/env bash
# A stress round of large HL7 messages against a single-endpoint process (`serve
# --endpoint-id`) and the test cloud program, which confirms each message after
# CONFIRM_MS plus a random 0..SPREAD_MS milliseconds (defaults 0 and 35000): SENDERS
# analyzers (default 26..31, chosen by SEED) each send one message of 1..64 MiB at once
# (ORU results or a base64 document), some at a slow pace (1..5 MB/s), some leaving
# without waiting for the answer once the message is sent whole, some leaving halfway.
# Prints the answers (MSA-1 codes), whether every whole message not answered "AE" reached
# the cloud (at least once) and no cut one did, what is left queued, and the process's peak RSS (VmHWM).
#
#   bench/hl7_stress_rss.sh [build-dir]
#
# VORLENT=<executable> measures another build of vorlent; WAIT=<s> bounds the wait for
# the queue to empty (default 900).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
targets=bench_cloud_server
[ -n "${VORLENT:-}" ] || targets="vorlent $targets"
cmake --build "$build" --target $targets >/dev/null

. "$here/bench/bench_env.sh"
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

start_cloud bench-endpoint cloud --confirm-delay-ms "${CONFIRM_MS:-0}" --confirm-spread-ms "${SPREAD_MS:-35000}" \
  --print-requests
LICENSE_KEY=bench-key ANYCABLE_WEBSOCKET_URL="$cloud_url" start_vorlent stress serve --endpoint-id bench-endpoint
pid=$vorlent_pid
port=$(port_of "$work/stress.out" 'listening on port [0-9]+')
sleep 0.5
idle=$(rss_kb "$pid")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); idle RSS $((idle / 1024)) MiB"
python3 - "$port" "${SEED:-1}" "${SENDERS:-0}" >"$work/senders.txt" <<'PY'
import base64, os, random, socket, sys, threading, time
port, seed, senders = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
n = senders or rnd.randint(26, 31)
def message(i, size, kind):
    head = (b"MSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20240101120000||ORU^R01|STRESS%03d|P|2.5.1\r" % i) + \
           b"PID|1||123456^^^HOSP^MR||DOE^JANE||19800101|F\rOBR|1|ORD1|FIL1|CBC^Complete blood count^L\r"
    left = size - len(head)
    if kind == "pdf":
        body = b"OBX|1|ED|PDF^Report^L||^AP^PDF^Base64^" + base64.b64encode(os.urandom(left * 3 // 4 - 64)) + \
               b"||||||F\r"
    else:
        line = b"OBX|%d|NM|718-7^Hemoglobin^LN||13.5|g/dL|12.0-16.0|N|||F|||20240101120000\r"
        parts, k, total = [], 1, 0
        while total < left - 100:
            l = line % k; parts.append(l); total += len(l); k += 1
        body = b"".join(parts)
    return b"\x0b" + head + body + b"\x1c\r"
plans = []
for i in range(n):
    size = rnd.randint(1, 64) << 20
    size = min(size, (64 << 20) - 4096)
    r = rnd.random()
    how = "fast" if r < 0.6 else "slow" if r < 0.82 else "leave" if r < 0.91 else "cut"
    plans.append((i, size, rnd.choice(["oru", "pdf"]), how, rnd.uniform(1e6, 5e6)))
results = {}
def run(i, size, kind, how, rate):
    block = message(i, size, kind)
    if how == "cut":
        block = block[: len(block) // 2]
    s = socket.create_connection(("127.0.0.1", port))
    try:
        if how == "slow":
            piece, t0 = 256 << 10, time.time()
            for at in range(0, len(block), piece):
                s.sendall(block[at : at + piece])
                ahead = (at + piece) / rate - (time.time() - t0)
                if ahead > 0: time.sleep(ahead)
        else:
            s.sendall(block)
        if how in ("leave", "cut"):
            results[i] = how
            return
        s.settimeout(900)
        reply = b""
        while b"\x1c\r" not in reply:
            chunk = s.recv(65536)
            if not chunk: break
            reply += chunk
        msa = [l for l in reply.split(b"\r") if l.startswith(b"MSA")]
        results[i] = msa[0].split(b"|")[1].decode() if msa else "none"
    except OSError as e:
        results[i] = "error"
    finally:
        s.close()
threads = [threading.Thread(target=run, args=p) for p in plans]
t = time.time()
for th in threads: th.start()
for th in threads: th.join()
for i, size, kind, how, rate in plans:
    print("STRESS%03d %d %s %s %s" % (i, size, kind, how, results.get(i)))
print("elapsed %.1f" % (time.time() - t))
PY
answered=$(awk '$5=="AA"||$5=="AE"||$5=="none"||$5=="error" {print $5}' "$work/senders.txt" | sort | uniq -c | tr -s ' ' | tr '\n' ' ')
echo "senders: $(grep -c '^STRESS' "$work/senders.txt"); answers: $answered; $(grep '^elapsed' "$work/senders.txt") s"
echo "kinds: $(awk '/^STRESS/ {print $4}' "$work/senders.txt" | sort | uniq -c | tr -s ' ' | tr '\n' ' ')"
queued_lines() { cat "$work/stress"/data/*/queue/*.jsonl 2>/dev/null | grep -c . || true; }
started=$(date +%s)
# Whole messages the process did not refuse ("AE": the analyzer sends those again).
whole=$(awk '/^STRESS/ && $4!="cut" && $5!="AE" {print $1}' "$work/senders.txt" | sort)
missing() { comm -23 <(echo "$whole") <(awk '/^create_message/ {print $3}' "$work/cloud.out" | sort -u) | grep -c . || true; }
while [ $(($(date +%s) - started)) -lt "${WAIT:-900}" ]; do
  [ "$(queued_lines)" = 0 ] && [ "$(missing)" = 0 ] && break
  sleep 1
done
cut_forwarded=$(comm -12 <(awk '/^STRESS/ && $4=="cut" {print $1}' "$work/senders.txt" | sort) \
  <(awk '/^create_message/ {print $3}' "$work/cloud.out" | sort -u) | grep -c . || true)
echo "whole messages not in the cloud: $(missing); cut messages in the cloud: $cut_forwarded;" \
  "queued: $(queued_lines) (+$(($(date +%s) - started)) s)"
echo "peak RSS (VmHWM): $(($(peak_kb "$pid") / 1024)) MiB"
grep -c 'no memory was free to receive' "$work/stress.out" "$work/stress.err" 2>/dev/null | sed 's/^/refused for want of receive room: /' || true
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
