#!/usr/bin/env bash
# The file service against nginx on loopback, in one run, one 2 GiB file:
#   - upload: kivo-registry POST /files/bench/ (multipart, curl -F; the server
#     fsyncs the file before it answers) against nginx WebDAV PUT of the same
#     file followed by a sync of the stored file and its directory, so both
#     figures are "until the data is durable"; the PUT without the sync is
#     shown for reference;
#   - download: GET /files/bench/FILE against nginx (sendfile on) serving the
#     same file from the same directory, warm page cache.
# Reports median times and MB/s, speed ratios and kivo-registry's peak RSS.
#
#   bench/files/files.sh
# Environment: ROUNDS (3), DOWNLOAD_ROUNDS (5), SIZE_MIB (2048), KIVO_BIN,
#   BENCH_TMP, KEEP_WORK=1. MB are 10^6 bytes.
set -euo pipefail
# shellcheck source=../transfer/lib.sh
source "$(dirname "$0")/../transfer/lib.sh"

ROUNDS=${ROUNDS:-3}
DOWNLOAD_ROUNDS=${DOWNLOAD_ROUNDS:-5}
SIZE=$((${SIZE_MIB:-2048} * MIB))

# Source, the download copy and one uploaded copy at a time.
bench_init $((3 * SIZE))
install_tools
require_kivo

STORE=$WORK/store
FILES=$STORE/files
NGINX_ROOT=$WORK/nginx-root
mkdir -p "$FILES/bench" "$NGINX_ROOT/put"
chmod 755 "$STORE" "$FILES" "$FILES/bench"
chmod 777 "$NGINX_ROOT/put"
SRC=$WORK/source.img
make_random_file "$SRC" "$SIZE"
chmod 644 "$SRC"

start_kivo "$STORE"
start_nginx "$NGINX_ROOT" "$WORK/nginx-body"
log "kivo-registry pid $KIVO_PID at $KIVO_URL, nginx pid $NGINX_PID at $NGINX_URL"

seconds_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
mbps() { awk -v b="$SIZE" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }

kivo_upload() { # name; prints seconds
  local t0 out code
  t0=$(now_ns)
  out=$(curl -sS --max-time 900 -H 'Expect:' -w '\n%{http_code}' \
    -F "file=@$SRC;filename=$1" "$KIVO_URL/files/bench/") || die "upload failed"
  code=${out##*$'\n'}
  [ "$code" = 200 ] || die "upload answered $code: ${out%$'\n'*}"
  seconds_since "$t0"
}

nginx_put() { # name [fsync]; prints seconds
  local dst=$NGINX_ROOT/put/$1 t0 code
  t0=$(now_ns)
  code=$(curl -sS --max-time 900 -H 'Expect:' -o /dev/null -w '%{http_code}' -T "$SRC" \
    "$NGINX_URL/put/$1") || die "nginx PUT failed"
  [ "$code" = 201 ] || [ "$code" = 204 ] || die "nginx PUT answered $code"
  [ "${2:-}" = fsync ] && sync "$dst" "$(dirname "$dst")"
  seconds_since "$t0"
}

fetch() { # url; prints seconds
  local out code size secs
  out=$(curl -sS -o /dev/null --max-time 300 -w '%{http_code} %{size_download} %{time_total}' "$1") ||
    die "curl failed for $1"
  read -r code size secs <<<"$out"
  if [ "$code" != 200 ] || [ "$size" != "$SIZE" ]; then
    die "$1 answered $code with $size bytes"
  fi
  echo "$secs"
}

settle() {
  cat "$SRC" >/dev/null
  sync
}

log "checking an upload, a resume and a download once"
settle
head -c $((SIZE / 3)) "$SRC" >"$FILES/bench/check.img" # an interrupted upload
kivo_upload check.img >/dev/null
cmp -s "$SRC" "$FILES/bench/check.img" || die "the resumed upload differs from the source"
want=$(head -c $MIB "$SRC" | sha256sum | cut -d' ' -f1)
got=$(curl -sS --max-time 10 -r 0-$((MIB - 1)) "$KIVO_URL/files/bench/check.img" | sha256sum | cut -d' ' -f1)
[ "$want" = "$got" ] || die "a range of the download differs from the source"

reset_peak_rss "$KIVO_PID"
k_up=()
n_up=()
nf_up=()
for round in $(seq "$ROUNDS"); do
  methods=(kivo nginx_fsync nginx)
  shift_by=$(((round - 1) % ${#methods[@]}))
  methods=("${methods[@]:shift_by}" "${methods[@]:0:shift_by}")
  for method in "${methods[@]}"; do
    settle
    case $method in
      kivo)
        k_up+=("$(kivo_upload "up$round.img")")
        [ "$(stat -c %s "$FILES/bench/up$round.img")" = "$SIZE" ] || die "uploaded file has the wrong size"
        rm -f "$FILES/bench/up$round.img"
        ;;
      nginx)
        n_up+=("$(nginx_put "r$round.img")")
        rm -f "$NGINX_ROOT/put/r$round.img"
        ;;
      nginx_fsync)
        nf_up+=("$(nginx_put "f$round.img" fsync)")
        rm -f "$NGINX_ROOT/put/f$round.img"
        ;;
    esac
  done
  log "upload round $round: kivo ${k_up[-1]}s, nginx PUT+sync ${nf_up[-1]}s, nginx PUT ${n_up[-1]}s"
done
K_UP_RSS=$(peak_rss_kib "$KIVO_PID")

# Downloads: both servers read the same file.
mkdir -p "$NGINX_ROOT/get"
ln -f "$FILES/bench/check.img" "$NGINX_ROOT/get/check.img" 2>/dev/null ||
  cp "$FILES/bench/check.img" "$NGINX_ROOT/get/check.img"
chmod 755 "$NGINX_ROOT/get"
chmod 644 "$NGINX_ROOT/get/check.img"
warm_cache "$FILES/bench/check.img"
warm_cache "$NGINX_ROOT/get/check.img"
reset_peak_rss "$KIVO_PID"
k_down=()
n_down=()
for round in $(seq "$DOWNLOAD_ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then
    k_down+=("$(fetch "$KIVO_URL/files/bench/check.img")")
    n_down+=("$(fetch "$NGINX_URL/get/check.img")")
  else
    n_down+=("$(fetch "$NGINX_URL/get/check.img")")
    k_down+=("$(fetch "$KIVO_URL/files/bench/check.img")")
  fi
  log "download round $round: kivo ${k_down[-1]}s, nginx ${n_down[-1]}s"
done
K_DOWN_RSS=$(peak_rss_kib "$KIVO_PID")

KU=$(median "${k_up[@]}")
NU=$(median "${n_up[@]}")
NFU=$(median "${nf_up[@]}")
KD=$(median "${k_down[@]}")
ND=$(median "${n_down[@]}")
R_UP=$(ratio "$NFU" "$KU")
R_DOWN=$(ratio "$ND" "$KD")
PEAK=$(kib_to_mib "$((K_UP_RSS > K_DOWN_RSS ? K_UP_RSS : K_DOWN_RSS))")

echo
echo "file service benchmark, $(date -u +%F), $(nproc) CPUs, load average $(cut -d" " -f1-3 /proc/loadavg) at the end, loopback, $((SIZE / MIB)) MiB file, median of $ROUNDS uploads and $DOWNLOAD_ROUNDS downloads (MB = 10^6 bytes)"
printf '%-40s %9s %8s\n' method seconds "MB/s"
row() { printf '%-40s %9s %8s\n' "$1" "$2" "$(mbps "$2")"; }
row "kivo upload (fsync before the reply)" "$KU"
row "nginx dav PUT + sync of the file" "$NFU"
row "nginx dav PUT (no sync)" "$NU"
row "kivo download" "$KD"
row "nginx sendfile GET" "$ND"
echo "upload kivo / nginx PUT+sync: $R_UP, target >= 1.0: $(verdict "$R_UP" 1.0)"
echo "download kivo / nginx GET: $R_DOWN, target >= 0.95: $(verdict "$R_DOWN" 0.95)"
echo "kivo-registry peak RSS: upload $(kib_to_mib "$K_UP_RSS") MiB, download $(kib_to_mib "$K_DOWN_RSS") MiB; target < 32 MiB: $(verdict "$PEAK" 32 max)"
