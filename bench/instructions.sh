#!/usr/bin/env bash
# User-space instruction counts under callgrind, which unlike timings repeat
# exactly on a busy machine:
#   - per report of 1, 10, 100 and 1000 records, inside appendReport
#     (orvane_report_count), and so per record;
#   - per GET /storage request for orvane and the floor peer
#     (storage_floor.cpp) with 1, 10, 100 and 1000 configured paths: the
#     whole process's count for 2N requests minus that for N, over N, so
#     start-up and shut-down cancel out.
#
# Usage: bash bench/instructions.sh [BUILD_DIR]   (default build/bench, as
#   the bench preset configures it; built here)
#   environment: BENCH_PATHS=1,10 limits the path counts.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build/bench}
bash scripts/deps.sh build valgrind libbenchmark-dev python3
if [ "$BUILD" = build/bench ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench >/dev/null
else
  cmake --build "$BUILD" >/dev/null
fi
ORVANE=$BUILD/orvane
FLOOR=$BUILD/bench/micro/orvane_storage_floor
COUNT=$BUILD/bench/micro/orvane_report_count

WORK=$(mktemp -d /tmp/orvane-instr.XXXXXX)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

summary() { awk '/^summary:/ { s += $2 } END { print s + 0 }' "$@"; }

# The bench's 10-path list, repeated for the longer ones.
paths_of() {
  python3 - "$1" <<'PY'
import os, sys
dirs = [d for d in ("/", "/tmp", "/usr", "/var", "/etc", "/proc", "/sys", "/dev", "/run",
                    "/home", "/opt", "/srv", "/boot", "/root", "/mnt", "/lib") if os.path.isdir(d)][:10]
n = int(sys.argv[1])
print(",".join((dirs * (n // len(dirs) + 1))[:n]))
PY
}

# N sequential keep-alive GET /storage requests on one connection, each
# answer read to its end (Content-Length or chunked).
cat >"$WORK/client.py" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
buf = b""
def need(k):
    global buf
    while len(buf) < k:
        got = s.recv(1 << 16)
        if not got:
            sys.exit("connection closed early")
        buf += got
def line():
    global buf
    while b"\r\n" not in buf:
        need(len(buf) + 1)
    head, _, buf = buf.partition(b"\r\n")
    return head
for _ in range(n):
    s.sendall(b"GET /storage HTTP/1.1\r\nHost: bench\r\n\r\n")
    fields = {}
    status = line()
    assert status.startswith(b"HTTP/1.1 200"), status
    while (l := line()):
        k, _, v = l.partition(b":")
        fields[k.strip().lower()] = v.strip()
    if b"content-length" in fields:
        size = int(fields[b"content-length"])
        need(size)
        buf = buf[size:]
    else:
        while (size := int(line(), 16)):
            need(size + 2)
            buf = buf[size + 2:]
        line()
PY

# serve KIND PATHS N: instructions of the whole server process for N requests.
serve() {
  local kind=$1 paths=$2 n=$3 port out=$WORK/cg.$1.$3
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rm -f "$out".*
  if [ "$kind" = orvane ]; then
    PORT=127.0.0.1:$port STORAGE_PATHS=$paths valgrind --tool=callgrind \
      --callgrind-out-file="$out.%p" "$ORVANE" >"$WORK/server.log" 2>&1 &
  else
    STORAGE_PATHS=$paths valgrind --tool=callgrind --callgrind-out-file="$out.%p" \
      "$FLOOR" "$port" >"$WORK/server.log" 2>&1 &
  fi
  SERVER_PID=$!
  for _ in $(seq 300); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.log" >&2; exit 1; }
    sleep 0.1
  done
  python3 "$WORK/client.py" "$port" "$n"
  kill "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
  summary "$out".*
}

echo "| records | instructions per report (appendReport) | per record |"
echo "|---:|---:|---:|"
IFS=, read -ra COUNTS <<<"${BENCH_PATHS:-1,10,100,1000}"
for records in "${COUNTS[@]}"; do
  reps=$((20000 / records + 10))
  valgrind --tool=callgrind --toggle-collect='orvane::storage::appendReport*' \
    --callgrind-out-file="$WORK/report.out" "$COUNT" "$records" "$reps" >/dev/null 2>&1
  total=$(summary "$WORK/report.out")
  echo "| $records | $((total / reps)) | $((total / reps / records)) |"
done
echo
echo "| paths | orvane instructions per request | floor | orvane/floor |"
echo "|---:|---:|---:|---:|"
for count in "${COUNTS[@]}"; do
  paths=$(paths_of "$count")
  n=$((2000 / count + 20))
  declare -A per=()
  for kind in orvane floor; do
    a=$(serve "$kind" "$paths" "$n")
    b=$(serve "$kind" "$paths" $((2 * n)))
    per[$kind]=$(((b - a) / n))
  done
  echo "| $count | ${per[orvane]} | ${per[floor]} | $(python3 -c "print(f'{${per[orvane]} / ${per[floor]}:.2f}')") |"
done
