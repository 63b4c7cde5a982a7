#!/usr/bin/env bash
# The two template lists and the template information at 10,000 templates:
# wrk with 8 connections against the Release kivo-registry serving a
# generated store (1 version each). Reports p50/p99 latency and rate for
# GET /registry/vm, GET /registry/v2/vm and GET /registry/vm?id=<one>.
# The first request fills the list cache; wrk measures the warm lists.
#
#   bench/store/lists.sh [duration, default 10s] [templates, default 10000]
set -euo pipefail

DURATION=${1:-10s}
TEMPLATES=${2:-10000}
CONNECTIONS=8
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/kivo-bench-lists.XXXXXX)

command -v wrk >/dev/null || {
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk
}
# KIVO_BIN: a kivo-registry built elsewhere (then nothing is built here).
[ -n "${KIVO_BIN:-}" ] || make -C "$ROOT" release >/dev/null
SERVER_BIN=${KIVO_BIN:-$ROOT/build/release/kivo-registry}

pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

python3 "$ROOT/bench/store/generate_store.py" "$WORK/store" "$TEMPLATES" 1
# Directory times as an older store has them (fresh times are re-read every time).
find "$WORK/store/vm_dir" -maxdepth 1 -exec touch -d '-1 minute' {} +
mkdir -p "$WORK/logs"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$SERVER_BIN" -listen_addr "127.0.0.1:$PORT" -base-path "$WORK/store" -log_dir "$WORK/logs" \
  -stderrthreshold=3 >"$WORK/server.out" 2>&1 &
pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$PORT/registry/status" >/dev/null && break; sleep 0.1; done

for target in /registry/vm /registry/v2/vm "/registry/vm?id=vm00042"; do
  first=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$PORT$target")
  echo "== GET $target ($TEMPLATES templates; first request ${first}s) =="
  wrk -t2 -c$CONNECTIONS -d"$DURATION" --latency "http://127.0.0.1:$PORT$target" |
    grep -E 'Requests/sec| 50%| 99%'
done
echo "server RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status) peak"
