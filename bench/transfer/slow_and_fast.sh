#!/usr/bin/env bash
# Fast downloads beside many slow ones, plain HTTP/1.1 on loopback: 16
# concurrent downloads of a 256 MiB image alone, then again while 1,000
# clients download a 16 MiB file reading 64 bytes a second through 4 KiB
# receive buffers (bench/attacks/slow_downloads.py). Reports the fast
# downloads' aggregate MB/s in both cases (median of ROUNDS, alternating),
# their ratio (target >= 0.9), and the server's peak threads and RSS while
# the slow ones are open.
#
#   bench/transfer/slow_and_fast.sh
# Environment: ROUNDS (3), STREAMS (16), SLOW (1000), SLOW_SECONDS (how
#   long the slow ones run; 10 + 8 per round), KIVO_BIN, BENCH_TMP,
#   KEEP_WORK=1. MB are 10^6 bytes.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

ROUNDS=${ROUNDS:-3}
STREAMS=${STREAMS:-16}
SLOW=${SLOW:-1000}
FAST=$((256 * MIB))
SLOW_SIZE=$((16 * MIB))

bench_init $((FAST + SLOW_SIZE))
install_tools
require_kivo
[ "$(ulimit -n)" -ge $((2 * SLOW + 200)) ] || ulimit -n $((2 * SLOW + 200))

STORE=$WORK/store
mkdir -p "$STORE/images_dir"
make_random_file "$STORE/images_dir/fast.img" "$FAST"
make_random_file "$STORE/images_dir/slow.img" "$SLOW_SIZE"
warm_cache "$STORE/images_dir/fast.img"
warm_cache "$STORE/images_dir/slow.img"
start_kivo "$STORE"
PORT=${KIVO_URL##*:}
log "kivo-registry pid $KIVO_PID at $KIVO_URL"

# STREAMS concurrent downloads of the fast image; prints aggregate MB/s.
fast() { concurrent_downloads "$KIVO_URL/download/images_dir/fast.img" "$STREAMS" "$FAST"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$KIVO_PID/status"; }

fast >/dev/null  # warm-up
alone=()
beside=()
peak_threads=0
reset_peak_rss "$KIVO_PID"
SLOW_SECONDS=${SLOW_SECONDS:-$((10 + ROUNDS * 8))}
python3 "$ROOT/bench/attacks/slow_downloads.py" plain "$PORT" /download/images_dir/slow.img \
  "$SLOW_SECONDS" --count "$SLOW" >"$WORK/slow.json" &
SLOW_PID=$!
bench_pids+=("$SLOW_PID")
sleep 5 # every slow download open and waiting on its client
for round in $(seq "$ROUNDS"); do
  beside+=("$(fast)")
  t=$(threads)
  [ "$t" -gt "$peak_threads" ] && peak_threads=$t
  log "round $round beside $SLOW slow downloads: ${beside[-1]} MB/s, $t threads"
done
RSS=$(peak_rss_kib "$KIVO_PID")
open=$(find "/proc/$KIVO_PID/fd" -maxdepth 1 | wc -l)
kill -0 "$SLOW_PID" 2>/dev/null || die "the slow downloads ended before the fast ones (raise SLOW_SECONDS)"
wait "$SLOW_PID" || die "the slow downloads failed"
log "slow downloads: $(cat "$WORK/slow.json")"
sleep 2
for round in $(seq "$ROUNDS"); do
  alone+=("$(fast)")
  log "round $round alone: ${alone[-1]} MB/s"
done

A=$(median "${alone[@]}")
B=$(median "${beside[@]}")
R=$(ratio "$B" "$A")
echo
echo "slow and fast downloads, $(date +%F), $(nproc) CPUs, loopback, warm page cache (MB = 10^6 bytes, medians of $ROUNDS)"
printf '%-44s %10s\n' "$STREAMS fast downloads alone, MB/s" "$A"
printf '%-44s %10s\n' "the same beside $SLOW slow downloads, MB/s" "$B"
printf '%-44s %10s   target >= 0.9: %s\n' "ratio" "$R" "$(verdict "$R" 0.90)"
printf '%-44s %10s\n' "server threads, peak sampled" "$peak_threads"
printf '%-44s %10s   target < 256 MiB\n' "server peak RSS, MiB" "$(kib_to_mib "$RSS")"
printf '%-44s %10s\n' "server descriptors with the slow ones open" "$open"
echo "slow downloads: $(cat "$WORK/slow.json")"
