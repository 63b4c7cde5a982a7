#!/usr/bin/env bash
# Small-request rate of the server: wrk against GET /registry/status of the
# Release kivo-registry (router, middleware and envelope included), side by side with nginx serving a static file of
# the same reply, both on loopback in one run. Reports requests/s, p50/p99
# latency, the rate ratio and the peak RSS of both servers.
#
#   bench/http/status_rate.sh [duration, default 10s] [connections, default 64]
set -euo pipefail

DURATION=${1:-10s}
CONNECTIONS=${2:-64}
THREADS=${THREADS:-2}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/kivo-bench-http.XXXXXX)
chmod 755 "$WORK"  # nginx workers may run as another user

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# The Release server, built by the project's own command.
make -C "$ROOT" release >/dev/null
SERVER_BIN=${KIVO_BIN:-$ROOT/build/release/kivo-registry}

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Our server.
KIVO_PORT=$(free_port)
mkdir -p "$WORK/store/logs"
"$SERVER_BIN" -listen_addr "127.0.0.1:$KIVO_PORT" -base-path "$WORK/store" \
  -log_dir "$WORK/store/logs" >"$WORK/kivo.out" 2>&1 &
KIVO_PID=$!
pids+=("$KIVO_PID")

# nginx with the same reply as a static file.
NGINX_PORT=$(free_port)
mkdir -p "$WORK/www/registry" "$WORK/nginx"
printf '%s\n' '{"status":"OK","body":{"status":"Running","version":"bench"},"message":""}' \
  >"$WORK/www/registry/status"
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  default_type application/json;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
CONF
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
pids+=("$NGINX_PID")

for url in "http://127.0.0.1:$KIVO_PORT/registry/status" "http://127.0.0.1:$NGINX_PORT/registry/status"; do
  for _ in $(seq 50); do curl -fsS "$url" >/dev/null 2>&1 && break; sleep 0.1; done
  curl -fsS "$url" >/dev/null
done

run_wrk() {  # name url -> "rate p50 p99"
  local out
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$2")
  echo "$out" >"$WORK/$1.wrk"
  local rate p50 p99
  rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rate $p50 $p99"
}

# Peak resident set (VmHWM) in KiB of a process and its children.
peak_rss() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    local kb
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

read -r K_RATE K_P50 K_P99 < <(run_wrk kivo "http://127.0.0.1:$KIVO_PORT/registry/status")
read -r N_RATE N_P50 N_P99 < <(run_wrk nginx "http://127.0.0.1:$NGINX_PORT/registry/status")
K_RSS=$(peak_rss "$KIVO_PID")
N_RSS=$(peak_rss "$NGINX_PID")

printf '%-8s %14s %10s %10s %14s\n' server "requests/s" p50 p99 "peak RSS KiB"
printf '%-8s %14s %10s %10s %14s\n' kivo "$K_RATE" "$K_P50" "$K_P99" "$K_RSS"
printf '%-8s %14s %10s %10s %14s\n' nginx "$N_RATE" "$N_P50" "$N_P99" "$N_RSS"
awk -v k="$K_RATE" -v n="$N_RATE" 'BEGIN { printf "ratio kivo/nginx: %.2f (target >= 0.80)\n", k / n }'
echo "connections $CONNECTIONS, wrk threads $THREADS, $DURATION each, $(nproc) CPUs"
