#!/usr/bin/env bash
# Concurrent downloads over HTTP/2 of kivo-registry beside nginx, both on
# loopback in one run, with the same certificate and suite (nginx_conf.sh):
# COUNT (16) downloads of one FILE_MIB (256) MiB file with curl --http2, as
# a new user would fetch them,
#   1. on COUNT connections (one curl each),
#   2. as COUNT streams of one connection (one curl --parallel),
#   3. on COUNT connections over HTTPS/1.1, for reference;
# each phase gives MB/s (all bytes over the phase's wall time), the server's
# CPU seconds per GB (user and system time of all its processes over the
# phase) and its peak RSS, each with the ratio kivo/nginx. Both servers run
# pinned to the same CPUs (SERVER_CPUS; nginx with one worker per CPU) and
# the clients to others (CLIENT_CPUS), so neither server has more cores
# than the other nor shares them with the clients. Rounds interleave (kivo
# first in odd rounds, nginx first in even ones); figures are medians.
#
#   bench/tls/h2_downloads.sh
# Environment: ROUNDS (2), COUNT (16), FILE_MIB (256), SERVER_CPUS (0-3),
#   CLIENT_CPUS (4-11), PHASES (a regular expression: only the phases whose
#   name matches), PROFILE=1 (perf record of kivo-registry in each phase's
#   first round; the reports land in $WORK/perf-*.txt, with KEEP_WORK=1;
#   installs linux-perf when missing), KIVO_BIN, BENCH_TMP, KEEP_WORK=1.
#   MB are 10^6 bytes.
set -euo pipefail
# shellcheck source=../transfer/lib.sh
source "$(dirname "$0")/../transfer/lib.sh"
# shellcheck source=nginx_conf.sh
source "$(dirname "$0")/nginx_conf.sh"

ROUNDS=${ROUNDS:-2}
COUNT=${COUNT:-16}
SIZE=$((${FILE_MIB:-256} * MIB))
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-11}
PHASES=${PHASES:-.}
PROFILE=${PROFILE:-0}

bench_init "$SIZE"
install_tools
require_kivo
prepare_tls_bench
command -v taskset >/dev/null || die "taskset missing (util-linux)"
if [ "$PROFILE" = 1 ] && ! perf --version >/dev/null 2>&1; then
  log "installing linux-perf"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq linux-perf
fi
server_cpu_count=$(taskset -c "$SERVER_CPUS" nproc)

STORE=$WORK/store
mkdir -p "$STORE/images_dir" "$STORE/logs"
chmod 755 "$STORE" "$STORE/images_dir"
make_random_file "$STORE/images_dir/big.img" "$SIZE"
chmod 644 "$STORE/images_dir/big.img"

kport=$(free_port)
taskset -c "$SERVER_CPUS" "$KIVO_BIN" -listen_addr "127.0.0.1:$kport" -base-path "$STORE" \
  -log_dir "$STORE/logs" -use-https -server-cert "$CERTS/server.pem" \
  -server-key "$CERTS/server.key" -cipher-suites "$SUITE_NAME" >"$WORK/kivo.out" 2>&1 &
KIVO_PID=$!
bench_pids+=("$KIVO_PID")
KIVO_URL="https://127.0.0.1:$kport/download/images_dir/big.img"

nport=$(free_port)
write_nginx_conf "$CERTS" "$STORE" "$nport"
sed -i "s/^worker_processes auto;/worker_processes $server_cpu_count;/" "$WORK/nginx/nginx.conf"
taskset -c "$SERVER_CPUS" "$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
bench_pids+=("$NGINX_PID")
NGINX_URL="https://127.0.0.1:$nport/images_dir/big.img"

CURL=(taskset -c "$CLIENT_CPUS" curl -sS --no-progress-meter --cacert "$CERTS/ca.pem" --max-time 600)
for url in "$KIVO_URL" "$NGINX_URL"; do
  for _ in $(seq 100); do
    "${CURL[@]}" -r 0-0 -o /dev/null "$url" 2>/dev/null && break
    sleep 0.1
  done
done
log "kivo-registry pid $KIVO_PID, nginx pid $NGINX_PID ($server_cpu_count workers)," \
  "both on CPUs $SERVER_CPUS; clients on CPUs $CLIENT_CPUS"

# User and system time of a server's processes, in clock ticks.
cpu_ticks() { # pid
  local pid total=0 t
  for pid in $(process_tree "$1"); do
    t=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }' || true)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
TICKS=$(getconf CLK_TCK)

# The phase's downloads against one server: prints "MB/s cpu-s/GB connections".
run_downloads() { # mode url pid profile-name
  local mode=$1 url=$2 pid=$3 out=$WORK/downloads.out start end ticks perf_pid="" i
  local args=()
  : >"$out"
  if [ -n "$4" ]; then
    perf record -q -g -F 499 -p "$pid" -o "$WORK/perf-$4.data" 2>/dev/null &
    perf_pid=$!
    sleep 0.5
  fi
  ticks=$(cpu_ticks "$pid")
  start=$(now_ns)
  case $mode in
    connections | https1)
      local flag=--http2
      [ "$mode" = https1 ] && flag=--http1.1
      for i in $(seq "$COUNT"); do
        "${CURL[@]}" "$flag" -o /dev/null -w '%{http_code} %{size_download} %{num_connects}\n' \
          "$url" >>"$out" &
      done
      wait_downloads "$COUNT"
      ;;
    streams)
      for _ in $(seq "$COUNT"); do args+=(-o /dev/null "$url"); done
      "${CURL[@]}" --http2 --parallel --parallel-max "$COUNT" \
        -w '%{http_code} %{size_download} %{num_connects}\n' "${args[@]}" >>"$out"
      ;;
  esac
  end=$(now_ns)
  ticks=$(($(cpu_ticks "$pid") - ticks))
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    perf report -i "$WORK/perf-$4.data" --stdio --no-children --percent-limit 0.7 \
      >"$WORK/perf-$4.txt" 2>/dev/null || true
  fi
  awk -v want="$SIZE" -v n="$COUNT" '$1 != 200 || $2 != want { bad++ } END {
    if (bad || NR != n) { print "bad downloads: " bad " of " NR > "/dev/stderr"; exit 1 } }' "$out" ||
    die "downloads from $url failed: $(sort "$out" | uniq -c | head -3)"
  awk -v bytes="$((SIZE * COUNT))" -v ns="$((end - start))" -v ticks="$ticks" -v hz="$TICKS" \
    '{ c += $3 } END { printf "%.0f %.3f %d\n", bytes / (ns / 1e9) / 1e6, ticks / hz / (bytes / 1e9), c }' "$out"
}

# Waits for the last `count` background curls of this shell.
wait_downloads() { # count
  local pids
  mapfile -t pids < <(jobs -p | tail -n "$1")
  wait "${pids[@]}"
}

results=()
phase() { # name mode
  local name=$1 mode=$2 round order k_mbs=() k_cpu=() n_mbs=() n_cpu=() krss nrss m c x
  [[ $name =~ $PHASES ]] || return 0
  reset_peak_rss "$KIVO_PID"
  reset_peak_rss "$NGINX_PID"
  for round in $(seq "$ROUNDS"); do
    order="kivo nginx"
    [ $((round % 2)) = 0 ] && order="nginx kivo"
    for server in $order; do
      local profile=""
      [ "$PROFILE" = 1 ] && [ "$round" = 1 ] && [ "$server" = kivo ] && profile=$mode
      if [ "$server" = kivo ]; then
        read -r m c x <<<"$(run_downloads "$mode" "$KIVO_URL" "$KIVO_PID" "$profile")"
        k_mbs+=("$m")
        k_cpu+=("$c")
      else
        read -r m c x <<<"$(run_downloads "$mode" "$NGINX_URL" "$NGINX_PID" "")"
        n_mbs+=("$m")
        n_cpu+=("$c")
      fi
      [ -n "$m" ] || die "$name: no figures from $server"
      log "$name round $round: $server $m MB/s, $c CPU s/GB, $x connection(s)"
    done
  done
  krss=$(peak_rss_kib "$KIVO_PID")
  nrss=$(peak_rss_kib "$NGINX_PID")
  local km kc nm nc
  km=$(median "${k_mbs[@]}")
  kc=$(median "${k_cpu[@]}")
  nm=$(median "${n_mbs[@]}")
  nc=$(median "${n_cpu[@]}")
  results+=("$(printf '%-40s kivo %6s MB/s %6s CPU s/GB %6s MiB | nginx %6s MB/s %6s CPU s/GB %6s MiB | ratio %s, CPU %s, RSS %s' \
    "$name" "$km" "$kc" "$(kib_to_mib "$krss")" "$nm" "$nc" "$(kib_to_mib "$nrss")" \
    "$(ratio "$km" "$nm")" "$(ratio "$kc" "$nc")" "$(ratio "$krss" "$nrss")")")
  log "${results[-1]}"
}

warm_cache "$STORE/images_dir/big.img"
phase "$COUNT x $((SIZE / MIB)) MiB, HTTP/2, $COUNT connections" connections
phase "$COUNT x $((SIZE / MIB)) MiB, HTTP/2, 1 connection" streams
phase "$COUNT x $((SIZE / MIB)) MiB, HTTPS/1.1, $COUNT connections" https1

echo
echo "targets: MB/s ratio >= 1.0, CPU ratio <= 1.0 (CPU s/GB kivo/nginx), RSS ratio <= 1.0"
printf '%s\n' "${results[@]}"
[ "$PROFILE" = 1 ] && log "profiles: $WORK/perf-*.txt (KEEP_WORK=1 keeps them)"
exit 0
