# Shared set-up of the process-level benchmark scripts (sourced after `build` is set):
# a scratch folder removed on exit together with every process listed in `pids`, the
# test cloud and vorlent started on 127.0.0.1, and small readers of their output.
# VORLENT, when set, is the vorlent executable to measure (e.g. an older build).
work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The first number of the first match of `pattern` (case-insensitive) in `file`, once
# it appears (10 s at most).
port_of() {  # file pattern
  for _ in $(seq 100); do
    p=$(grep -oiE "$2" "$1" | grep -oE '[0-9]+' | head -1 || true)
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
  echo "no port in $1" >&2; cat "$1" >&2; exit 1
}

# Starts the test cloud program (it runs while fd 3 stays open) and sets `cloud_url` and
# `cloud_pid`. A second cloud gets a name of its own (files $work/<name>.*) and runs while
# the descriptor in `cloud_fd` stays open.
start_cloud() {  # endpoint-id [name [options of the cloud program...]]
  local name=${2:-cloud}
  mkfifo "$work/$name.in"
  "$build/bench/bench_cloud_server" --endpoint-id "$1" "${@:3}" <"$work/$name.in" >"$work/$name.out" 2>&1 &
  cloud_pid=$!
  pids+=($cloud_pid)
  if [ "$name" = cloud ]; then exec 3>"$work/$name.in"; else exec {cloud_fd}>"$work/$name.in"; fi
  for _ in $(seq 100); do grep -q '^cloud ' "$work/$name.out" && break; sleep 0.1; done
  cloud_url=$(awk '/^cloud / {print $2}' "$work/$name.out")
}

# Starts vorlent with its own home folder $work/<name>, output in $work/<name>.out and
# .err, and sets `vorlent_pid`.
start_vorlent() {  # name args...
  local name=$1
  shift
  mkdir -p "$work/$name"
  HOME="$work/$name" XDG_CONFIG_HOME="$work/$name/config" XDG_DATA_HOME="$work/$name/data" NO_COLOR=1 \
    "${VORLENT:-$build/src/vorlent}" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  vorlent_pid=$!
  pids+=($vorlent_pid)
}

field() { grep -oE "$1=[0-9.]+" <<<"$2" | cut -d= -f2; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# Writes the queue file of endpoint bench-endpoint under the home folder of run `name`:
# `count` messages of HL7 text of `bytes` bytes each.
make_queue() {  # name count bytes
  local folder="$work/$1/data/vorlent-app/queue"
  mkdir -p "$folder"
  chmod 700 "$folder"
  python3 - "$folder/bench-endpoint.jsonl" "$2" "$3" <<'PY'
import json, sys
path, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
segment = "OBX|1|NM|GLU^Glucose||5.4|mmol/L|3.9-6.1|N|||F\r"
with open(path, "w") as out:
    for i in range(count):
        head = f"MSH|^~\\&|LAB|SITE|||20260101000000||ORU^R01|Q{i:06}|P|2.5\r"
        body = segment * max(1, (size - len(head)) // len(segment))
        record = {"endpoint_id": "bench-endpoint", "data": head + body, "format": "hl7",
                  "request_id": f"q-{i:06}", "session_id": "bench", "filename": None,
                  "enqueued_at": "2026-01-01T00:00:00+00:00"}
        out.write(json.dumps(record, separators=(",", ":")) + "\n")
PY
  chmod 600 "$folder/bench-endpoint.jsonl"
}

# The builds measured: this build's vorlent first, then each before-binary given, named
# before1, before2, ... Sets `names` and `exe` (name -> executable).
builds_measured() {  # before-binary...
  names=(vorlent)
  declare -gA exe=([vorlent]="$build/src/vorlent")
  local i=0 b
  for b in "$@"; do i=$((i + 1)); names+=("before$i"); exe[before$i]=$b; done
}

# Waits (30 s at most) until something accepts connections on 127.0.0.1:`port`.
wait_for_port() {  # port
  for _ in $(seq 300); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
      "$1" 2>/dev/null && return
    sleep 0.1
  done
}
