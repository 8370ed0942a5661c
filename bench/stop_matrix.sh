#!/usr/bin/env bash
# The stop matrix: every stop signal (INT, TERM, HUP) to every target (a single-endpoint
# process, the supervisor, the supervisor's process group) with every cloud state (answering
# at once, after 1.5 s, never), while three ASTM and three HL7 analyzers send without pause
# (the ASTM ones often caught between the ACK of their last frame and their EOT). Prints one
# line per round (messages acknowledged to the analyzers, messages lost: neither in the
# cloud nor in the offline queue) and the totals, several passes in a row.
#
#   bench/stop_matrix.sh [build-dir] [passes]     (default: build, 1)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
passes=${2:-1}
cmake --build "$build" --target test_e2e vorlent -- -l 10 >/dev/null
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for pass in $(seq "$passes"); do
  "$build/tests/test_e2e" --gtest_also_run_disabled_tests \
    --gtest_filter='Supervisor.DISABLED_StopMatrixKeepsEveryAcknowledgedMessage' 2>&1 |
    grep -E '^stop matrix|lost |FAILED|PASSED' || true
  echo "pass $pass done, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
done
