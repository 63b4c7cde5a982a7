#!/usr/bin/env bash
# TLS and HTTP/2 of kivo-registry beside nginx, both on loopback in one run,
# with the same certificate (ECDSA P-256 from the test set-up) and the same
# suite (TLS 1.2, ECDHE-ECDSA-AES128-GCM-SHA256), nginx with http2 on its TLS
# listener:
#   1. one 2 GiB download over HTTPS/1.1 (curl), median MB/s of ROUNDS;
#   2. the same over HTTP/2 (curl --http2);
#   3. small requests over HTTP/2 (h2load, many streams per connection):
#      kivo GET /registry/status, nginx a small static file;
#   4. small requests over HTTPS/1.1 (wrk, kept-alive connections);
#   5. TLS handshakes per second (openssl s_time), new sessions and resumed;
# with the ratio kivo/nginx and the peak RSS of each server in every phase.
# small_requests.sh measures small requests as a file download instead, over
# plain HTTP/1.1 too, with latencies.
#
#   bench/tls/tls.sh
# Environment: ROUNDS (3), BIG_MIB (2048), SECONDS_EACH (10), KIVO_BIN,
#   BENCH_TMP, KEEP_WORK=1. MB are 10^6 bytes.
set -euo pipefail
# shellcheck source=../transfer/lib.sh
source "$(dirname "$0")/../transfer/lib.sh"
# shellcheck source=nginx_conf.sh
source "$(dirname "$0")/nginx_conf.sh"

ROUNDS=${ROUNDS:-3}
BIG=$((${BIG_MIB:-2048} * MIB))
SECONDS_EACH=${SECONDS_EACH:-10}

bench_init "$BIG"
install_tools
require_kivo
prepare_tls_bench

STORE=$WORK/store
mkdir -p "$STORE/images_dir" "$STORE/logs"
chmod 755 "$STORE" "$STORE/images_dir"
make_random_file "$STORE/images_dir/big.img" "$BIG"
echo '{"status":"OK","body":{"status":"Running"},"message":""}' >"$STORE/status.json"
chmod 644 "$STORE/images_dir/big.img" "$STORE/status.json"

kport=$(free_port)
"$KIVO_BIN" -listen_addr "127.0.0.1:$kport" -base-path "$STORE" -log_dir "$STORE/logs" \
  -use-https -server-cert "$CERTS/server.pem" -server-key "$CERTS/server.key" \
  -cipher-suites "$SUITE_NAME" >"$WORK/kivo.out" 2>&1 &
KIVO_PID=$!
bench_pids+=("$KIVO_PID")
KIVO_URL="https://127.0.0.1:$kport"

nport=$(free_port)
write_nginx_conf "$CERTS" "$STORE" "$nport"
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
bench_pids+=("$NGINX_PID")
NGINX_URL="https://127.0.0.1:$nport"

CURL=(curl -sS --cacert "$CERTS/ca.pem" --max-time 300)
wait_tls() {
  local _
  for _ in $(seq 100); do
    "${CURL[@]}" -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  die "no answer from $1"
}
wait_tls "$KIVO_URL/registry/status"
wait_tls "$NGINX_URL/status.json"
log "kivo-registry pid $KIVO_PID at $KIVO_URL, nginx pid $NGINX_PID at $NGINX_URL"

fetch() { # protocol-flag url
  local out code size secs
  out=$("${CURL[@]}" "$1" -o /dev/null -w '%{http_code} %{size_download} %{time_total} %{http_version}' "$2") ||
    die "curl failed for $2"
  read -r code size secs version <<<"$out"
  [ "$code" = 200 ] && [ "$size" = "$BIG" ] || die "$2 answered $code with $size bytes"
  echo "$secs $version"
}
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }

warm_cache "$STORE/images_dir/big.img"
results=()
report() { # phase kivo nginx unit target kivo_rss nginx_rss
  local r
  r=$(ratio "$2" "$3")
  results+=("$(printf '%-34s kivo %10s  nginx %10s %-6s ratio %5s (target %s: %s)  peak RSS kivo %s MiB, nginx %s MiB' \
    "$1" "$2" "$3" "$4" "$r" "$5" "$(verdict "$r" "$5")" "$(kib_to_mib "$6")" "$(kib_to_mib "$7")")")
  log "${results[-1]}"
}

download_phase() { # name curl-flag target
  local k=() n=() i t v krss nrss
  reset_peak_rss "$KIVO_PID"
  reset_peak_rss "$NGINX_PID"
  for i in $(seq "$ROUNDS"); do
    read -r t v <<<"$(fetch "$2" "$KIVO_URL/download/images_dir/big.img")"
    k+=("$(mbps "$BIG" "$t")")
    read -r t v <<<"$(fetch "$2" "$NGINX_URL/images_dir/big.img")"
    n+=("$(mbps "$BIG" "$t")")
    log "$1 round $i: kivo ${k[-1]} MB/s, nginx ${n[-1]} MB/s (HTTP/$v)"
  done
  krss=$(peak_rss_kib "$KIVO_PID")
  nrss=$(peak_rss_kib "$NGINX_PID")
  report "$1" "$(median "${k[@]}")" "$(median "${n[@]}")" MB/s "$3" "$krss" "$nrss"
}

download_phase "2 GiB download, HTTPS/1.1" --http1.1 0.95
download_phase "2 GiB download, HTTP/2" --http2 0.9

rate_phase() { # name target command-for-kivo command-for-nginx (each prints req/s)
  local k n krss nrss
  reset_peak_rss "$KIVO_PID"
  reset_peak_rss "$NGINX_PID"
  k=$(eval "$3")
  n=$(eval "$4")
  krss=$(peak_rss_kib "$KIVO_PID")
  nrss=$(peak_rss_kib "$NGINX_PID")
  report "$1" "$k" "$n" req/s "$2" "$krss" "$nrss"
}

h2rate() { # url
  local out
  out=$(h2load -D "$SECONDS_EACH" -c 8 -m 32 -t 1 "$1" 2>&1) || die "h2load failed: $out"
  echo "$out" | grep -q ' 0 failed, 0 errored' || die "h2load saw failures: $(echo "$out" | grep requests:)"
  echo "$out" | awk '/^finished in/ { gsub(",", "", $4); printf "%.0f", $4 }'
}
wrkrate() { # url
  wrk -t 2 -c 64 -d "${SECONDS_EACH}s" "$1" 2>&1 | awk '/^Requests\/sec:/ { printf "%.0f", $2 }'
}
sessions() { # host:port new|reuse
  openssl s_time -connect "$1" -"$2" -time "$SECONDS_EACH" -cipher "$SUITE_OPENSSL" -CAfile "$CERTS/ca.pem" 2>&1 |
    awk '/connections in .* real seconds/ { c = $1; s = $4 } END { if (s > 0) printf "%.0f", c / s }'
}

rate_phase "small requests, HTTP/2 (h2load)" 0.8 \
  "h2rate $KIVO_URL/registry/status" "h2rate $NGINX_URL/status.json"
rate_phase "small requests, HTTPS/1.1 (wrk)" 0.8 \
  "wrkrate $KIVO_URL/registry/status" "wrkrate $NGINX_URL/status.json"
rate_phase "handshakes/s, new sessions" "-" \
  "sessions 127.0.0.1:$kport new" "sessions 127.0.0.1:$nport new"
rate_phase "handshakes/s, resumed sessions" "-" \
  "sessions 127.0.0.1:$kport reuse" "sessions 127.0.0.1:$nport reuse"

echo
printf '%s\n' "${results[@]}"
