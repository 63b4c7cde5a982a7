#!/usr/bin/env bash
# Upload of one 2 GiB image, all on one disk, source file in the page cache:
#   - kivo-registry: the whole push protocol (push check, then the multipart
#     push with curl -F; the server fsyncs before it answers);
#   - nginx: WebDAV PUT of the same file (client_body_temp_path on the same
#     disk; nginx answers without fsync), and the same PUT followed by an
#     fsync of the stored file, for the time until the data is durable;
#   - cp of the file followed by sync of the copy and its directory.
# Every round starts with a global sync so no writeback of an earlier round
# is charged to it. Reports median times, MB/s, ratios and peak RSS.
#
#   bench/transfer/push.sh
# Environment: ROUNDS (3), SIZE_MIB (2048), KIVO_BIN, BENCH_TMP, KEEP_WORK=1.
# MB are 10^6 bytes. curl is told not to send "Expect: 100-continue" to either
# server, so the figures show the data path and not the client's wait.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

ROUNDS=${ROUNDS:-3}
SIZE=$((${SIZE_MIB:-2048} * MIB))

# Source, plus at most one stored copy at a time.
bench_init $((2 * SIZE))
install_tools
require_kivo

STORE=$WORK/store
NGINX_ROOT=$WORK/nginx-root
COPY_DIR=$WORK/copy
mkdir -p "$STORE" "$NGINX_ROOT/put" "$COPY_DIR"
chmod 777 "$NGINX_ROOT/put"
SRC=$WORK/source.img
make_random_file "$SRC" "$SIZE"
chmod 644 "$SRC"
printf 'name: bench-push\n' >"$WORK/vm.yaml"

start_kivo "$STORE"
start_nginx "$NGINX_ROOT" "$WORK/nginx-body"
log "kivo-registry pid $KIVO_PID at $KIVO_URL, nginx pid $NGINX_PID at $NGINX_URL"

seconds_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }

# The push protocol for template id with one image; prints seconds.
kivo_push() { # id image_name
  local id=$1 image=$2 t0 out code
  printf 'tag-%s' "$id" >"$WORK/tag"
  t0=$(now_ns)
  out=$(curl -sS --max-time 30 -w '\n%{http_code}' \
    -F "tag=@$WORK/tag;filename=tag" \
    -F "image_files=@/dev/null;filename=$image" \
    "$KIVO_URL/registry/vm/head?id=$id") || die "push check failed"
  code=${out##*$'\n'}
  [ "$code" = 200 ] || die "push check answered $code: ${out%$'\n'*}"
  grep -q "\"$image\":false" <<<"$out" || die "push check does not report $image as missing: ${out%$'\n'*}"
  out=$(curl -sS --max-time 900 -H 'Expect:' -w '\n%{http_code}' \
    -F "vm_files=@$WORK/vm.yaml;filename=$id.yaml" \
    -F "image_files=@$SRC;filename=$image" \
    "$KIVO_URL/registry/vm?id=$id&tag=tag-$id") || die "push failed"
  code=${out##*$'\n'}
  [ "$code" = 200 ] || die "push answered $code: ${out%$'\n'*}"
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

cp_sync() { # name; prints seconds
  local dst=$COPY_DIR/$1 t0
  t0=$(now_ns)
  cp "$SRC" "$dst"
  sync "$dst" "$COPY_DIR"
  seconds_since "$t0"
}

# Each round starts from the same state: source cached, nothing dirty.
settle() {
  cat "$SRC" >/dev/null
  sync
}

# One untimed push proves the protocol and the stored bytes.
log "checking the push protocol once"
settle
kivo_push check0 check0.img >/dev/null
cmp -s "$SRC" "$STORE/images_dir/check0.img" || die "the pushed image differs from the source"
pull=$(curl -sS --max-time 10 "$KIVO_URL/registry/pull?id=check0" || true)
grep -q '"check0.img"' <<<"$pull" || log "warning: pull does not list the pushed image: $pull"
rm -rf "$STORE/vm_dir/check0" "$STORE/images_dir/check0.img"
warm_cache "$SRC"

k_times=()
n_times=()
nf_times=()
c_times=()
reset_peak_rss "$KIVO_PID"
reset_peak_rss "$NGINX_PID"
for round in $(seq "$ROUNDS"); do
  # Rotate the order so no method always runs first.
  methods=(kivo nginx nginx_fsync cp)
  shift_by=$(((round - 1) % ${#methods[@]}))
  methods=("${methods[@]:shift_by}" "${methods[@]:0:shift_by}")
  for method in "${methods[@]}"; do
    settle
    case $method in
      kivo)
        k_times+=("$(kivo_push "bench$round" "bench$round.img")")
        [ "$(stat -c %s "$STORE/images_dir/bench$round.img")" = "$SIZE" ] || die "pushed image has the wrong size"
        rm -rf "$STORE/vm_dir/bench$round" "$STORE/images_dir/bench$round.img"
        ;;
      nginx)
        n_times+=("$(nginx_put "r$round.img")")
        rm -f "$NGINX_ROOT/put/r$round.img"
        ;;
      nginx_fsync)
        nf_times+=("$(nginx_put "f$round.img" fsync)")
        rm -f "$NGINX_ROOT/put/f$round.img"
        ;;
      cp)
        c_times+=("$(cp_sync "c$round.img")")
        rm -f "$COPY_DIR/c$round.img"
        ;;
    esac
  done
  log "round $round: kivo push ${k_times[-1]}s, nginx PUT ${n_times[-1]}s," \
    "nginx PUT+fsync ${nf_times[-1]}s, cp+sync ${c_times[-1]}s"
done
K_RSS=$(peak_rss_kib "$KIVO_PID")
N_RSS=$(peak_rss_kib "$NGINX_PID")

K=$(median "${k_times[@]}")
N=$(median "${n_times[@]}")
NF=$(median "${nf_times[@]}")
C=$(median "${c_times[@]}")
mbps() { awk -v b="$SIZE" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
# Speed ratios: the other method's time over this one's.
R_N=$(ratio "$N" "$K")
R_C=$(ratio "$C" "$K")

echo
echo "push benchmark, $(date -u +%F), $(nproc) CPUs, load average $(cut -d" " -f1-3 /proc/loadavg) at the end, loopback, $((SIZE / MIB)) MiB image, median of $ROUNDS rounds (MB = 10^6 bytes)"
printf '%-36s %9s %8s %14s %15s %13s\n' method seconds "MB/s" "vs nginx PUT" "vs cp+sync" "peak RSS MiB"
row() { printf '%-36s %9s %8s %14s %15s %13s\n' "$1" "$2" "$(mbps "$2")" "$(ratio "$N" "$2")" "$(ratio "$C" "$2")" "$3"; }
row "kivo push (check + push, fsync)" "$K" "$(kib_to_mib "$K_RSS")"
row "nginx dav PUT (no fsync)" "$N" "$(kib_to_mib "$N_RSS")"
row "nginx dav PUT + fsync of the file" "$NF" "-"
row "cp + sync" "$C" "-"
echo "(ratios are speed ratios: the reference's time over the method's time; nginx RSS is master + workers)"
echo "kivo push / nginx PUT: $R_N, target >= 1.0: $(verdict "$R_N" 1.0)"
echo "kivo push / cp+sync: $R_C, target >= 0.8: $(verdict "$R_C" 0.8)"
echo "kivo-registry peak RSS $(kib_to_mib "$K_RSS") MiB: target < 32 MiB $(verdict "$(kib_to_mib "$K_RSS")" 32 max)"
