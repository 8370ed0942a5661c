#!/usr/bin/env bash
# Process-level benchmark of `vorlent serve --local` (hl7) against the minimal reference
# MLLP server, both started here on 127.0.0.1 in one run: 2 KB ORU^R01 messages,
# 1 and 32 connections, a fresh connection per message and kept-open connections.
# Prints one table: msgs/s and p50/p99 (last byte sent -> last byte of the ACK) of each,
# the ratio vorlent/reference, vorlent's page faults per message (its minor-fault count,
# /proc/<pid>/stat field 10, before and after the case, over the messages of the case and
# its warm-up), and vorlent's RSS (idle and after the load). With BEFORE set
# to an earlier vorlent executable, that build is measured beside this one, each case right
# after this build's. Then, for each build: the system calls per message at one fresh
# connection (strace -c, when strace is installed) and each thread's CPU during the
# 32-connection fresh case, and each build's RSS after repeated loads. The load average is
# printed with each figure.
#
# A ratio means something only when the reference ran at its own limit, not the load
# generator's. So the generator check comes first: fresh connections to the reference
# with ever more generator threads (one per connection), doubling until the rate stops
# rising (less than 5% more); the table's 32-connection rows are then compared with the
# reference's limit found there.
#
#   [BEFORE=old/vorlent] bench/process_bench.sh [build-dir] [seconds per case]     (default: build, 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
secs=${2:-3}
cmake --build "$build" --target vorlent mllp_load mllp_reference -- -l 10 >/dev/null

. "$here/bench/bench_env.sh"

"$build/bench/mllp_reference" >"$work/ref.out" 2>&1 &
pids+=($!)
start_vorlent vorlent serve --local --port 0 --format hl7
vpid=$vorlent_pid
ref_port=$(port_of "$work/ref.out" 'listening on [0-9]+')
v_port=$(port_of "$work/vorlent.out" 'Listening on port [0-9]+')
builds=(vorlent); bpid=(); bport=()
bpid[0]=$vpid; bport[0]=$v_port
if [ -n "${BEFORE:-}" ]; then
  VORLENT=$BEFORE start_vorlent before serve --local --port 0 --format hl7
  builds+=(before); bpid[1]=$vorlent_pid; bport[1]=$(port_of "$work/before.out" 'Listening on port [0-9]+')
fi
rss() { rss_kb "$vpid"; }
load() { cut -d' ' -f1 /proc/loadavg; }
sleep 0.5
idle_rss=$(rss)
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "generator check (reference, fresh connections, one generator thread each):"
best=0; best_c=0; prev=0; stopped=0
for c in 8 16 32 64 128 256; do
  r=$("$build/bench/mllp_load" --port "$ref_port" -c "$c" --duration "$secs")
  rate=$(field msgs_per_s "$r")
  printf '  %3d connections: %8s msgs/s  p50 %7sus\n' "$c" "$rate" "$(field p50_us "$r")"
  [ "${rate%.*}" -gt "$best" ] && { best=${rate%.*}; best_c=$c; }
  rising=$(awk -v a="$rate" -v b="$prev" 'BEGIN { print (a > 1.05 * b) ? 1 : 0 }')
  [ "$c" -ge 64 ] && [ "$rising" = 0 ] && { stopped=1; break; }
  prev=$rate
done
if [ "$stopped" = 1 ]; then
  echo "  the reference's limit: $best msgs/s at $best_c connections (the rate stopped rising: the generator is not the limit)"
else
  echo "  WARNING: the reference's rate still rose at 256 connections: the generator may be the limit, ratios are not meaningful"
fi
echo

# Each thread's CPU time (utime + stime, clock ticks) of process $1: "tid comm ticks" lines.
thread_ticks() {
  for t in /proc/"$1"/task/*; do
    [ -r "$t/stat" ] || continue
    awk -v tid="${t##*/}" '{ sub(/^[^)]*\) /, ""); print tid, $12 + $13 }' "$t/stat" 2>/dev/null |
      while read -r id ticks; do echo "$id $(cat "$t/comm" 2>/dev/null | tr ' ' _) $ticks"; done
  done
}
hz=$(getconf CLK_TCK)

# The process's minor page faults so far (/proc/<pid>/stat field 10).
minflt() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $8 }'; }
warmup=0.5  # mllp_load's warm-up, whose messages its count leaves out

row() {  # label reference-result build-result faults-during-the-case
  printf '%-22s | %8s %7sus %7sus | %8s %7sus %7sus | %5.0f%% | %7.3f | load %s\n' "$1" \
    "$(field msgs_per_s "$2")" "$(field p50_us "$2")" "$(field p99_us "$2")" \
    "$(field msgs_per_s "$3")" "$(field p50_us "$3")" "$(field p99_us "$3")" \
    "$(awk -v a="$(field msgs_per_s "$3")" -v b="$(field msgs_per_s "$2")" 'BEGIN { print (b > 0 ? 100 * a / b : 0) }')" \
    "$(awk -v f="$4" -v r="$(field msgs_per_s "$3")" -v s="$secs" -v w="$warmup" 'BEGIN { n = r * (s + w); print (n > 0 ? f / n : 0) }')" "$(load)"
  errs=$(field errors "$3"); [ "${errs:-0}" != 0 ] && echo "  errors: $errs" || true
  rc=$(field reconnects "$3"); [ "${rc:-0}" != 0 ] && echo "  the server closed the connection after $rc ACKs (the analyzer reconnected)" || true
}

printf '%-22s | %25s | %25s | %6s | %7s\n' "case" "reference msgs/s p50 p99" "build msgs/s p50 p99" "ratio" "faults/msg"
printf '%s\n' "-----------------------+---------------------------+---------------------------+--------+-----------"
for mode in fresh keep-open; do
  for c in 1 32; do
    flag=""; [ "$mode" = keep-open ] && flag=--keep-open
    r=$("$build/bench/mllp_load" --port "$ref_port" -c "$c" --duration "$secs" $flag)
    for i in "${!builds[@]}"; do
      [ "$mode" = fresh ] && [ "$c" = 32 ] && thread_ticks "${bpid[$i]}" >"$work/ticks-$i.before"
      f0=$(minflt "${bpid[$i]}")
      v=$("$build/bench/mllp_load" --port "${bport[$i]}" -c "$c" --duration "$secs" --warmup "$warmup" $flag)
      faults=$(($(minflt "${bpid[$i]}") - f0))
      if [ "$mode" = fresh ] && [ "$c" = 32 ]; then
        thread_ticks "${bpid[$i]}" >"$work/ticks-$i.after"
        eval "v32_$i=$(field msgs_per_s "$v")"
      fi
      row "$c conn, $mode, ${builds[$i]}" "$r" "$v" "$faults"
    done
  done
done
for i in "${!builds[@]}"; do
  eval "rate=\${v32_$i:-0}"
  awk -v a="$rate" -v b="$best" -v n="${builds[$i]}" 'BEGIN { printf "%s at 32 fresh connections against the reference'"'"'s limit: %.0f%%\n", n, (b > 0 ? 100 * a / b : 0) }'
done

echo
echo "per-thread CPU during the 32-connection fresh case (% of one core over $secs s; threads above 1%):"
for i in "${!builds[@]}"; do
  echo "  ${builds[$i]}:"
  join <(sort "$work/ticks-$i.before") <(sort "$work/ticks-$i.after") |
    awk -v hz="$hz" -v secs="$secs" '{ pct = 100 * ($5 - $3) / hz / secs; if (pct >= 1) printf "    %-8s %-16s %5.0f%%\n", $1, $2, pct }'
done

if command -v strace >/dev/null; then
  echo
  echo "system calls per message (strace -c -f, 2000 messages, one fresh connection at a time):"
  for i in "${!builds[@]}"; do
    strace -c -f -p "${bpid[$i]}" -o "$work/strace-$i" 2>/dev/null &
    spid=$!
    sleep 1
    "$build/bench/mllp_load" --port "${bport[$i]}" -c 1 --count 2000 --warmup 0 >/dev/null
    sleep 0.3
    kill -INT "$spid"; wait "$spid" 2>/dev/null || true
    awk -v n="${builds[$i]}" -v l="$(load)" '
      /^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ && $NF != "total" { calls[$NF] = ($5 ~ /^[0-9]+$/ && NF == 6) ? $4 : $4 }
      $NF == "total" { total = $4 }
      END {
        printf "  %s: %.1f per message (load %s):", n, total / 2000, l
        for (c in calls) if (calls[c] / 2000 >= 0.05) printf " %s %.2f", c, calls[c] / 2000
        printf "\n"
      }' "$work/strace-$i"
  done
fi
echo
# Memory a loaded process keeps: it should stay flat across loads, not grow with each.
echo "RSS after repeated loads (4 x 32 keep-open connections, then 128 fresh; $secs s each):"
for i in "${!builds[@]}"; do
  line="  ${builds[$i]}:"
  for c in 32 32 32 32 128; do
    flag=--keep-open; [ "$c" = 128 ] && flag=""
    "$build/bench/mllp_load" --port "${bport[$i]}" -c "$c" --duration "$secs" $flag >/dev/null
    line="$line $(($(rss_kb "${bpid[$i]}") / 1024))"
  done
  echo "$line MB (load $(load))"
done
echo "vorlent RSS: idle $((idle_rss / 1024)) MB ($idle_rss kB), after load $(($(rss) / 1024)) MB"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
