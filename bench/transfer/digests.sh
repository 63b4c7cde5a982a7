#!/usr/bin/env bash
# What keeping digests costs, in one run on one machine:
#   1. a 2 GiB durable push (push check + push, fsync before the reply) to
#      this build and to the build before digests were kept, beside cp +
#      sync of the same file;
#   2. one 2 GiB download from each build (the header read, nothing hashed);
#   3. regtool check --verify over 8 GiB of images (four pushed 2 GiB files)
#      beside sha256sum over the same files, both on CPUS (two CPUs by
#      default, as the CI machine has) with the page cache warm;
#   4. small requests (GET /registry/status, wrk 64 connections) to a server
#      scrubbing in the background at SCRUB_MBPS beside the same server not
#      scrubbing.
# The rounds of each phase alternate their order. Medians of ROUNDS.
#
#   bench/transfer/digests.sh
# Environment: ROUNDS (3), SIZE_MIB (2048), VERIFY_FILES (4), CPUS (0,1),
# SCRUB_MBPS (50), BEFORE_REV (the commit before digests), BEFORE_BIN (a
# ready binary of it), KIVO_BIN, REGTOOL_BIN, BENCH_TMP, PHASES ("push
# download verify scrub").
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

ROUNDS=${ROUNDS:-3}
SIZE=$((${SIZE_MIB:-2048} * MIB))
VERIFY_FILES=${VERIFY_FILES:-4}
CPUS=${CPUS:-0,1}
SCRUB_MBPS=${SCRUB_MBPS:-50}
PHASES=${PHASES:-push download verify scrub}
REGTOOL_BIN=${REGTOOL_BIN:-$ROOT/build/release/regtool}

bench_init $(((VERIFY_FILES + 3) * SIZE))
install_tools
require_kivo
[ -x "$REGTOOL_BIN" ] || die "no regtool at $REGTOOL_BIN (make release)"
AFTER_BIN=$KIVO_BIN

# The build before digests: its sources from git, built in the work
# directory (ccache makes the unchanged files quick).
if [ -z "${BEFORE_BIN:-}" ]; then
  BEFORE_REV=${BEFORE_REV:-$(git -C "$ROOT" rev-parse "$(git -C "$ROOT" log -1 --format=%H --grep='^Digests: the SHA-256')^")}
  log "building kivo-registry at ${BEFORE_REV:0:12} (the build before digests)"
  mkdir -p "$WORK/before-src"
  git -C "$ROOT" archive "$BEFORE_REV" | tar -x -C "$WORK/before-src"
  cmake -S "$WORK/before-src" -B "$WORK/before-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKIVO_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >"$WORK/before.log" 2>&1 &&
    cmake --build "$WORK/before-build" --target kivo-registry -j 4 >>"$WORK/before.log" 2>&1 ||
    die "building the earlier commit failed: $(tail -3 "$WORK/before.log")"
  BEFORE_BIN=$WORK/before-build/kivo-registry
fi

SRC=$WORK/source.img
make_random_file "$SRC" "$SIZE"
printf 'name: bench\n' >"$WORK/vm.yaml"
COPY_DIR=$WORK/copy
mkdir -p "$COPY_DIR"

# Starts a server binary on a store; sets KIVO_PID, KIVO_URL and
# KIVO_INTERNAL_URL (the listener with /metrics).
start_build() { # binary store [extra options...]
  local bin=$1 store=$2 port internal
  shift 2
  mkdir -p "$store/logs"
  port=$(free_port)
  internal=$(free_port)
  "$bin" -listen_addr "127.0.0.1:$port" -internal_listen_addr "127.0.0.1:$internal" \
    -base-path "$store" -log_dir "$store/logs" "$@" >"$store/out" 2>&1 &
  KIVO_PID=$!
  bench_pids+=("$KIVO_PID")
  KIVO_URL="http://127.0.0.1:$port"
  KIVO_INTERNAL_URL="http://127.0.0.1:$internal"
  wait_http "$KIVO_URL/registry/status"
}
stop_build() { # pid
  kill "$1" 2>/dev/null || true
  timeout 10 tail --pid="$1" -f /dev/null || kill -9 "$1" 2>/dev/null || true
}

seconds_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }

# The push protocol with one image; prints seconds.
push_to() { # url id image_name
  local url=$1 id=$2 image=$3 t0 code
  t0=$(now_ns)
  code=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code}' \
    -F "image_files=@/dev/null;filename=$image" "$url/registry/vm/head?id=$id") ||
    die "push check failed"
  [ "$code" = 200 ] || die "push check answered $code"
  code=$(curl -sS --max-time 900 -H 'Expect:' -o /dev/null -w '%{http_code}' \
    -F "vm_files=@$WORK/vm.yaml;filename=$id.yaml" -F "image_files=@$SRC;filename=$image" \
    "$url/registry/vm?id=$id") || die "push failed"
  [ "$code" = 200 ] || die "push answered $code"
  seconds_since "$t0"
}

settle() {
  cat "$SRC" >/dev/null
  sync
}

BEFORE_STORE=$WORK/before-store
AFTER_STORE=$WORK/after-store
start_build "$BEFORE_BIN" "$BEFORE_STORE"
BEFORE_PID=$KIVO_PID BEFORE_URL=$KIVO_URL
start_build "$AFTER_BIN" "$AFTER_STORE"
AFTER_PID=$KIVO_PID AFTER_URL=$KIVO_URL

echo "digest benchmark, $(date -u +%F), $(nproc) CPUs, load average $(cut -d" " -f1-3 /proc/loadavg) at the start, $((SIZE / MIB)) MiB files, median of $ROUNDS rounds (MB = 10^6 bytes)"

if [[ " $PHASES " == *" push "* ]]; then
  b_times=() a_times=() c_times=()
  for round in $(seq "$ROUNDS"); do
    methods=(before after cp)
    shift_by=$(((round - 1) % 3))
    methods=("${methods[@]:shift_by}" "${methods[@]:0:shift_by}")
    for method in "${methods[@]}"; do
      settle
      case $method in
        before)
          b_times+=("$(push_to "$BEFORE_URL" "p$round" "p$round.img")")
          rm -rf "$BEFORE_STORE/vm_dir/p$round" "$BEFORE_STORE/images_dir/p$round.img"
          ;;
        after)
          a_times+=("$(push_to "$AFTER_URL" "p$round" "p$round.img")")
          "$REGTOOL_BIN" --base-path "$AFTER_STORE" check --verify | grep -q ': 0 digest mismatches, 0 without' ||
            die "the pushed image does not verify"
          rm -rf "$AFTER_STORE/vm_dir/p$round" "$AFTER_STORE/images_dir/p$round.img"
          ;;
        cp)
          t0=$(now_ns)
          cp "$SRC" "$COPY_DIR/c.img"
          sync "$COPY_DIR/c.img" "$COPY_DIR"
          c_times+=("$(seconds_since "$t0")")
          rm -f "$COPY_DIR/c.img"
          ;;
      esac
    done
    log "push round $round: before ${b_times[-1]} s, with digests ${a_times[-1]} s, cp+sync ${c_times[-1]} s"
  done
  B=$(median "${b_times[@]}") A=$(median "${a_times[@]}") C=$(median "${c_times[@]}")
  echo "push, durable: before $B s ($(mbps "$SIZE" "$B") MB/s), with digests $A s ($(mbps "$SIZE" "$A") MB/s), cp+sync $C s"
  echo "  with digests / before: $(ratio "$B" "$A") (target >= 0.95: $(verdict "$(ratio "$B" "$A")" 0.95)); / cp+sync: $(ratio "$C" "$A") (target >= 0.9: $(verdict "$(ratio "$C" "$A")" 0.9))"
fi

if [[ " $PHASES " == *" download "* ]]; then
  push_to "$BEFORE_URL" dl dl.img >/dev/null
  push_to "$AFTER_URL" dl dl.img >/dev/null
  warm_cache "$BEFORE_STORE/images_dir/dl.img"
  warm_cache "$AFTER_STORE/images_dir/dl.img"
  curl -sSI "$AFTER_URL/download/images_dir/dl.img" | grep -qi '^repr-digest: sha-256=' || die "no Repr-Digest on the download"
  b_rates=() a_rates=()
  for round in $(seq $((ROUNDS * 2))); do
    for which in $([ $((round % 2)) = 1 ] && echo "before after" || echo "after before"); do
      url=$BEFORE_URL
      [ "$which" = after ] && url=$AFTER_URL
      t0=$(now_ns)
      size=$(curl -sS --max-time 300 -o /dev/null -w '%{size_download}' "$url/download/images_dir/dl.img")
      [ "$size" = "$SIZE" ] || die "short download: $size"
      rate=$(mbps "$SIZE" "$(seconds_since "$t0")")
      if [ "$which" = after ]; then a_rates+=("$rate"); else b_rates+=("$rate"); fi
    done
  done
  B=$(median "${b_rates[@]}") A=$(median "${a_rates[@]}")
  echo "download of $((SIZE / MIB)) MiB (median of $((ROUNDS * 2))): before $B MB/s, with digests $A MB/s"
  echo "  with digests / before: $(ratio "$A" "$B") (target >= 0.98: $(verdict "$(ratio "$A" "$B")" 0.98))"
  # So the verify phase reads exactly the files sha256sum reads.
  curl -sS -o /dev/null -X DELETE "$AFTER_URL/registry/vm?id=dl"
fi

if [[ " $PHASES " == *" verify "* ]]; then
  for i in $(seq "$VERIFY_FILES"); do push_to "$AFTER_URL" "v$i" "v$i.img" >/dev/null; done
  files=()
  for i in $(seq "$VERIFY_FILES"); do files+=("$AFTER_STORE/images_dir/v$i.img"); done
  for f in "${files[@]}"; do cat "$f" >/dev/null; done
  r_times=() s_times=()
  for round in $(seq "$ROUNDS"); do
    for which in $([ $((round % 2)) = 1 ] && echo "regtool sha256sum" || echo "sha256sum regtool"); do
      t0=$(now_ns)
      if [ "$which" = regtool ]; then
        taskset -c "$CPUS" "$REGTOOL_BIN" --base-path "$AFTER_STORE" check --verify >"$WORK/verify.out" ||
          die "check --verify failed: $(tail -3 "$WORK/verify.out")"
        r_times+=("$(seconds_since "$t0")")
      else
        taskset -c "$CPUS" sha256sum "${files[@]}" >/dev/null
        s_times+=("$(seconds_since "$t0")")
      fi
    done
  done
  R=$(median "${r_times[@]}") S=$(median "${s_times[@]}")
  total=$((VERIFY_FILES * SIZE))
  echo "check --verify over $((total / GIB)) GiB ($VERIFY_FILES files, CPUs $CPUS, warm cache): $R s ($(mbps "$total" "$R") MB/s); sha256sum: $S s ($(mbps "$total" "$S") MB/s)"
  echo "  check --verify / sha256sum: $(ratio "$S" "$R") (target >= 1.0: $(verdict "$(ratio "$S" "$R")" 1.0))"
  echo "  $(tail -1 "$WORK/verify.out")"
fi

if [[ " $PHASES " == *" scrub "* ]]; then
  command -v wrk >/dev/null || die "wrk is missing"
  stop_build "$BEFORE_PID"
  stop_build "$AFTER_PID"
  # The store holds the verify phase's images (or gets one): enough to scrub.
  [ -f "$AFTER_STORE/images_dir/v1.img" ] || {
    start_build "$AFTER_BIN" "$AFTER_STORE"
    push_to "$KIVO_URL" v1 v1.img >/dev/null
    stop_build "$KIVO_PID"
  }
  q_plain=() q_scrub=()
  for round in $(seq $((ROUNDS * 2))); do
    for which in $([ $((round % 2)) = 1 ] && echo "plain scrub" || echo "scrub plain"); do
      if [ "$which" = scrub ]; then
        start_build "$AFTER_BIN" "$AFTER_STORE" -scrub-mbps "$SCRUB_MBPS" -scrub-pause 0s
      else
        start_build "$AFTER_BIN" "$AFTER_STORE"
      fi
      sleep 1
      rate=$(wrk -t 2 -c 64 -d 8s "$KIVO_URL/registry/status" | awk '/Requests\/sec/ {print $2}')
      if [ "$which" = scrub ]; then
        curl -sS "$KIVO_INTERNAL_URL/metrics" | grep -q '^kivo_scrub_bytes_verified_total [1-9]' ||
          die "the scrub verified nothing while measured"
        q_scrub+=("$rate")
      else
        q_plain+=("$rate")
      fi
      stop_build "$KIVO_PID"
    done
  done
  P=$(median "${q_plain[@]}") Q=$(median "${q_scrub[@]}")
  echo "GET /registry/status, wrk 64 connections, 8 s (median of $((ROUNDS * 2))): $P req/s; with a background scrub at $SCRUB_MBPS MB/s: $Q req/s"
  echo "  scrubbing / not: $(ratio "$Q" "$P") (target >= 0.95: $(verdict "$(ratio "$Q" "$P")" 0.95))"
fi
