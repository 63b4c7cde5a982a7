# shellcheck shell=bash
# shellcheck disable=SC2034 # variables set here are read by the scripts that source it
# Shared pieces of the transfer benchmarks: tool installation, a work
# directory on the store's disk, kivo-registry and nginx on loopback, peak RSS
# sampling and cleanup of every process the script started. Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
KIVO_BIN=${KIVO_BIN:-$ROOT/build/release/kivo-registry}
# Work data lives on the disk of the repository, never on a tmpfs, so the
# push figures include real writes.
BENCH_TMP=${BENCH_TMP:-$ROOT/build}
# Hard limit on the whole script; every step has its own bound as well.
BENCH_LIMIT_SECONDS=${BENCH_LIMIT_SECONDS:-1800}

MIB=$((1024 * 1024))
GIB=$((1024 * MIB))

bench_pids=()
WORK=""

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

bench_cleanup() {
  local pid
  trap - EXIT INT TERM
  # Background jobs of this shell (curl streams, servers, the watchdog),
  # each by its own id.
  for pid in "${bench_pids[@]}" $(jobs -p); do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${bench_pids[@]}" $(jobs -p); do
    timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true
  done
  if [ -n "$WORK" ] && [ -d "$WORK" ]; then
    if [ "${KEEP_WORK:-0}" = 1 ]; then
      log "work directory kept: $WORK"
    else
      rm -rf "$WORK"
    fi
  fi
}

# Sets up cleanup, the watchdog and the work directory. $1: bytes of data the
# script will hold on disk at most.
bench_init() {
  local need_bytes=$1
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  (
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$BENCH_LIMIT_SECONDS" &
    sleeper=$!
    wait "$sleeper"
    echo "benchmark exceeded ${BENCH_LIMIT_SECONDS}s, stopping" >&2
    kill -TERM $$ 2>/dev/null
  ) &
  bench_pids+=($!)

  mkdir -p "$BENCH_TMP"
  local avail
  avail=$(($(df -Pk "$BENCH_TMP" | awk 'NR==2 {print $4}') * 1024))
  if [ "$avail" -lt $((need_bytes + 2 * GIB)) ]; then
    die "need $((need_bytes / MIB)) MiB plus 2 GiB spare on $BENCH_TMP, only $((avail / MIB)) MiB free"
  fi
  WORK=$(mktemp -d "$BENCH_TMP/kivo-bench-transfer.XXXXXX")
  chmod 755 "$WORK" # nginx workers run as another user
}

install_tools() {
  local need=()
  command -v curl >/dev/null || need+=(curl)
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
  command -v openssl >/dev/null || need+=(openssl)
  if [ ${#need[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    log "installing ${need[*]}"
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  fi
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
}

require_kivo() {
  if [ ! -x "$KIVO_BIN" ]; then
    log "building $KIVO_BIN (make release)"
    make -C "$ROOT" release JOBS=2 >"$WORK/make-release.log" 2>&1 ||
      die "make release failed, see the end of $WORK/make-release.log: $(tail -3 "$WORK/make-release.log")"
  fi
  [ -x "$KIVO_BIN" ] || die "no server binary at $KIVO_BIN"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_http() { # url [any: accept any status]
  local _ fail=-f
  [ "${2:-}" = any ] && fail=""
  for _ in $(seq 100); do
    curl $fail -sS --max-time 2 -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  die "no answer from $1"
}

# Starts kivo-registry on a store; sets KIVO_PID and KIVO_URL.
start_kivo() { # store
  local store=$1 port
  mkdir -p "$store/logs"
  port=$(free_port)
  "$KIVO_BIN" -listen_addr "127.0.0.1:$port" -base-path "$store" -log_dir "$store/logs" \
    >"$WORK/kivo.out" 2>&1 &
  KIVO_PID=$!
  bench_pids+=("$KIVO_PID")
  KIVO_URL="http://127.0.0.1:$port"
  wait_http "$KIVO_URL/registry/status"
}

# Starts nginx serving root (GET, and PUT/DELETE through the dav module);
# body temporary files go to temp_dir. Sets NGINX_PID and NGINX_URL, and
# NGINX_NOPUSH_OFF_URL: the same files without TCP_CORK around sendfile.
start_nginx() { # root temp_dir
  local root=$1 temp=$2 port port2 conf
  port=$(free_port)
  port2=$(free_port)
  conf="$WORK/nginx"
  mkdir -p "$conf" "$temp"
  chmod 777 "$temp"
  cat >"$conf/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $conf/nginx.pid;
error_log $conf/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_max_body_size 0;
  client_body_temp_path $temp;
  proxy_temp_path $conf;
  fastcgi_temp_path $conf;
  uwsgi_temp_path $conf;
  scgi_temp_path $conf;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $root;
    dav_methods PUT DELETE;
    create_full_put_path on;
    dav_access user:rw group:rw all:r;
  }
  server {
    listen 127.0.0.1:$port2;
    root $root;
    tcp_nopush off;
  }
}
CONF
  "$NGINX" -c "$conf/nginx.conf" -p "$conf" &
  NGINX_PID=$!
  bench_pids+=("$NGINX_PID")
  NGINX_URL="http://127.0.0.1:$port"
  NGINX_NOPUSH_OFF_URL="http://127.0.0.1:$port2"
  wait_http "$NGINX_URL/" any
}

# Process and its direct children (nginx workers).
# shellcheck disable=SC2046 # one pid per word
process_tree() { echo "$1" $(pgrep -P "$1" || true); }

# Forgets the peak RSS so the next sample covers one phase only.
reset_peak_rss() {
  local pid
  for pid in $(process_tree "$1"); do
    echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
  done
}

# Peak RSS (VmHWM) in KiB, summed over the process and its children.
peak_rss_kib() {
  local total=0 pid kb
  for pid in $(process_tree "$1"); do
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

now_ns() { date +%s%N; }

# Median of numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Downloads `url` `streams` times at once; each must answer 200 with
# `bytes`. Prints the aggregate MB/s (all bytes over the wall time).
concurrent_downloads() { # url streams bytes
  local i pids=() t0 t1 code size
  t0=$(now_ns)
  for i in $(seq "$2"); do
    curl -sS -o /dev/null --max-time 300 -w '%{http_code} %{size_download}\n' "$1" >"$WORK/stream.$i" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || die "a concurrent download of $1 failed"; done
  t1=$(now_ns)
  for i in $(seq "$2"); do
    read -r code size <"$WORK/stream.$i"
    [ "$code" = 200 ] && [ "$size" = "$3" ] || die "download $i of $1: $code with $size bytes"
  done
  awk -v b=$(($2 * $3)) -v ns=$((t1 - t0)) 'BEGIN { printf "%.0f", b / (ns / 1e9) / 1e6 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# "met" or "NOT met" for value >= target (or <= with a third argument "max").
verdict() {
  awk -v v="$1" -v t="$2" -v mode="${3:-min}" 'BEGIN {
    if (v == "n/a") { print "n/a"; exit }
    ok = (mode == "max") ? (v + 0 < t + 0) : (v + 0 >= t + 0)
    print ok ? "met" : "NOT met" }'
}

# Writes bytes of pseudo-random data (AES-CTR keystream: incompressible,
# written for real, no holes).
make_random_file() { # path bytes
  local path=$1 bytes=$2
  log "writing $((bytes / MIB)) MiB of random data to $(basename "$path")"
  openssl enc -aes-128-ctr -nosalt -pass pass:kivo-bench -pbkdf2 </dev/zero 2>/dev/null |
    head -c "$bytes" >"$path" || true # openssl ends on SIGPIPE
  [ "$(stat -c %s "$path")" -eq "$bytes" ] || die "short data file $path"
}

# Reads a file into the page cache and reports how much of it is cached.
warm_cache() { # path
  cat "$1" >/dev/null
  cat "$1" >/dev/null
  if command -v fincore >/dev/null; then
    log "page cache: $(fincore -n -o RES,SIZE "$1" | awk '{print $1 " of " $2}') of $(basename "$1")"
  fi
}
