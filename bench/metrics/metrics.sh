#!/usr/bin/env bash
# What counting costs: the Release server of this tree against the Release
# server of the commit before the metrics were added (built from a git
# worktree in /tmp), in one run, on loopback:
#   - small requests: wrk on GET /registry/status (fresh figures of both
#     builds, rounds alternating between them);
#   - 16 concurrent downloads: wrk with 16 connections on one 8 MiB file;
#   - a scrape of GET /metrics (internal listener) at 10,000 templates,
#     one connection, p50/p99 latency.
# Prints requests/s and bytes/s of each build, the ratios (this tree /
# before), the server's CPU time per request of each build (steady when
# other work shares the machine, unlike the rates) and the scrape latencies.
#
#   bench/metrics/metrics.sh [rounds, default 3] [seconds per round, default 5]
# BASE=<commit> picks the older build (default: the parent of the commit that
# added src/platform/metrics); KIVO_BIN and BEFORE_BIN use ready binaries.
set -euo pipefail

ROUNDS=${1:-3}
SECONDS_PER_ROUND=${2:-5}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/kivo-bench-metrics.XXXXXX)
BEFORE_TREE=${BEFORE_TREE:-/tmp/kivo-bench-metrics-before}

command -v wrk >/dev/null || { echo "wrk is needed (make test-deps)" >&2; exit 1; }

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The two builds.
if [ -z "${KIVO_BIN:-}" ]; then
  make -C "$ROOT" release >/dev/null
  KIVO_BIN=$ROOT/build/release/kivo-registry
fi
if [ -z "${BEFORE_BIN:-}" ]; then
  BASE=${BASE:-$(git -C "$ROOT" log --format=%H --diff-filter=A -- src/platform/metrics/metrics.h | tail -1)^}
  if [ ! -d "$BEFORE_TREE" ]; then
    git -C "$ROOT" worktree add --detach "$BEFORE_TREE" "$BASE" >/dev/null
  fi
  log "building the server of $(git -C "$BEFORE_TREE" rev-parse --short HEAD) in $BEFORE_TREE"
  cmake -S "$BEFORE_TREE" -B "$BEFORE_TREE/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKIVO_TESTS=OFF -DKIVO_FUZZ=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
  cmake --build "$BEFORE_TREE/build/release" --target kivo-registry >/dev/null
  BEFORE_BIN=$BEFORE_TREE/build/release/kivo-registry
fi

# One store for both: a file to download.
STORE=$WORK/store
mkdir -p "$STORE/images_dir" "$STORE/logs"
head -c $((8 << 20)) /dev/urandom >"$STORE/images_dir/blob.img"

# start <binary> <store>: starts a server, sets PORT and INTERNAL_PORT.
start() {
  PORT=$(free_port)
  INTERNAL_PORT=$(free_port)
  "$1" -listen_addr "127.0.0.1:$PORT" -internal_listen_addr "127.0.0.1:$INTERNAL_PORT" \
    -base-path "$2" -log_dir "$2/logs" >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  for _ in $(seq 1 300); do
    curl -fsS -o /dev/null "http://127.0.0.1:$PORT/registry/status" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server did not start: $(cat "$WORK/server.out")" >&2
  exit 1
}
stop() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
}

# CPU seconds (user + system) the server has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.4f\n", ($12 + $13) / hz }' \
    "/proc/$SERVER_PID/stat"
}

# wrk's requests/s, transfer/s (bytes) and the server's CPU microseconds per
# request of one run. CPU per request hardly moves when other work shares the
# machine, unlike the rates.
rate() { # url connections
  local before after
  before=$(cpu_seconds)
  wrk -t2 -c"$2" -d"${SECONDS_PER_ROUND}s" "$1" >"$WORK/wrk.out"
  after=$(cpu_seconds)
  awk -v cpu="$(awk -v a="$after" -v b="$before" 'BEGIN { print a - b }')" '
    / requests in / { n = $1 }
    /^Requests\/sec/ { r = $2 }
    /^Transfer\/sec/ { v = $2; u = substr(v, length(v) - 1); v = v + 0;
      if (u == "KB") v *= 1024; else if (u == "MB") v *= 1048576; else if (u == "GB") v *= 1073741824;
      t = v }
    END { printf "%.0f %.0f %.1f\n", r, t, (n > 0 ? 1e6 * cpu / n : 0) }' "$WORK/wrk.out"
}

declare -A small download small_cpu download_cpu
for round in $(seq 1 "$ROUNDS"); do
  for build in before after; do
    bin=$KIVO_BIN
    [ "$build" = before ] && bin=$BEFORE_BIN
    start "$bin" "$STORE"
    read -r rs _ rc < <(rate "http://127.0.0.1:$PORT/registry/status" 4)
    read -r _ bs bc < <(rate "http://127.0.0.1:$PORT/download/images_dir/blob.img" 16)
    stop
    small[$build]+="$rs "
    download[$build]+="$bs "
    small_cpu[$build]+="$rc "
    download_cpu[$build]+="$bc "
    log "round $round $build: status $rs req/s ($rc us CPU each), downloads $((bs >> 20)) MiB/s ($bc us CPU per 8 MiB)"
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
sb=$(echo "${small[before]}" | median)
sa=$(echo "${small[after]}" | median)
db=$(echo "${download[before]}" | median)
da=$(echo "${download[after]}" | median)
scb=$(echo "${small_cpu[before]}" | median)
sca=$(echo "${small_cpu[after]}" | median)
dcb=$(echo "${download_cpu[before]}" | median)
dca=$(echo "${download_cpu[after]}" | median)

# A scrape at 10,000 templates.
log "writing a store of 10,000 templates"
python3 "$ROOT/bench/store/generate_store.py" "$WORK/big" 10000 1
mkdir -p "$WORK/big/logs"
start "$KIVO_BIN" "$WORK/big"
curl -fsS -o /dev/null "http://127.0.0.1:$PORT/registry/v2/vm"  # fills the list cache
curl -fsS -o /dev/null "http://127.0.0.1:$INTERNAL_PORT/metrics"
sleep 2  # the store figures are gathered in the background after the first scrape
scrape=$(wrk -t1 -c1 -d"${SECONDS_PER_ROUND}s" --latency "http://127.0.0.1:$INTERNAL_PORT/metrics" |
  awk '/^ +50%/ { p50 = $2 } /^ +99%/ { p99 = $2 } /^Requests\/sec/ { r = $2 } END { print p50, p99, r }')
exposition=$(curl -fsS "http://127.0.0.1:$INTERNAL_PORT/metrics")
templates=$(awk '/^kivo_store_templates / { print $2 }' <<<"$exposition")
# The server's own view of the scrapes (its duration histogram of /metrics):
# count, mean, and the share that took at most 5 ms.
server_side=$(awk -F'[{} ]' '
  /^kivo_http_request_duration_seconds_bucket\{route="\/metrics",le="0.005"\}/ { within = $NF }
  /^kivo_http_request_duration_seconds_sum\{route="\/metrics"\}/ { sum = $NF }
  /^kivo_http_request_duration_seconds_count\{route="\/metrics"\}/ { n = $NF }
  END { printf "%d scrapes, mean %.3f ms, %.2f%% within 5 ms", n, 1000 * sum / n, 100 * within / n }' <<<"$exposition")
bytes=${#exposition}
stop

echo
echo "small requests (GET /registry/status, 4 connections), median of $ROUNDS:"
echo "  before $sb req/s, after $sa req/s, ratio $(awk -v a="$sa" -v b="$sb" 'BEGIN { printf "%.3f", a / b }')"
echo "  server CPU per request: before $scb us, after $sca us, ratio (before/after) $(awk -v a="$sca" -v b="$scb" 'BEGIN { printf "%.3f", b / a }')"
echo "16 concurrent downloads of 8 MiB, median of $ROUNDS:"
echo "  before $((db >> 20)) MiB/s, after $((da >> 20)) MiB/s, ratio $(awk -v a="$da" -v b="$db" 'BEGIN { printf "%.3f", a / b }')"
echo "  server CPU per download: before $dcb us, after $dca us, ratio (before/after) $(awk -v a="$dca" -v b="$dcb" 'BEGIN { printf "%.3f", b / a }')"
read -r p50 p99 sr <<<"$scrape"
echo "scrape of /metrics at $templates templates (1 connection, $bytes bytes): p50 $p50, p99 $p99, $sr scrapes/s"
echo "  measured by the server: $server_side"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
