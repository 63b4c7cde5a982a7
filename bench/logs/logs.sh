#!/usr/bin/env bash
# Benchmarks of the central log service against the Release kivo-registry on
# loopback, each side by side with its reference in one run:
#   ingest   POST /log under wrk (64 connections, Lua body) vs GET
#            /registry/status of the same server; every accepted line is
#            then looked for in the files
#   fanout   200 subscribers of one live stream while 1,000 lines/s are
#            posted: lines delivered to every subscriber, latency p50/p99,
#            server RSS
#   archive  GET /log/archive of 1 GiB of log files vs
#            `tar czf - dir > /dev/null` on the same files
#   services POST /log naming one service vs naming 10,000 services in
#            turn (more than the writer keeps open, so files are closed
#            and reopened all the time), twice: while the services'
#            directories and files are created, then with all of them
#            there; lines/s, the server's peak descriptors, every
#            accepted line looked for in the files
#
#   bench/logs/logs.sh [ingest|fanout|archive|services|all]   (default all)
# Environment: KIVO_BIN (default build/release/kivo-registry, built with
# `make release` when missing), DURATION (wrk, default 10s), ARCHIVE_MIB
# (default 1024), SUBSCRIBERS (200), RATE (1000), FANOUT_SECONDS (10),
# SERVICES (10000).
set -euo pipefail

WHAT=${1:-all}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE=$ROOT/bench/logs
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
ARCHIVE_MIB=${ARCHIVE_MIB:-1024}
SUBSCRIBERS=${SUBSCRIBERS:-200}
RATE=${RATE:-1000}
FANOUT_SECONDS=${FANOUT_SECONDS:-10}
SERVICES=${SERVICES:-10000}
# Work data on the repository's disk (never a tmpfs), so writes are real.
mkdir -p "$ROOT/build"
WORK=$(mktemp -d "$ROOT/build/kivo-bench-logs.XXXXXX")

command -v wrk >/dev/null || {
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk
}

SERVER_BIN=${KIVO_BIN:-$ROOT/build/release/kivo-registry}
[ -x "$SERVER_BIN" ] || make -C "$ROOT" release >/dev/null

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do timeout 15 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# A bound on the whole run.
(
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  sleep "${BENCH_LIMIT_SECONDS:-1200}" &
  sleeper=$!
  wait "$sleeper"
  echo "benchmark exceeded its time, stopping" >&2
  kill -TERM $$
) </dev/null >/dev/null 2>&1 &
pids+=($!)

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_mib() { awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }

PORT=$(free_port)
STORE=$WORK/store
mkdir -p "$STORE/logs"
"$SERVER_BIN" -listen_addr "127.0.0.1:$PORT" -base-path "$STORE" -log_dir "$STORE/logs" \
  >"$WORK/kivo.out" 2>&1 &
KIVO_PID=$!
pids+=("$KIVO_PID")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/registry/status" >/dev/null && break; sleep 0.1; done
CENTRAL=$STORE/files/central-logs

# Lines in a service's files, headers not counted.
count_lines() {
  local dir=$CENTRAL/$1 files lines
  files=$(find "$dir" -maxdepth 1 -type f | wc -l)
  lines=$(find "$dir" -maxdepth 1 -type f -exec cat {} + | wc -l)
  echo $((lines - files))
}

wrk_rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
wrk_p99() { awk '$1 == "99%" {print $2}' "$1"; }

bench_ingest() {
  log "ingest: GET /registry/status, then POST /log, wrk $CONNECTIONS connections, $DURATION each"
  wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$PORT/registry/status" >"$WORK/status.txt"
  wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --latency -s "$HERE/post_line.lua" "http://127.0.0.1:$PORT/log" >"$WORK/post.txt"
  local ok
  ok=$(awk '/^replies_ok/ {print $2}' "$WORK/post.txt")
  # Lines reach the files when the queue runs empty; give it a moment.
  local found=0
  for _ in $(seq 50); do
    found=$(count_lines bench)
    [ "$found" -ge "$ok" ] && break
    sleep 0.2
  done
  local status_rate post_rate
  status_rate=$(wrk_rate "$WORK/status.txt")
  post_rate=$(wrk_rate "$WORK/post.txt")
  printf 'ingest: POST /log %s req/s (p99 %s), GET /registry/status %s req/s (p99 %s), ratio %s\n' \
    "$post_rate" "$(wrk_p99 "$WORK/post.txt")" "$status_rate" "$(wrk_p99 "$WORK/status.txt")" \
    "$(python3 -c "print(f'{$post_rate / $status_rate:.2f}')")"
  printf 'ingest: %s lines answered 200, %s lines in the files, other replies %s\n' \
    "$ok" "$found" "$(awk '/^replies_other/ {print $2}' "$WORK/post.txt")"
}

# Descriptors the server holds now.
descriptors() { find "/proc/$KIVO_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# Content lines in the files of the service directories matching `$1`.
lines_under() {
  find "$CENTRAL" -mindepth 2 -maxdepth 2 -type f -path "$CENTRAL/$1/*" -exec cat {} + |
    grep -vc '^Log file created at: ' || true
}

# One wrk run of POST /log over `$1` services (1: the one service "bench"),
# whose directories match `$2`; prints "rate peak_descriptors ok other
# lines_added".
ingest_over() {
  local n=$1 out=$WORK/services-$1.txt peak=0 d before_lines
  before_lines=$(lines_under "$2")
  SERVICES=$n wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --latency -s "$HERE/post_line.lua" \
    "http://127.0.0.1:$PORT/log" >"$out" &
  local wrk_pid=$!
  while kill -0 "$wrk_pid" 2>/dev/null; do
    d=$(descriptors); [ "$d" -gt "$peak" ] && peak=$d
    sleep 0.2
  done
  wait "$wrk_pid"
  local ok found=0
  ok=$(awk '/^replies_ok/ {print $2}' "$out")
  for _ in $(seq 50); do
    found=$(($(lines_under "$2") - before_lines))
    [ "$found" -ge "$ok" ] && break
    sleep 0.2
  done
  echo "$(wrk_rate "$out") $peak $ok $(awk '/^replies_other/ {print $2}' "$out") $found"
}

bench_services() {
  log "services: POST /log over 1 and over $SERVICES services, wrk $CONNECTIONS connections, $DURATION each"
  local before one creating many
  before=$(descriptors)
  one=$(ingest_over 1 bench)
  creating=$(ingest_over "$SERVICES" 'svc-*')
  many=$(ingest_over "$SERVICES" 'svc-*')
  python3 - "$before" "$SERVICES" $one $creating $many <<'PY'
import sys
before, n = int(sys.argv[1]), int(sys.argv[2])
runs = {"1 service": sys.argv[3:8], f"{n} services, creating": sys.argv[8:13],
        f"{n} services, all there": sys.argv[13:18]}
base = float(runs["1 service"][0])
for name, (rate, peak, ok, other, found) in runs.items():
    print(f"services: {name}: {float(rate):.0f} lines/s (ratio {float(rate) / base:.2f}), "
          f"peak descriptors {peak} (idle {before}); answered 200 {ok}, in the files {found}, "
          f"other replies {other}")
PY
}

bench_fanout() {
  log "fanout: $SUBSCRIBERS subscribers, $RATE lines/s for $FANOUT_SECONDS s"
  curl -sf -d '{"machine_name":"bench","service":"fan","content":"start"}' "http://127.0.0.1:$PORT/log" >/dev/null
  for _ in $(seq 50); do [ -e "$CENTRAL/fan/fan.log" ] && break; sleep 0.1; done
  clang++ -std=c++20 -O2 -pthread -o "$WORK/fanout" "$HERE/fanout.cc"
  "$WORK/fanout" "$PORT" fan "$SUBSCRIBERS" "$RATE" "$FANOUT_SECONDS"
  printf 'fanout: server peak RSS %s MiB\n' "$(rss_mib "$KIVO_PID")"
}

bench_archive() {
  log "archive: generating $ARCHIVE_MIB MiB of log files"
  local dir=$CENTRAL/big
  mkdir -p "$dir"
  python3 - "$dir" "$ARCHIVE_MIB" <<'PY'
import os, random, sys
d, mib = sys.argv[1], int(sys.argv[2])
random.seed(7)
words = ["build", "step", "finished", "artifact", "upload", "cache", "hit", "miss", "node",
         "vm", "template", "pull", "push", "error", "retry", "ok", "queue", "worker", "disk"]
pool = ["10.0.%d.%d:%d (node%d) %s \n" % (random.randrange(256), random.randrange(256),
        random.randrange(1024, 65535), random.randrange(64),
        " ".join(random.choice(words) + str(random.randrange(10**random.randrange(1, 7)))
                 for _ in range(random.randrange(4, 16))))
        for _ in range(20000)]
per_file = 256 * 1024 * 1024
left = mib * 1024 * 1024
n = 0
while left > 0:
    size = min(per_file, left)
    with open(os.path.join(d, "big.log.20261215-%06d.1" % n), "w") as f:
        f.write("Log file created at: 2026/12/15 00:00:00\n")
        written = 0
        while written < size:
            chunk = "".join(random.choices(pool, k=4096))
            f.write(chunk)
            written += len(chunk)
    left -= size
    n += 1
PY
  ln -sf "big.log.20261215-000000.1" "$dir/big.log"
  local bytes
  bytes=$(du -sb "$dir" | awk '{print $1}')
  cat "$dir"/big.log.* >/dev/null  # both read from the page cache
  log "archive: tar czf"
  local t0 t1 t2
  t0=$(date +%s.%N)
  tar czf - -C "$dir" . >/dev/null
  t1=$(date +%s.%N)
  log "archive: GET /log/archive"
  curl -sf -o "$WORK/archive.tgz" "http://127.0.0.1:$PORT/log/archive?service=big"
  t2=$(date +%s.%N)
  python3 - "$bytes" "$t0" "$t1" "$t2" "$(stat -c %s "$WORK/archive.tgz")" <<'PY'
import sys
b, t0, t1, t2, out = int(sys.argv[1]), *map(float, sys.argv[2:5]), int(sys.argv[5])
tar, ours = b / (t1 - t0) / 1e6, b / (t2 - t1) / 1e6
print(f"archive: {b / 2**20:.0f} MiB: GET /log/archive {ours:.0f} MB/s ({t2 - t1:.1f} s, "
      f"{out / 2**20:.0f} MiB out), tar czf {tar:.0f} MB/s ({t1 - t0:.1f} s), ratio {ours / tar:.2f}")
PY
  tar tzf "$WORK/archive.tgz" >/dev/null && echo "archive: the archive reads back"
  rm -f "$WORK/archive.tgz"
  printf 'archive: server peak RSS %s MiB\n' "$(rss_mib "$KIVO_PID")"
}

case "$WHAT" in
  ingest) bench_ingest ;;
  fanout) bench_fanout ;;
  archive) bench_archive ;;
  services) bench_services ;;
  all) bench_ingest; bench_fanout; bench_archive; bench_services ;;
  *) echo "usage: $0 [ingest|fanout|archive|services|all]" >&2; exit 2 ;;
esac
