#!/usr/bin/env bash
# Download throughput of kivo-registry against nginx (sendfile on) serving the
# same store files, both on loopback in one run, from a warm page cache:
#   1. one stream of a 2 GiB image (curl -o /dev/null), median MB/s of ROUNDS;
#   2. 16 concurrent streams of a 256 MiB image, aggregate MB/s (all bytes
#      over the wall time from the first start to the last end).
# Reports the ratios kivo/nginx and the peak RSS of each server per phase.
# For reference the single stream is also fetched from nginx with tcp_nopush
# off (no TCP_CORK while it sends the file), which shows how much of nginx's
# lead on loopback comes from sending only full-sized segments.
#
#   bench/transfer/download.sh
# Environment: ROUNDS (5), CONCURRENT_ROUNDS (3), STREAMS (16),
#   BIG_MIB (2048), SMALL_MIB (256), KIVO_BIN, BENCH_TMP, KEEP_WORK=1.
# MB are 10^6 bytes.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

ROUNDS=${ROUNDS:-5}
CONCURRENT_ROUNDS=${CONCURRENT_ROUNDS:-3}
STREAMS=${STREAMS:-16}
BIG=$((${BIG_MIB:-2048} * MIB))
SMALL=$((${SMALL_MIB:-256} * MIB))

bench_init $((BIG + SMALL))
install_tools
require_kivo

STORE=$WORK/store
mkdir -p "$STORE/images_dir"
chmod 755 "$STORE" "$STORE/images_dir"
BIG_NAME=bench-big.img
SMALL_NAME=bench-small.img
# Placed by hand: the download path does not depend on how a file arrived.
make_random_file "$STORE/images_dir/$BIG_NAME" "$BIG"
make_random_file "$STORE/images_dir/$SMALL_NAME" "$SMALL"
chmod 644 "$STORE/images_dir/"*

start_kivo "$STORE"
start_nginx "$STORE" "$WORK/nginx-body"
log "kivo-registry pid $KIVO_PID at $KIVO_URL, nginx pid $NGINX_PID at $NGINX_URL"

kivo_url() { echo "$KIVO_URL/download/images_dir/$1"; }
nginx_url() { echo "$NGINX_URL/images_dir/$1"; }
nginx_nocork_url() { echo "$NGINX_NOPUSH_OFF_URL/images_dir/$1"; }

# One GET to /dev/null; prints seconds. Fails on a wrong status or size.
fetch() { # url expected_bytes
  local out code size secs
  out=$(curl -sS -o /dev/null --max-time 300 -w '%{http_code} %{size_download} %{time_total}' "$1") ||
    die "curl failed for $1"
  read -r code size secs <<<"$out"
  if [ "$code" != 200 ] || [ "$size" != "$2" ]; then
    die "$1 answered $code with $size bytes (expected 200, $2)"
  fi
  echo "$secs"
}

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }

# Both servers must serve the same bytes before anything is timed.
for name in "$BIG_NAME" "$SMALL_NAME"; do
  size=$(stat -c %s "$STORE/images_dir/$name")
  for url in "$(kivo_url "$name")" "$(nginx_url "$name")"; do
    head_len=$(curl -sS -I --max-time 10 "$url" | tr -d '\r' | awk 'tolower($1)=="content-length:" {print $2}')
    [ "$head_len" = "$size" ] || die "HEAD $url: Content-Length '$head_len', file has $size bytes"
  done
done
want=$(head -c $MIB "$STORE/images_dir/$SMALL_NAME" | sha256sum | cut -d' ' -f1)
got=$(curl -sS --max-time 10 -r 0-$((MIB - 1)) "$(kivo_url "$SMALL_NAME")" | sha256sum | cut -d' ' -f1)
[ "$want" = "$got" ] || die "kivo-registry served other bytes than the file holds"

log "warming the page cache"
warm_cache "$STORE/images_dir/$BIG_NAME"
warm_cache "$STORE/images_dir/$SMALL_NAME"
fetch "$(kivo_url "$SMALL_NAME")" "$SMALL" >/dev/null
fetch "$(nginx_url "$SMALL_NAME")" "$SMALL" >/dev/null

# Phase 1: single stream, servers alternating which goes first.
reset_peak_rss "$KIVO_PID"
reset_peak_rss "$NGINX_PID"
k_single=()
n_single=()
nc_single=()
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then
    k=$(fetch "$(kivo_url "$BIG_NAME")" "$BIG")
    n=$(fetch "$(nginx_url "$BIG_NAME")" "$BIG")
    nc=$(fetch "$(nginx_nocork_url "$BIG_NAME")" "$BIG")
  else
    nc=$(fetch "$(nginx_nocork_url "$BIG_NAME")" "$BIG")
    n=$(fetch "$(nginx_url "$BIG_NAME")" "$BIG")
    k=$(fetch "$(kivo_url "$BIG_NAME")" "$BIG")
  fi
  k_single+=("$(mbps "$BIG" "$k")")
  n_single+=("$(mbps "$BIG" "$n")")
  nc_single+=("$(mbps "$BIG" "$nc")")
  log "single round $round: kivo ${k_single[-1]} MB/s, nginx ${n_single[-1]} MB/s," \
    "nginx with tcp_nopush off ${nc_single[-1]} MB/s"
done
K_SINGLE_RSS=$(peak_rss_kib "$KIVO_PID")
N_SINGLE_RSS=$(peak_rss_kib "$NGINX_PID")

# Phase 2: STREAMS concurrent streams; prints aggregate MB/s.
concurrent() { concurrent_downloads "$1" "$STREAMS" "$SMALL"; }

reset_peak_rss "$KIVO_PID"
reset_peak_rss "$NGINX_PID"
k_multi=()
n_multi=()
for round in $(seq "$CONCURRENT_ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then
    k_multi+=("$(concurrent "$(kivo_url "$SMALL_NAME")")")
    n_multi+=("$(concurrent "$(nginx_url "$SMALL_NAME")")")
  else
    n_multi+=("$(concurrent "$(nginx_url "$SMALL_NAME")")")
    k_multi+=("$(concurrent "$(kivo_url "$SMALL_NAME")")")
  fi
  log "$STREAMS streams round $round: kivo ${k_multi[-1]} MB/s, nginx ${n_multi[-1]} MB/s"
done
K_MULTI_RSS=$(peak_rss_kib "$KIVO_PID")
N_MULTI_RSS=$(peak_rss_kib "$NGINX_PID")

K1=$(median "${k_single[@]}")
N1=$(median "${n_single[@]}")
NC1=$(median "${nc_single[@]}")
K2=$(median "${k_multi[@]}")
N2=$(median "${n_multi[@]}")
R1=$(ratio "$K1" "$N1")
R2=$(ratio "$K2" "$N2")

echo
echo "download benchmark, $(date -u +%F), $(nproc) CPUs, load average $(cut -d" " -f1-3 /proc/loadavg) at the end, loopback, warm page cache (MB = 10^6 bytes, medians)"
printf '%-34s %10s %10s %7s %8s %9s %15s %15s\n' phase "kivo MB/s" "nginx MB/s" ratio target verdict "kivo RSS MiB" "nginx RSS MiB"
printf '%-34s %10s %10s %7s %8s %9s %15s %15s\n' \
  "1 stream, $((BIG / MIB)) MiB ($ROUNDS rounds)" "$K1" "$N1" "$R1" ">=0.95" "$(verdict "$R1" 0.95)" \
  "$(kib_to_mib "$K_SINGLE_RSS")" "$(kib_to_mib "$N_SINGLE_RSS")"
printf '%-34s %10s %10s %7s %8s %9s %15s %15s\n' \
  "$STREAMS streams, $((SMALL / MIB)) MiB ($CONCURRENT_ROUNDS rounds)" "$K2" "$N2" "$R2" ">=0.90" "$(verdict "$R2" 0.90)" \
  "$(kib_to_mib "$K_MULTI_RSS")" "$(kib_to_mib "$N_MULTI_RSS")"
K_RSS_MAX=$((K_SINGLE_RSS > K_MULTI_RSS ? K_SINGLE_RSS : K_MULTI_RSS))
echo "kivo-registry peak RSS $(kib_to_mib "$K_RSS_MAX") MiB: target < 32 MiB $(verdict "$(kib_to_mib "$K_RSS_MAX")" 32 max)"
echo "(nginx RSS is master + workers; peak RSS reset at the start of each phase)"
echo "reference: nginx with tcp_nopush off, 1 stream: $NC1 MB/s (kivo/that: $(ratio "$K1" "$NC1"))"
