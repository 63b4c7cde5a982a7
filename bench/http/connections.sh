#!/usr/bin/env bash
# Connection capacity of the Release kivo-registry on loopback: IDLE kept-alive
# connections and TRICKLE connections sending their header a byte a second,
# while fresh requests are timed (p50/p99) and the server's RSS and thread
# count are sampled (bench/http/connection_probe.py). Then the answer beyond
# the connection cap: under a descriptor limit of 1024 (cap 896), 1,200
# connections asked must see prompt 503s, not hangs.
#
#   bench/http/connections.sh [idle, default 5000] [trickle, default 5000] [seconds, default 10]
set -euo pipefail

IDLE=${1:-5000}
TRICKLE=${2:-5000}
MEASURED=${3:-10}
# shellcheck source=../transfer/lib.sh
source "$(dirname "$0")/../transfer/lib.sh"
BENCH_LIMIT_SECONDS=${BENCH_LIMIT_SECONDS:-900}

# Server and probe each hold a descriptor per connection, and some spare.
ulimit -n $((IDLE + TRICKLE + 2000)) || die "cannot raise the descriptor limit"
bench_init 0
install_tools
require_kivo

start_kivo "$WORK/store"
log "$IDLE idle + $TRICKLE trickling connections, fresh requests for ${MEASURED}s"
timeout 300 python3 "$ROOT/bench/http/connection_probe.py" "${KIVO_URL##*:}" "$KIVO_PID" \
  --idle "$IDLE" --trickle "$TRICKLE" --seconds "$MEASURED"
kill "$KIVO_PID"
wait "$KIVO_PID" 2>/dev/null || true

log "descriptor limit 1024: 1200 idle connections asked"
(
  ulimit -n 1024
  start_kivo "$WORK/capped"
  timeout 120 python3 "$ROOT/bench/http/connection_probe.py" "${KIVO_URL##*:}" "$KIVO_PID" \
    --idle 1200 --trickle 0 --seconds 2
  kill "$KIVO_PID"
)
