#!/usr/bin/env bash
# The Release kivo-registry under attack, on loopback: one server with a TLS
# listener (HTTP/2 by ALPN) and a plain internal listener, and one attack at a
# time for SECONDS_EACH seconds:
#   none                   no attack: the legitimate client alone, for scale;
#   tls_slowloris          2,000 connections holding a TLS handshake open
#                          (1,000 silent, 1,000 after a ClientHello) and 100
#                          sending a ClientHello a byte every 0.5 s;
#   h2_rapid_reset         HEADERS + RST_STREAM in a tight loop, 4 connections;
#   h2_continuation        HEADERS then endless 16 KiB CONTINUATION frames;
#   h2_continuation_empty  the same with empty CONTINUATION frames;
#   h2_settings, h2_ping   control frame floods that never read the ACKs;
#   slow_plain, slow_tls   1,000 downloads of a 16 MiB file over HTTP/1.1
#                          (plain, TLS), 4 KiB receive buffers, 64 bytes read
#                          a second;
#   slow_h2                the same as 10 HTTP/2 connections of 100 streams;
#   slow_uploads           300 multipart uploads to /files/ over plain
#                          HTTP/1.1, each declaring 1 MiB and sending 16 bytes
#                          a second (those past the cap of uploads in progress
#                          get 503; the rest keep their handlers waiting).
# and, on a second server started with `ulimit -n` BUDGET_NOFILE (1024: a
# descriptor budget of 928) and a stall limit of BUDGET_STALL seconds (5):
#   stalled_h2             10 HTTP/2 connections of 100 GET of the file at a
#                          time with an initial stream window of 0 (no reply
#                          byte may go out), each stream the server resets
#                          asked again at once;
#   stalled_plain          1,000 HTTP/1.1 downloads of the file never read past
#                          the status line, each one the server closes opened
#                          again at once.
# Their targets: the process's descriptors below its limit (what the budget
# counts never passes the budget; the reserve holds the rest), no legitimate
# failure beyond the cap's 503, legitimate p99 < 50 ms.
# Meanwhile bench/attacks/monitor.py samples the server every 200 ms
# (threads, RSS, descriptors, CPU; and the machine's TCP buffer memory, which
# unsent replies make grow outside the RSS) and times GET /registry/status on the
# attacked listener (fresh connections every 50 ms, and a loop on one
# kept-alive connection). A table of the figures against the targets comes
# last; the raw JSON and samples stay in the work directory with KEEP_WORK=1.
#
#   bench/attacks/attacks.sh [attack ...]     (default: all, in the order above)
# Environment: SECONDS_EACH (15), KIVO_BIN (build/release/kivo-registry),
#   BENCH_TMP, KEEP_WORK=1, PYTHON (/usr/bin/python3, with python3-h2).
set -euo pipefail
# shellcheck source=../transfer/lib.sh
source "$(dirname "$0")/../transfer/lib.sh"
BENCH_LIMIT_SECONDS=${BENCH_LIMIT_SECONDS:-900}
SECONDS_EACH=${SECONDS_EACH:-15}
PYTHON=${PYTHON:-/usr/bin/python3}
HERE=$ROOT/bench/attacks
ALL=(none tls_slowloris h2_rapid_reset h2_continuation h2_continuation_empty h2_settings h2_ping
  slow_plain slow_tls slow_h2 slow_uploads stalled_h2 stalled_plain)
BUDGET_NOFILE=${BUDGET_NOFILE:-1024}
BUDGET_STALL=${BUDGET_STALL:-5}
ATTACKS=("$@")
[ ${#ATTACKS[@]} -gt 0 ] || ATTACKS=("${ALL[@]}")

# Attackers and server each hold thousands of descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -ge 8192 ] || die "descriptor limit $(ulimit -n) below 8192"
"$PYTHON" -c 'import h2, hpack' 2>/dev/null || die "python3-h2 missing (scripts/install-test-deps.sh)"
for tool in openssl curl; do
  command -v "$tool" >/dev/null || die "$tool needed"
done
bench_init $((64 * MIB))
require_kivo

CERTS=$WORK/certs
"$ROOT/src/platform/http/testing/make_test_certs.sh" "$CERTS" >/dev/null
STORE=$WORK/store
mkdir -p "$STORE/files" "$STORE/logs"
make_random_file "$STORE/files/big.bin" $((16 * MIB))
RESULTS=$WORK/results
mkdir -p "$RESULTS"
CURL=(curl -sS --max-time 5 --cacert "$CERTS/ca.pem")

# The server of SERVER_KIND: "main", or "budget" (a low descriptor limit and
# a short stall limit, for the stalled_* attacks).
SERVER_KIND=main
start_server() {
  TLS_PORT=$(free_port)
  PLAIN_PORT=$(free_port)
  local options=()
  [ "$SERVER_KIND" = budget ] && options=(-stall-timeout "${BUDGET_STALL}s")
  (
    [ "$SERVER_KIND" = budget ] && ulimit -n "$BUDGET_NOFILE"
    exec "$KIVO_BIN" -listen_addr "127.0.0.1:$TLS_PORT" -internal_listen_addr "127.0.0.1:$PLAIN_PORT" \
      -base-path "$STORE" -log_dir "$STORE/logs" -use-https \
      -server-cert "$CERTS/server.pem" -server-key "$CERTS/server.key" "${options[@]}"
  ) >>"$WORK/kivo.out" 2>&1 &
  KIVO_PID=$!
  bench_pids+=("$KIVO_PID")
  local _
  for _ in $(seq 100); do
    "${CURL[@]}" -o /dev/null "https://127.0.0.1:$TLS_PORT/registry/status" 2>/dev/null &&
      "${CURL[@]}" -o /dev/null "http://127.0.0.1:$PLAIN_PORT/registry/status" 2>/dev/null && return 0
    sleep 0.1
  done
  die "kivo-registry did not answer on 127.0.0.1:$TLS_PORT and :$PLAIN_PORT"
}

proc_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# Waits (at most 30 s) until the server is back near its idle descriptors.
settle() {
  local _
  for _ in $(seq 150); do
    [ "$(fd_count "$KIVO_PID")" -le $((IDLE_FDS + 8)) ] && return 0
    sleep 0.2
  done
  log "server still holds $(fd_count "$KIVO_PID") descriptors (idle: $IDLE_FDS)"
}

attack_command() { # name -> the command line, and the listener it hits in TARGET
  local path=/files/big.bin
  TARGET=tls
  case $1 in
  none) CMD=(-c 'import sys, time; time.sleep(float(sys.argv[1])); print("{\"attack\": \"none\"}")' "$SECONDS_EACH") ;;
  tls_slowloris) CMD=(tls_slowloris.py "$TLS_PORT" "$SECONDS_EACH") ;;
  h2_*) CMD=(h2_flood.py "${1#h2_}" "$TLS_PORT" "$SECONDS_EACH") ;;
  slow_plain)
    TARGET=plain
    CMD=(slow_downloads.py plain "$PLAIN_PORT" "$path" "$SECONDS_EACH")
    ;;
  slow_tls) CMD=(slow_downloads.py tls "$TLS_PORT" "$path" "$SECONDS_EACH") ;;
  slow_h2) CMD=(slow_downloads.py h2 "$TLS_PORT" "$path" "$SECONDS_EACH") ;;
  slow_uploads)
    TARGET=plain
    CMD=(slow_uploads.py "$PLAIN_PORT" "$SECONDS_EACH")
    ;;
  stalled_h2) CMD=(stalled_replies.py zero_window "$TLS_PORT" "$path" "$SECONDS_EACH") ;;
  stalled_plain)
    TARGET=plain
    CMD=(stalled_replies.py never_read "$PLAIN_PORT" "$path" "$SECONDS_EACH")
    ;;
  *) die "unknown attack $1 (known: ${ALL[*]})" ;;
  esac
}

# Moves to the server the attack `name` needs, once.
server_for() { # name
  local kind=main
  [[ $1 == stalled_* ]] && kind=budget
  [ "$kind" = "$SERVER_KIND" ] && return 0
  kill "$KIVO_PID" 2>/dev/null || true
  wait "$KIVO_PID" 2>/dev/null || true
  SERVER_KIND=$kind
  start_server
  sleep 2
  IDLE_FDS=$(fd_count "$KIVO_PID")
  log "$kind server pid $KIVO_PID: TLS 127.0.0.1:$TLS_PORT, plain 127.0.0.1:$PLAIN_PORT;" \
    "idle: $IDLE_FDS descriptors"
}

run_attack() { # name
  local name=$1 port tls_flag=() monitor_pid alive=1 status
  server_for "$name"
  attack_command "$name"
  settle
  port=$PLAIN_PORT
  if [ "$TARGET" = tls ]; then
    port=$TLS_PORT
    tls_flag=(--tls)
  fi
  log "$name: ${CMD[*]}"
  # The monitor covers the attack and two seconds after it.
  "$PYTHON" "$HERE/monitor.py" "$KIVO_PID" "$port" $((SECONDS_EACH + 2)) "${tls_flag[@]}" \
    --csv "$RESULTS/$name.samples.csv" >"$RESULTS/$name.monitor.json" &
  monitor_pid=$!
  bench_pids+=("$monitor_pid")
  sleep 0.5
  (cd "$HERE" && timeout $((SECONDS_EACH + 60)) "$PYTHON" "${CMD[@]}") >"$RESULTS/$name.attack.json" ||
    log "$name: attack program ended with status $?"
  wait "$monitor_pid" || log "$name: monitor ended with status $?"
  if ! kill -0 "$KIVO_PID" 2>/dev/null; then
    alive=0
    wait "$KIVO_PID" && status=0 || status=$?
    log "$name: THE SERVER DIED (status $status); its last output:"
    tail -20 "$WORK/kivo.out" >&2
    start_server
  fi
  echo "{\"alive\": $alive}" >"$RESULTS/$name.server.json"
  log "$name: $(cat "$RESULTS/$name.attack.json")"
  log "$name: $(cat "$RESULTS/$name.monitor.json")"
}

start_server
sleep 2
IDLE_THREADS=$(proc_field "$KIVO_PID" Threads)
IDLE_FDS=$(fd_count "$KIVO_PID")
CORES=$(getconf _NPROCESSORS_ONLN)
WORKER_CAP=$((16 * CORES))
[ "$WORKER_CAP" -ge 64 ] || WORKER_CAP=64
[ "$WORKER_CAP" -le 512 ] || WORKER_CAP=512
if "${CURL[@]}" --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$PLAIN_PORT/registry/status" 2>/dev/null; then
  H2C="offered"
else
  H2C="not offered"
fi
ALPN=$("${CURL[@]}" --http2 -o /dev/null -w '%{http_version}' "https://127.0.0.1:$TLS_PORT/registry/status")
log "kivo-registry pid $KIVO_PID: TLS 127.0.0.1:$TLS_PORT (ALPN gives HTTP/$ALPN), plain" \
  "127.0.0.1:$PLAIN_PORT (h2c $H2C); idle: $IDLE_THREADS threads, $IDLE_FDS descriptors;" \
  "worker cap $WORKER_CAP per listener ($CORES cores)"

for name in "${ATTACKS[@]}"; do
  run_attack "$name"
done

echo
# The budget server's descriptor budget, as the server derives it from its
# limit (see platform/budget/resource_budget.h): the limit less a reserve of
# a sixteenth, at least 96 (half of a limit below 192).
RESERVE=$((BUDGET_NOFILE / 16))
[ "$RESERVE" -ge 96 ] || RESERVE=96
if [ "$BUDGET_NOFILE" -gt $((2 * RESERVE)) ]; then
  FD_BUDGET=$((BUDGET_NOFILE - RESERVE))
else
  FD_BUDGET=$((BUDGET_NOFILE - BUDGET_NOFILE / 2))
fi
"$PYTHON" "$HERE/report.py" "$RESULTS" --worker-cap "$WORKER_CAP" --listeners 2 --idle-threads "$IDLE_THREADS" \
  --seconds "$SECONDS_EACH" --fd-budget "$FD_BUDGET" --fd-limit "$BUDGET_NOFILE" --stall "$BUDGET_STALL" "${ATTACKS[@]}"
