#!/usr/bin/env bash
# Registry API throughput on loopback, side by side with nginx in one run:
#   1. one download of a large image (default 2 GiB)
#   2. 16 concurrent downloads of a 256 MiB image (aggregate rate)
#   3. one push of the large image through the whole protocol (push check,
#      multipart push, fsync and commit) against nginx's dav PUT of the same
#      file and against cp + sync on the same disk
#   4. wrk on template information and both lists over a store of 1,000
#      templates: p50 and p99
# Reports rates, ratios and the peak RSS of both servers per phase.
#
#   bench/registry/registry_bench.sh
# Environment: BIG_MB (default 2048), MID_MB (256), CLIENTS (16), TEMPLATES
# (1000), WRK_DURATION (10s), WRK_CONNECTIONS (16), BUILD (build directory).
set -euo pipefail

BIG_MB=${BIG_MB:-2048}
MID_MB=${MID_MB:-256}
CLIENTS=${CLIENTS:-16}
TEMPLATES=${TEMPLATES:-1000}
WRK_DURATION=${WRK_DURATION:-10s}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-16}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench-registry}
# On the same disk as the build tree, so cp + sync compares like with like.
WORK=$(mktemp -d "${WORK_PARENT:-$ROOT/build}/kivo-bench-registry.XXXXXX")
chmod 755 "$WORK"  # nginx workers may run as another user

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
{ command -v nginx >/dev/null || [ -x /usr/sbin/nginx ]; } || need+=(nginx-core)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
"$NGINX" -V 2>&1 | grep -q http_dav_module || { echo "nginx lacks the dav module (install nginx-core)"; exit 1; }

MODULES='^(platform/(http|router|json|multipart)|common/(middleware|utils/flag)|registry/(http_common|storage_driver|size_cacher|registry_logic|assets|http_interface))$'
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKIVO_MODULE_FILTER="$MODULES" >/dev/null
cmake --build "$BUILD" --target kivo_registry_api_bench_server -j2 >/dev/null
SERVER_BIN=$BUILD/src/registry/http_interface/kivo_registry_api_bench_server

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Peak RSS in MiB of a process (VmHWM); reset_peak starts a new phase.
peak_mib() { awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$1/status" 2>/dev/null || echo "?"; }
reset_peak() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }
nginx_workers() { pgrep -P "$NGINX_PID" || true; }
nginx_peak() {
  local max=0 v
  for pid in $NGINX_PID $(nginx_workers); do
    v=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "$v" -gt "$max" ] && max=$v
  done
  awk -v k="$max" 'BEGIN {printf "%.1f", k/1024}'
}
reset_all() { reset_peak "$KIVO_PID"; for pid in $NGINX_PID $(nginx_workers); do reset_peak "$pid"; done; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a/b; else print "?" }'; }
mibps() { awk -v bytes="$1" -v secs="$2" 'BEGIN { printf "%.0f", bytes/1048576/secs }'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b-a }'; }

STORE=$WORK/store
mkdir -p "$STORE/images_dir" "$STORE/vm_dir" "$WORK/put" "$WORK/nginx/tmp" "$WORK/cp"
chmod 1777 "$WORK/put" "$WORK/nginx/tmp"  # nginx workers run as another user
echo "preparing ${BIG_MB} MiB and ${MID_MB} MiB images..."
dd if=/dev/urandom of="$STORE/images_dir/big.img" bs=1M count="$BIG_MB" status=none
dd if=/dev/urandom of="$STORE/images_dir/mid.img" bs=1M count="$MID_MB" status=none
BIG_BYTES=$(stat -c %s "$STORE/images_dir/big.img")
MID_BYTES=$(stat -c %s "$STORE/images_dir/mid.img")

KIVO_PORT=$(free_port)
"$SERVER_BIN" "127.0.0.1:$KIVO_PORT" "$STORE" >"$WORK/kivo.out" 2>&1 &
KIVO_PID=$!
pids+=("$KIVO_PID")

NGINX_PORT=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /download/ { alias $STORE/; }
    location /put/ {
      alias $WORK/put/;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }
  }
}
CONF
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
pids+=("$NGINX_PID")

for port in "$KIVO_PORT" "$NGINX_PORT"; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
done
KIVO=http://127.0.0.1:$KIVO_PORT
NGX=http://127.0.0.1:$NGINX_PORT

# Best of three single downloads, in seconds.
best_download() {
  local url=$1 best=999999 t
  for _ in 1 2 3; do
    t=$(curl -s -o /dev/null -w '%{time_total}' "$url")
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (b < a) ? b : a }')
  done
  echo "$best"
}
parallel_download() {
  local url=$1 start
  start=$(now)
  for _ in $(seq "$CLIENTS"); do curl -s -o /dev/null "$url" & done
  wait  # only the curls: this runs in a command substitution's subshell
  elapsed "$start"
}

echo
echo "== 1. single download of $BIG_MB MiB"
reset_all
t_kivo=$(best_download "$KIVO/download/images_dir/big.img"); rss_kivo=$(peak_mib "$KIVO_PID")
t_ngx=$(best_download "$NGX/download/images_dir/big.img"); rss_ngx=$(nginx_peak)
r_kivo=$(mibps "$BIG_BYTES" "$t_kivo"); r_ngx=$(mibps "$BIG_BYTES" "$t_ngx")
echo "kivo  ${r_kivo} MiB/s  peak RSS ${rss_kivo} MiB"
echo "nginx ${r_ngx} MiB/s  peak RSS ${rss_ngx} MiB"
echo "ratio kivo/nginx $(ratio "$r_kivo" "$r_ngx")  (target >= 0.95)"

echo
echo "== 2. $CLIENTS concurrent downloads of $MID_MB MiB"
reset_all
warm=$(parallel_download "$KIVO/download/images_dir/mid.img")  # warms the page cache
t_kivo=$(parallel_download "$KIVO/download/images_dir/mid.img"); rss_kivo=$(peak_mib "$KIVO_PID")
t_ngx=$(parallel_download "$NGX/download/images_dir/mid.img"); rss_ngx=$(nginx_peak)
r_kivo=$(mibps $((MID_BYTES * CLIENTS)) "$t_kivo"); r_ngx=$(mibps $((MID_BYTES * CLIENTS)) "$t_ngx")
echo "kivo  ${r_kivo} MiB/s aggregate  peak RSS ${rss_kivo} MiB"
echo "nginx ${r_ngx} MiB/s aggregate  peak RSS ${rss_ngx} MiB"
echo "ratio kivo/nginx $(ratio "$r_kivo" "$r_ngx")  (target >= 0.9)"

echo
echo "== 3. push of $BIG_MB MiB"
printf 'name: bench\n' >"$WORK/bench.yaml"
sync
reset_all
start=$(now)
curl -sf -o /dev/null -F "image_files=@/dev/null;filename=push.img" "$KIVO/registry/vm/head?id=bench"
curl -sf -o /dev/null -F "vm_files=@$WORK/bench.yaml;filename=bench.yaml" \
  -F "image_files=@$STORE/images_dir/big.img;filename=push.img" "$KIVO/registry/vm?id=bench"
t_kivo=$(elapsed "$start"); rss_kivo=$(peak_mib "$KIVO_PID")
[ "$(stat -c %s "$STORE/images_dir/push.img")" = "$BIG_BYTES" ] || { echo "push did not store the image"; exit 1; }
curl -sf -o /dev/null -X DELETE "$KIVO/registry/vm?id=bench"
sync
start=$(now)
curl -sf -o /dev/null -T "$STORE/images_dir/big.img" "$NGX/put/big.img"
t_ngx=$(elapsed "$start"); rss_ngx=$(nginx_peak)
rm -f "$WORK/put/big.img"
sync
start=$(now)
cp "$STORE/images_dir/big.img" "$WORK/cp/big.img" && sync
t_cp=$(elapsed "$start")
rm -f "$WORK/cp/big.img"
r_kivo=$(mibps "$BIG_BYTES" "$t_kivo"); r_ngx=$(mibps "$BIG_BYTES" "$t_ngx"); r_cp=$(mibps "$BIG_BYTES" "$t_cp")
echo "kivo push   ${r_kivo} MiB/s  peak RSS ${rss_kivo} MiB"
echo "nginx PUT   ${r_ngx} MiB/s  peak RSS ${rss_ngx} MiB"
echo "cp + sync   ${r_cp} MiB/s"
echo "ratio kivo/nginx $(ratio "$r_kivo" "$r_ngx")  (target >= 1.0); kivo/cp $(ratio "$r_kivo" "$r_cp"); nginx/cp $(ratio "$r_ngx" "$r_cp")"

echo
echo "== 4. queries over $TEMPLATES templates (wrk -c$WRK_CONNECTIONS -d$WRK_DURATION)"
for i in $(seq -w 1 "$TEMPLATES"); do
  d=$STORE/vm_dir/tpl$i/0
  mkdir -p "$d"
  printf 'name: tpl%s\ndescription: bench\n' "$i" >"$d/tpl$i.yaml"
  : >"$d/tag"; printf 'big.img\n' >"$d/images"; : >"$d/state_files"
done
reset_all
mid=$(printf "tpl%0${#TEMPLATES}d" $((TEMPLATES / 2)))
for target in "/registry/vm?id=$mid" "/registry/vm" "/registry/v2/vm"; do
  out=$(wrk -t2 -c"$WRK_CONNECTIONS" -d"$WRK_DURATION" --latency "$KIVO$target")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  printf '%-28s p50 %-9s p99 %-9s %s req/s\n' "$target" "$p50" "$p99" "$rate"
done
echo "kivo peak RSS during queries $(peak_mib "$KIVO_PID") MiB"
