#!/usr/bin/env bash
# Small requests as a file download, beside nginx serving the same file, both
# on loopback in one run: GET /files/small.txt (a 100-byte file of the
# server's file store) over plain HTTP/1.1 and HTTPS/1.1 (wrk, kept-alive
# connections) and HTTP/2 (h2load, many streams per connection), then TLS
# handshakes per second (openssl s_time), new sessions and resumed. Same
# certificate (ECDSA P-256 of the test set-up) and suite (TLS 1.2,
# ECDHE-ECDSA-AES128-GCM-SHA256) on both servers. For each phase: requests/s,
# p50/p99 latency, the ratio kivo/nginx and the peak RSS of each server in
# that phase. Every phase runs both servers ROUNDS times, interleaved (kivo
# first in odd rounds, nginx first in even ones).
#
#   bench/tls/small_requests.sh
# Environment: ROUNDS (2), SECONDS_EACH (10), CONNECTIONS (64, wrk),
#   H2_CONNECTIONS (8) and H2_STREAMS (32) for h2load, PHASES (a regular
#   expression: only the phases whose name matches, such as PHASES=handshakes),
#   SERVER_CPUS and CLIENT_CPUS (taskset lists; when set, both servers run on
#   SERVER_CPUS, nginx with one worker per CPU of them, and every client on
#   CLIENT_CPUS, so a server's share of the cores does not depend on how many
#   threads it runs beside the client's), KIVO_BIN, BENCH_TMP, KEEP_WORK=1.
set -euo pipefail
# shellcheck source=../transfer/lib.sh
source "$(dirname "$0")/../transfer/lib.sh"
# shellcheck source=nginx_conf.sh
source "$(dirname "$0")/nginx_conf.sh"

ROUNDS=${ROUNDS:-2}
SECONDS_EACH=${SECONDS_EACH:-10}
CONNECTIONS=${CONNECTIONS:-64}
H2_CONNECTIONS=${H2_CONNECTIONS:-8}
H2_STREAMS=${H2_STREAMS:-32}
PHASES=${PHASES:-.}
SERVER_CPUS=${SERVER_CPUS:-}
CLIENT_CPUS=${CLIENT_CPUS:-}
# Runs a server (on_server, only in the background: it becomes the server, so
# $! is the server's pid) or a client (on_client) on its CPUs, if set.
on_server() { if [ -n "$SERVER_CPUS" ]; then exec taskset -c "$SERVER_CPUS" "$@"; else exec "$@"; fi; }
on_client() { if [ -n "$CLIENT_CPUS" ]; then taskset -c "$CLIENT_CPUS" "$@"; else "$@"; fi; }
FILE_PATH=/files/small.txt

bench_init 0
install_tools
require_kivo
prepare_tls_bench

# One store for both kivo processes; nginx serves the same directory.
STORE=$WORK/store
mkdir -p "$STORE/files" "$STORE/logs-plain" "$STORE/logs-tls"
chmod 755 "$STORE" "$STORE/files"
printf '%099d\n' 0 >"$STORE/files/small.txt"
chmod 644 "$STORE/files/small.txt"

start_server() { # name port extra-args...
  local name=$1 port=$2
  shift 2
  on_server "$KIVO_BIN" -listen_addr "127.0.0.1:$port" -base-path "$STORE" -log_dir "$STORE/logs-$name" \
    "$@" >"$WORK/kivo-$name.out" 2>&1 &
  bench_pids+=("$!")
}
kplain=$(free_port)
start_server plain "$kplain"
KPLAIN_PID=${bench_pids[-1]}
ktls=$(free_port)
start_server tls "$ktls" -use-https -server-cert "$CERTS/server.pem" \
  -server-key "$CERTS/server.key" -cipher-suites "$SUITE_NAME"
KTLS_PID=${bench_pids[-1]}

nplain=$(free_port)
ntls=$(free_port)
write_nginx_conf "$CERTS" "$STORE" "$ntls" "$nplain"
if [ -n "$SERVER_CPUS" ]; then
  sed -i "s/^worker_processes auto;/worker_processes $(taskset -c "$SERVER_CPUS" nproc);/" \
    "$WORK/nginx/nginx.conf"
fi
on_server "$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
bench_pids+=("$NGINX_PID")

wait_get() { # url
  local _
  for _ in $(seq 100); do
    curl -fsS --cacert "$CERTS/ca.pem" --max-time 2 -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  die "no answer from $1"
}
for url in "http://127.0.0.1:$kplain$FILE_PATH" "https://127.0.0.1:$ktls$FILE_PATH" \
  "http://127.0.0.1:$nplain$FILE_PATH" "https://127.0.0.1:$ntls$FILE_PATH"; do
  wait_get "$url"
done
body=$(curl -fsS --cacert "$CERTS/ca.pem" "https://127.0.0.1:$ktls$FILE_PATH")
[ "$body" = "$(cat "$STORE/files/small.txt")" ] || die "kivo served another body for $FILE_PATH"
log "kivo-registry pids $KPLAIN_PID (plain :$kplain) $KTLS_PID (TLS :$ktls), nginx pid $NGINX_PID (:$nplain, :$ntls)"

# Each prints "req/s p50_ms p99_ms".
wrk_run() { # url
  local out
  out=$(on_client wrk -t 2 -c "$CONNECTIONS" -d "${SECONDS_EACH}s" --latency "$1" 2>&1)
  echo "$out" | grep -q 'Non-2xx' && die "wrk saw failures on $1: $(echo "$out" | grep Non-2xx)"
  echo "$out" | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000
      return v }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    /^Requests\/sec:/ { rate = $2 }
    END { printf "%.0f %.2f %.2f\n", rate, p50, p99 }'
}
h2_run() { # url
  local out logf=$WORK/h2load.log
  rm -f "$logf"
  out=$(on_client h2load -D "$SECONDS_EACH" -c "$H2_CONNECTIONS" -m "$H2_STREAMS" -t 1 --log-file="$logf" "$1" 2>&1) ||
    die "h2load failed: $out"
  echo "$out" | grep -q ' 0 failed, 0 errored' || die "h2load saw failures: $(echo "$out" | grep requests:)"
  local rate
  rate=$(echo "$out" | awk '/^finished in/ { gsub(",", "", $4); printf "%.0f", $4 }')
  # The log holds one line per request: start, status, time in microseconds.
  awk '{ print $3 }' "$logf" | sort -n | awk -v rate="$rate" '
    { v[NR] = $1 }
    END { printf "%s %.2f %.2f\n", rate, v[int(NR * 0.50) + 1] / 1000, v[int(NR * 0.99) + 1] / 1000 }'
}
handshakes() { # port new|reuse
  local out
  out=$(on_client openssl s_time -connect "127.0.0.1:$1" -"$2" -time "$SECONDS_EACH" -cipher "$SUITE_OPENSSL" \
    -CAfile "$CERTS/ca.pem" 2>&1)
  echo "$out" | awk '/connections in .* real seconds/ { c = $1; s = $4 }
    END { if (s > 0) printf "%.0f - -\n", c / s; else print "0 - -" }'
}

# Median of latencies, or "-" where the tool measures none.
median_ms() { if [ "$1" = - ]; then echo -; else median "$@"; fi; }

results=()
phase() { # name kivo-pid "kivo command" "nginx command"
  local name=$1 kpid=$2 round k n krate kp50 kp99 nrate np50 np99 krss=0 nrss=0 rss
  local ks=() ns=() k50=() n50=() k99=() n99=()
  [[ $name =~ $PHASES ]] || return 0
  for round in $(seq "$ROUNDS"); do
    # Odd rounds measure kivo first, even rounds nginx first, so neither
    # always runs on the machine as the other left it.
    local order=(kivo nginx) who
    [ $((round % 2)) -eq 0 ] && order=(nginx kivo)
    for who in "${order[@]}"; do
      if [ "$who" = kivo ]; then
        reset_peak_rss "$kpid"
        read -r krate kp50 kp99 <<<"$(eval "$3")"
        rss=$(peak_rss_kib "$kpid")
        [ "$rss" -gt "$krss" ] && krss=$rss
      else
        reset_peak_rss "$NGINX_PID"
        read -r nrate np50 np99 <<<"$(eval "$4")"
        rss=$(peak_rss_kib "$NGINX_PID")
        [ "$rss" -gt "$nrss" ] && nrss=$rss
      fi
    done
    log "$name round $round: kivo $krate req/s (p50 $kp50, p99 $kp99 ms), nginx $nrate req/s (p50 $np50, p99 $np99 ms), ratio $(ratio "$krate" "$nrate")"
    ks+=("$krate") ns+=("$nrate") k50+=("$kp50") n50+=("$np50") k99+=("$kp99") n99+=("$np99")
  done
  k=$(median "${ks[@]}")
  n=$(median "${ns[@]}")
  results+=("$(printf '%-26s kivo %7.0f req/s p50 %5s p99 %6s ms %5s MiB | nginx %7.0f req/s p50 %5s p99 %6s ms %5s MiB | ratio %s' \
    "$name" "$k" "$(median_ms "${k50[@]}")" "$(median_ms "${k99[@]}")" "$(kib_to_mib "$krss")" \
    "$n" "$(median_ms "${n50[@]}")" "$(median_ms "${n99[@]}")" "$(kib_to_mib "$nrss")" "$(ratio "$k" "$n")")")
}

phase "small file, HTTP/1.1" "$KPLAIN_PID" "wrk_run http://127.0.0.1:$kplain$FILE_PATH" \
  "wrk_run http://127.0.0.1:$nplain$FILE_PATH"
phase "small file, HTTPS/1.1" "$KTLS_PID" "wrk_run https://127.0.0.1:$ktls$FILE_PATH" \
  "wrk_run https://127.0.0.1:$ntls$FILE_PATH"
phase "small file, HTTP/2" "$KTLS_PID" "h2_run https://127.0.0.1:$ktls$FILE_PATH" \
  "h2_run https://127.0.0.1:$ntls$FILE_PATH"
phase "handshakes/s, new" "$KTLS_PID" "handshakes $ktls new" "handshakes $ntls new"
phase "handshakes/s, resumed" "$KTLS_PID" "handshakes $ktls reuse" "handshakes $ntls reuse"

echo
echo "$(nproc) CPUs${SERVER_CPUS:+ (servers on $SERVER_CPUS, clients on ${CLIENT_CPUS:-any})}, ${SECONDS_EACH}s per measurement, median of $ROUNDS rounds; wrk $CONNECTIONS connections, h2load $H2_CONNECTIONS x $H2_STREAMS streams"
printf '%s\n' "${results[@]}"
