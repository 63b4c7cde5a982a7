#!/usr/bin/env bash
# The console's first screen at 10,000 templates (target: within 1 s), in
# headless Chromium against the Release server over a generated store (one
# version each), beside the list itself fetched with curl in the same run:
#   - the console's summary and the v2 list with curl, cold (the first
#     request after start reads every row) and warm (median of 5);
#   - the first screen, as the page marks it, on a cold list cache (the
#     browser's first load right after start) and then warm (ROUNDS loads);
#   - the requests the open page makes in 12 s.
#
#   flock /work/bench.lock bench/console/first_screen.sh [rounds, default 5] [templates, default 10000]
# KIVO_BIN uses a ready binary.
set -euo pipefail

ROUNDS=${1:-5}
TEMPLATES=${2:-10000}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/kivo-bench-console.XXXXXX)
BROWSER=$(command -v chromium-headless-shell || echo /usr/lib/chromium/chromium-headless-shell)
[ -x "$BROWSER" ] || { echo "chromium-headless-shell is needed (make test-deps)" >&2; exit 1; }

[ -n "${KIVO_BIN:-}" ] || make -C "$ROOT" release >/dev/null
SERVER_BIN=${KIVO_BIN:-$ROOT/build/release/kivo-registry}

pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start() {
  PORT=$(free_port)
  INTERNAL=$(free_port)
  "$SERVER_BIN" -listen_addr "127.0.0.1:$PORT" -internal_listen_addr "127.0.0.1:$INTERNAL" \
    -base-path "$WORK/store" -log_dir "$WORK/logs" -stderrthreshold=3 >"$WORK/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$INTERNAL/registry/status" >/dev/null && break; sleep 0.1; done
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
fetch_ms() { curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$INTERNAL$1" | awk '{printf "%.0f", $1 * 1000}'; }
median_ms() {
  for _ in 1 2 3 4 5; do fetch_ms "$1"; echo; done | sort -n | sed -n 3p
}

python3 "$ROOT/bench/store/generate_store.py" "$WORK/store" "$TEMPLATES" 1
# Directory times as an older store has them (fresh times are re-read every time).
find "$WORK/store/vm_dir" -maxdepth 1 -exec touch -d '-1 minute' {} +
find "$WORK/store/vm_dir" -mindepth 2 -maxdepth 2 -exec touch -d '-1 minute' {} +
mkdir -p "$WORK/logs"

echo "== $TEMPLATES templates: the list with curl (internal listener) =="
start
echo "GET /console/api/templates cold: $(fetch_ms /console/api/templates) ms," \
  "$(curl -s "http://127.0.0.1:$INTERNAL/console/api/templates" | wc -c) bytes"
echo "GET /console/api/templates warm: $(median_ms /console/api/templates) ms (median of 5)"
echo "GET /registry/v2/vm warm: $(median_ms /registry/v2/vm) ms (median of 5)"
echo "GET /console/api/space: $(fetch_ms /console/api/space) ms first, $(median_ms /console/api/space) ms median of 5"
stop

echo "== the first screen in headless Chromium: the first load right after start (cold cache) =="
start
python3 "$ROOT/bench/console/first_screen.py" "$BROWSER" "http://127.0.0.1:$INTERNAL" 1 | grep '^round'
echo "== then $ROUNDS loads with the cache warm, and what the open page asks for =="
python3 "$ROOT/bench/console/first_screen.py" "$BROWSER" "http://127.0.0.1:$INTERNAL" "$ROUNDS"
echo "server RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status) peak"
