#!/usr/bin/env bash
# Orvane against nginx and, for /storage, against the floor peer
# (storage_floor.cpp), side by side on this machine, plus the micro
# benchmarks. Writes bench/RESULTS.md and bench/ratios.svg (the per-round
# CPU ratios as a chart) and prints the tables.
#
# Usage: bash bench/run.sh [--quick]
#   environment: BENCH_ONLY=key[,key] (e.g. health_close) runs only those
#   scenarios; BENCH_ROUNDS=n changes the number of rounds (default 5 in
#   full mode, 3 with --quick); BENCH_SECONDS=s the length of each round.
#   Many short rounds (BENCH_ROUNDS=15 BENCH_SECONDS=2) interleave the two
#   servers more finely, so slow drift in the machine's load hits both alike.
#   full:    5 rounds of 10 s per server and scenario (about 13 minutes)
#   --quick: 3 rounds of 3 s (about 4 minutes), to check that it all works
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

MODE=full
DURATION=10
WARMUP=2
MICRO_MIN_TIME=0.5
case "${1:-}" in
  --quick)
    MODE=quick
    DURATION=3
    WARMUP=1
    MICRO_MIN_TIME=0.05
    DEFAULT_ROUNDS=3
    ;;
  "") DEFAULT_ROUNDS=5 ;;
  *)
    echo "usage: bash bench/run.sh [--quick]" >&2
    exit 2
    ;;
esac
ROUNDS=${BENCH_ROUNDS:-$DEFAULT_ROUNDS}
DURATION=${BENCH_SECONDS:-$DURATION}
CONNECTIONS=64
IDLE_CONNECTIONS=10000
NOFILE=20000
SERVER_CPU=0
CLIENT_CPU=1

log() { echo "== $*" >&2; }
die() {
  echo "bench: $*" >&2
  exit 1
}

# ---------------------------------------------------------------- tools
bash scripts/deps.sh build curl wrk libbenchmark-dev libfmt-dev util-linux
if ! command -v nginx >/dev/null 2>&1; then
  bash scripts/deps.sh nginx-light || bash scripts/deps.sh nginx
fi
NGINX=$(command -v nginx || true)
[ -x "$NGINX" ] || NGINX=/usr/sbin/nginx
[ -x "$NGINX" ] || die "nginx is not installed"
for t in wrk curl taskset prlimit python3 getconf; do
  command -v "$t" >/dev/null 2>&1 || die "$t is missing"
done
[ "$(nproc)" -ge 2 ] || die "needs at least 2 CPUs (servers on CPU $SERVER_CPU, wrk on CPU $CLIENT_CPU)"

# ---------------------------------------------------------------- build
log "building the release binary and the benchmarks in build/bench"
cmake --preset bench >/dev/null
cmake --build --preset bench
ORVANE=$ROOT/build/bench/orvane
MICRO=$ROOT/build/bench/bench/micro/orvane_micro_bench
FLOOR=$ROOT/build/bench/bench/micro/orvane_storage_floor

# ---------------------------------------------------------------- processes
WORK=$(mktemp -d /tmp/orvane-bench.XXXXXX)
RAW=$WORK/raw
mkdir -p "$RAW"
PIDS=()

stop_pid() {
  local pid=$1
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  # Keep the raw wrk output next to the build for a look afterwards.
  if [ -d "$RAW" ]; then
    rm -rf "$ROOT/build/bench/results"
    cp -r "$RAW" "$ROOT/build/bench/results" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# utime + stime (fields 14 and 15 of /proc/<pid>/stat) in clock ticks, for
# the whole process including its threads, live and ended.
cpu_ticks() {
  local rest
  rest=$(sed 's/^.*) //' "/proc/$1/stat")
  awk '{ print $12 + $13 }' <<<"$rest"
}

wait_listening() {
  local pid=$1 port=$2 name=$3 logfile=$4
  for _ in $(seq 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$logfile" >&2 || true
      die "$name exited before it listened"
    fi
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/health"; then return 0; fi
    sleep 0.1
  done
  die "$name does not answer on 127.0.0.1:$port"
}

# start_orvane TAG PATHS: sets ORV_PID and ORV_PORT.
start_orvane() {
  local tag=$1 paths=$2
  ORV_PORT=$(free_port)
  PORT=127.0.0.1:$ORV_PORT STORAGE_PATHS=$paths \
    taskset -c "$SERVER_CPU" prlimit --nofile=$NOFILE:$NOFILE "$ORVANE" \
    >"$WORK/orvane.$tag.log" 2>&1 &
  ORV_PID=$!
  PIDS+=("$ORV_PID")
  wait_listening "$ORV_PID" "$ORV_PORT" orvane "$WORK/orvane.$tag.log"
  [ "$(cat "/proc/$ORV_PID/comm")" = orvane ] || die "pid $ORV_PID is not orvane"
}

# start_floor TAG PATHS [health]: sets FLR_PID and FLR_PORT. With "health"
# the floor answers every request with orvane's /health.
start_floor() {
  local tag=$1 paths=$2 mode=${3:-}
  FLR_PORT=$(free_port)
  STORAGE_PATHS=$paths taskset -c "$SERVER_CPU" prlimit --nofile=$NOFILE:$NOFILE \
    "$FLOOR" "$FLR_PORT" ${mode:+"$mode"} >"$WORK/floor.$tag.log" 2>&1 &
  FLR_PID=$!
  PIDS+=("$FLR_PID")
  wait_listening "$FLR_PID" "$FLR_PORT" storage_floor "$WORK/floor.$tag.log"
  [ "$(cat "/proc/$FLR_PID/comm")" = orvane_storage_ ] || die "pid $FLR_PID is not storage_floor"
}

# nginx_storage BODY_FILE OUT: the directives that answer /storage with the
# bytes of BODY_FILE from memory. nginx takes at most 4096 bytes in one
# configuration token, so a longer body is split into variables that the
# return directive joins again (one copy of the body per request).
nginx_storage() {
  python3 - "$1" "$2" <<'PY'
import sys
body = open(sys.argv[1], "rb").read().decode()
if "$" in body:
    sys.exit("a report with a $ cannot stand in nginx's configuration")
def quoted(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n") + "'"
pieces = [body[i:i + 1800] for i in range(0, len(body), 1800)] or [""]
with open(sys.argv[2], "w") as out:
    if len(pieces) == 1:
        out.write(f"return 200 {quoted(body)};\n")
    else:
        for i, piece in enumerate(pieces):
            out.write(f"set $storage_{i} {quoted(piece)};\n")
        out.write('return 200 "' + "".join(f"$storage_{i}" for i in range(len(pieces))) + '";\n')
PY
}

# start_nginx TAG STORAGE_FILE: sets NGX_PID and NGX_PORT; /storage answers
# the bytes of STORAGE_FILE.
start_nginx() {
  local tag=$1 file=$2 dir=$WORK/nginx.$1
  mkdir -p "$dir"
  NGX_PORT=$(free_port)
  nginx_storage "$file" "$dir/storage.conf" || die "cannot put the report into nginx's configuration"
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$NGX_PORT|g" \
    "$ROOT/bench/nginx.conf.in" >"$dir/nginx.conf"
  taskset -c "$SERVER_CPU" prlimit --nofile=$NOFILE:$NOFILE \
    "$NGINX" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" \
    >"$dir/stdout.log" 2>&1 &
  NGX_PID=$!
  PIDS+=("$NGX_PID")
  wait_listening "$NGX_PID" "$NGX_PORT" nginx "$dir/error.log"
  [ "$(cat "/proc/$NGX_PID/comm")" = nginx ] || die "pid $NGX_PID is not nginx"
}

# answer URL OUT: writes OUT.head (status, Content-Type and the three
# Access-Control-* values, one a line) and OUT.body.
answer() {
  local url=$1 out=$2
  curl -s --max-time 5 -D "$out.headers" -o "$out.body" "$url" || die "no answer from $url"
  tr -d '\r' <"$out.headers" | awk '
    NR == 1 { print $2 }
    tolower($0) ~ /^(content-type|access-control-allow-origin|access-control-allow-methods|access-control-allow-headers):/ {
      i = index($0, ":"); name = tolower(substr($0, 1, i - 1)); value = substr($0, i + 1)
      sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value); h[name] = value
    }
    END {
      print "content-type: " h["content-type"]
      print "access-control-allow-origin: " h["access-control-allow-origin"]
      print "access-control-allow-methods: " h["access-control-allow-methods"]
      print "access-control-allow-headers: " h["access-control-allow-headers"]
    }' >"$out.head"
}

same_answers() {
  local a=$1 b=$2
  cmp -s "$a.head" "$b.head" && cmp -s "$a.body" "$b.body"
}

show_difference() {
  local a=$1 b=$2
  echo "--- ${a##*/}"; cat "$a.head"; head -c 600 "$a.body"; echo
  echo "--- ${b##*/}"; cat "$b.head"; head -c 600 "$b.body"; echo
}

# same_storage NAME URL: NAME's /storage at URL against orvane's. Used and
# available bytes move while other programs write, so the comparison is
# tried again until one sees the same figures. On a busy disk that may never
# happen: then the answers must still match with only those moving figures
# masked.
same_storage() {
  local name=$1 url=$2 cmpdir=$WORK/cmp.$TAG
  local attempt side
  for attempt in $(seq 20); do
    answer "$url" "$cmpdir/$name.storage"
    answer "http://127.0.0.1:$ORV_PORT/storage" "$cmpdir/orvane.storage"
    if same_answers "$cmpdir/$name.storage" "$cmpdir/orvane.storage"; then return 0; fi
  done
  for side in "$name" orvane; do
    cp "$cmpdir/$side.storage.head" "$cmpdir/$side.masked.head"
    sed -E 's/"(usedBytes|availableBytes|usedGB|availableGB|percentUsed)":[-+.0-9eE]+/"\1":#/g' \
      "$cmpdir/$side.storage.body" >"$cmpdir/$side.masked.body"
  done
  if same_answers "$cmpdir/$name.masked" "$cmpdir/orvane.masked"; then
    log "note: used/available figures kept moving; $name's /storage matched with them masked"
    return 0
  fi
  show_difference "$cmpdir/$name.storage" "$cmpdir/orvane.storage" >&2
  die "$name and orvane answer /storage differently (STORAGE_PATHS=$PATHS_NOW)"
}

# start_pair TAG PATHS [floor|health]: a fresh orvane for PATHS, an nginx
# answering /storage with the bytes orvane gave, and the floor peer for the
# same PATHS answering /storage ("floor") or /health ("health"); fails if
# their answers differ.
start_pair() {
  local tag=$1 paths=$2 floor=${3:-} cmpdir=$WORK/cmp.$1
  local file=$WORK/storage.$tag.json
  TAG=$tag PATHS_NOW=$paths
  mkdir -p "$cmpdir"
  start_orvane "$tag" "$paths"
  curl -s --max-time 10 -o "$file" "http://127.0.0.1:$ORV_PORT/storage" || die "orvane gave no /storage"
  start_nginx "$tag" "$file"
  FLR_PID=
  if [ "$floor" = floor ]; then
    start_floor "$tag" "$paths"
    same_storage floor "http://127.0.0.1:$FLR_PORT/storage"
  elif [ "$floor" = health ]; then
    start_floor "$tag" "$paths" health
    answer "http://127.0.0.1:$FLR_PORT/health" "$cmpdir/floor.health"
  fi

  answer "http://127.0.0.1:$NGX_PORT/health" "$cmpdir/nginx.health"
  answer "http://127.0.0.1:$ORV_PORT/health" "$cmpdir/orvane.health"
  if ! same_answers "$cmpdir/nginx.health" "$cmpdir/orvane.health"; then
    show_difference "$cmpdir/nginx.health" "$cmpdir/orvane.health" >&2
    die "nginx and orvane answer /health differently"
  fi
  if [ "$floor" = health ] && ! same_answers "$cmpdir/floor.health" "$cmpdir/orvane.health"; then
    show_difference "$cmpdir/floor.health" "$cmpdir/orvane.health" >&2
    die "the floor and orvane answer /health differently"
  fi
  # nginx holds the figures orvane gave at its start; orvane's own move on.
  same_storage nginx "http://127.0.0.1:$NGX_PORT/storage"
}

stop_pair() {
  stop_pid "$NGX_PID"
  stop_pid "$ORV_PID"
  if [ -n "$FLR_PID" ]; then stop_pid "$FLR_PID"; fi
  FLR_PID=
}

# run_wrk OUT PID PORT PATH SECONDS EXTRA...: one wrk run against the server
# PID; the wrk output goes to OUT.wrk and the server's CPU ticks to OUT.cpu.
run_wrk() {
  local out=$1 pid=$2 port=$3 path=$4 seconds=$5
  shift 5
  local before after
  before=$(cpu_ticks "$pid")
  taskset -c "$CLIENT_CPU" wrk -t1 -c"$CONNECTIONS" -d"${seconds}s" --latency "$@" \
    "http://127.0.0.1:$port$path" >"$out.wrk" 2>&1 || {
    cat "$out.wrk" >&2
    die "wrk failed"
  }
  after=$(cpu_ticks "$pid")
  echo $((after - before)) >"$out.cpu"
  kill -0 "$pid" 2>/dev/null || die "server pid $pid died during $out"
}

# ---------------------------------------------------------------- scenarios
TEN_PATHS=""
count=0
for p in / /tmp /usr /var /etc /proc /sys /dev /run /home /opt /srv /boot /root /mnt /lib; do
  [ -d "$p" ] || continue
  TEN_PATHS+="${TEN_PATHS:+,}$p"
  count=$((count + 1))
  [ "$count" -eq 10 ] && break
done
[ "$count" -eq 10 ] || die "fewer than 10 directories for the 10-path scenario"
# Longer lists repeat the ten: the cost per path stays the same, so the
# report's cost per path can be compared across the lengths.
repeat_paths() {
  local n=$1 list=""
  local -a ten
  IFS=, read -ra ten <<<"$TEN_PATHS"
  for ((i = 0; i < n; i++)); do list+="${list:+,}${ten[i % 10]}"; done
  echo "$list"
}

# key | STORAGE_PATHS | request path | title | extra wrk arguments
# The /storage scenarios and keep-alive /health also run the floor peer (it
# has no HTTP logic, so it can neither close on request nor split pipelined
# requests: the other /health scenarios run without it).
SCENARIOS=(
  "health_keepalive|/|/health|GET /health, keep-alive, 64 conns|"
  "health_close|/|/health|GET /health, Connection: close, 64 conns|-H|Connection: close"
  "storage_1|/|/storage|GET /storage, 1 path, keep-alive|"
  "storage_10|$TEN_PATHS|/storage|GET /storage, 10 paths, keep-alive|"
  "storage_100|$(repeat_paths 100)|/storage|GET /storage, 100 paths, keep-alive|"
  "storage_1000|$(repeat_paths 1000)|/storage|GET /storage, 1000 paths, keep-alive|"
  "health_pipeline16|/|/health|GET /health, pipelined 16 deep, 64 conns|-s|$ROOT/bench/pipeline.lua"
)

getconf CLK_TCK >"$RAW/clk_tck"
: >"$RAW/scenarios.tsv"
date -u '+%Y-%m-%d %H:%M UTC' >"$RAW/date"
LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)

for scenario in "${SCENARIOS[@]}"; do
  IFS='|' read -r key paths path title extra1 extra2 <<<"$scenario"
  # BENCH_ONLY=key,key runs just those scenarios (the idle test still runs).
  if [ -n "${BENCH_ONLY:-}" ] && [[ ",$BENCH_ONLY," != *",$key,"* ]]; then continue; fi
  extra=()
  [ -n "${extra1:-}" ] && extra+=("$extra1" "$extra2")
  shown=$paths
  [ ${#shown} -gt 60 ] && shown="${shown:0:60}... ($(tr -cd , <<<"$paths" | wc -c) commas)"
  log "$title (STORAGE_PATHS=$shown)"
  servers=(nginx orvane)
  if [ "$path" = /storage ]; then
    servers=(nginx floor orvane)
    start_pair "$key" "$paths" floor
  elif [ "$key" = health_keepalive ]; then
    servers=(nginx floor orvane)
    start_pair "$key" "$paths" health
  else
    start_pair "$key" "$paths"
  fi
  printf '%s\t%s\t%s\t%s\n' "$key" "$ROUNDS" "$title" "$(IFS=,; echo "${servers[*]}")" >>"$RAW/scenarios.tsv"
  declare -A pid_of=([nginx]=$NGX_PID [floor]=$FLR_PID [orvane]=$ORV_PID)
  declare -A port_of=([nginx]=$NGX_PORT [floor]=${FLR_PORT:-} [orvane]=$ORV_PORT)

  for server in "${servers[@]}"; do
    run_wrk "$WORK/warmup" "${pid_of[$server]}" "${port_of[$server]}" "$path" "$WARMUP" "${extra[@]}"
  done
  for round in $(seq "$ROUNDS"); do
    line="   round $round:"
    for server in "${servers[@]}"; do
      run_wrk "$RAW/$key.$server.$round" "${pid_of[$server]}" "${port_of[$server]}" "$path" "$DURATION" "${extra[@]}"
      line+=" $server $(awk '/Requests\/sec/ { print $2 }' "$RAW/$key.$server.$round.wrk") req/s"
    done
    echo "$line" >&2
  done
  stop_pair
done

log "idle memory: $IDLE_CONNECTIONS keep-alive connections per server"
start_pair idle /
taskset -c "$CLIENT_CPU" python3 "$ROOT/bench/idle_conns.py" "$NGX_PORT" "$NGX_PID" "$IDLE_CONNECTIONS" \
  >"$RAW/idle.nginx" || die "idle-connection probe failed against nginx"
taskset -c "$CLIENT_CPU" python3 "$ROOT/bench/idle_conns.py" "$ORV_PORT" "$ORV_PID" "$IDLE_CONNECTIONS" \
  >"$RAW/idle.orvane" || die "idle-connection probe failed against orvane"
stop_pair

# ---------------------------------------------------------------- report
orvane_revision() {
  local rev
  rev=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null) || {
    echo unknown
    return
  }
  if git -C "$ROOT" diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null; then
    echo "$rev"
  else
    echo "$rev with uncommitted changes to src/ or CMakeLists.txt"
  fi
}
{
  echo "- CPU: $(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -1), $(nproc) cores"
  echo "- Kernel: $(uname -r)"
  echo "- nginx: $("$NGINX" -v 2>&1 | sed 's/^nginx version: //')"
  echo "- wrk: $(wrk -v 2>&1 | head -1 | awk '{ print $2 }')"
  echo "- orvane: $(orvane_revision), Release build"
  echo "- Rounds: $ROUNDS x ${DURATION} s per server and scenario, ${WARMUP} s warm-up each"
  echo "- Load average (1, 5, 15 min) at start: $LOAD_AT_START; at end: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$RAW/machine.txt"

RESULTS=$ROOT/bench/RESULTS.md
echo
python3 "$ROOT/bench/summarize.py" "$RAW" "$RESULTS" "$MODE" "$ROOT/bench/ratios.svg"

log "micro benchmarks"
MICRO_OUT=$WORK/micro.txt
taskset -c "$SERVER_CPU" "$MICRO" --benchmark_min_time="$MICRO_MIN_TIME" >"$MICRO_OUT" 2>&1 || {
  cat "$MICRO_OUT" >&2
  die "micro benchmarks failed"
}
cat "$MICRO_OUT"
{
  echo
  echo "## Micro benchmarks"
  echo
  echo "\`build/bench/bench/micro/orvane_micro_bench --benchmark_min_time=$MICRO_MIN_TIME\`, pinned to CPU $SERVER_CPU:"
  echo
  echo '```'
  cat "$MICRO_OUT"
  echo '```'
} >>"$RESULTS"
echo
log "wrote $RESULTS and $ROOT/bench/ratios.svg"
