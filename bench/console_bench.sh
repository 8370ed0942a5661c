#!/usr/bin/env bash
# A console that does not keep up: `vorlent serve --local` (hl7) under 32 analyzers x 2,000
# messages (kept-open connections, 2 KB ORU^R01) while its standard output goes to
#   slow:  a reader that sleeps SLEEP seconds, then reads 64 KiB every 50 ms, or
#   stuck: a pipe nobody reads.
# Prints per case: the peak RSS, the messages whose ACK line each destination kept (console,
# daily file), the lines each destination was told it lost ("log output fell behind"), and
# how long the process took to end after SIGTERM once the load was done (it is killed after
# 30 s). With BEFORE set to another vorlent executable, that build runs each case right
# before this one. The load average is printed with each case.
#
# VORLENT=<executable> measures that build in place of the build folder's.
#
#   [BEFORE=old/vorlent] [SLEEP=25] bench/console_bench.sh [build-dir] [messages per analyzer]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
per=${2:-2000}
sleep_s=${SLEEP:-25}
[ -x "$build/bench/mllp_load" ] || cmake --build "$build" --target vorlent mllp_load -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"

# The console reader: `slow` waits, then reads 64 KiB every 50 ms into its file; `stuck`
# holds the pipe open and never reads.
cat >"$work/reader.py" <<'EOF'
import os, sys, time
mode, pause, path = sys.argv[1], float(sys.argv[2]), sys.argv[3]
if mode == "stuck":
    time.sleep(1e9)
time.sleep(pause)
with open(path, "wb") as out:
    while True:
        b = os.read(0, 65536)
        if not b:
            break
        out.write(b)
        time.sleep(0.05)
EOF

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
acks() { grep -c 'MSA|AA|' "$@" 2>/dev/null || true; }
lost() { grep -oE 'fell behind: [0-9]+' "$@" 2>/dev/null | awk '{ n += $3 } END { print n + 0 }'; }

printf '%-7s %-6s | %8s | %17s | %17s | %13s | %5s\n' build console "peak RSS" "ACKs kept: console" "daily file" "lost: console/file" "exit"
printf '%s\n' "---------------+----------+-------------------+-------------------+---------------+------"
run_case() {  # label exe mode
  local name="$1-$3" exe=$2 mode=$3
  mkdir -p "$work/$name"
  mkfifo "$work/$name.fifo"
  python3 "$work/reader.py" "$mode" "$sleep_s" "$work/$name.console" <"$work/$name.fifo" &
  local reader=$!
  pids+=($reader)
  HOME="$work/$name" XDG_CONFIG_HOME="$work/$name/config" XDG_DATA_HOME="$work/$name/data" NO_COLOR=1 \
    "$exe" serve --local --port 0 --format hl7 >"$work/$name.fifo" 2>"$work/$name.err" &
  local pid=$!
  pids+=($pid)
  local logs="$work/$name/data/vorlent-app/logs"
  local port=""
  for _ in $(seq 100); do
    port=$(cat "$logs"/local-0.* 2>/dev/null | grep -oE 'Listening on port [0-9]+' | grep -oE '[0-9]+' | head -1 || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "no port for $name"; cat "$work/$name.err"; exit 1; }
  local load_avg
  load_avg=$(cut -d' ' -f1 /proc/loadavg)
  "$build/bench/mllp_load" --port "$port" -c 32 --keep-open --count $((32 * per)) >"$work/$name.load" 2>&1
  local peak
  peak=$(peak_kb "$pid")
  # The slow reader starts only after its pause: the stop comes once it has read for a while.
  [ "$mode" = slow ] && sleep "$sleep_s" && sleep 5
  local t0 t1 ended="killed"
  t0=$(date +%s.%N)
  kill -TERM "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || { ended=ok; break; }; sleep 0.1; done
  [ "$ended" = ok ] || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  t1=$(date +%s.%N)
  kill "$reader" 2>/dev/null || true
  wait "$reader" 2>/dev/null || true
  local exit_s
  exit_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1fs", b - a }')
  [ "$ended" = ok ] || exit_s="killed after 30s"
  printf '%-7s %-6s | %5s MB | %17s | %17s | %13s | %s (load %s)\n' "$1" "$mode" "$(mb "$peak")" \
    "$(acks "$work/$name.console")" "$(acks "$logs"/local-0.*)" \
    "$(lost "$work/$name.console")/$(lost "$logs"/local-0.*)" "$exit_s" "$load_avg"
  errs=$(field errors "$(cat "$work/$name.load")"); [ "${errs:-0}" != 0 ] && echo "  load errors: $errs" || true
}

for mode in slow stuck; do
  [ -n "${BEFORE:-}" ] && run_case before "$BEFORE" "$mode"
  run_case after "${VORLENT:-$build/src/vorlent}" "$mode"
done
echo "messages sent per case: $((32 * per))"
