#!/usr/bin/env bash
# kivo-registry on a shared store, against the file system itself in the
# same run, on either engine: a GlusterFS replica-2 volume with the profile
# of docs/several-hosts.md (src/registry/cluster/gluster_volume.sh) or a CephFS on a
# single-host Ceph cluster (src/registry/cluster/ceph_cluster.sh), mounted
# twice through FUSE, one kivo-registry per mount. Measures, as ratios to the
# mount:
#   1. a durable push of a 1 GiB image (push check + multipart push through
#      host A, fsync before the reply) against `cp` of the same file onto the
#      mount followed by `sync` of the copy and its directory;
#   2. a download of that image through host B (curl -o /dev/null) against
#      `cat` of the file from host B's mount, each after the file's pages were
#      dropped from the page cache, DOWNLOADS pairs per round in alternating
#      order (a busy machine varies more between pairs than within one);
#   3. both lists at 10,000 templates through host B (wrk, 8 connections),
#      p50 and p99, after one template more was pushed through host A;
#   4. the time from a fresh server's start on a store of 1,000 templates
#      (written through host A) to its first list through host B, split into
#      the start until both listeners answer and the first list itself.
# Needs root (the engine's daemons, FUSE). Cleans up after itself, also when
# stopped.
#
#   ENGINE=glusterfs|cephfs bench/cluster/cluster.sh
# Environment: ENGINE (glusterfs), PHASES (transfer lists start), ROUNDS (3),
#   DOWNLOADS (3), SIZE_MIB (1024), TEMPLATES (10000), START_TEMPLATES (1000),
#   DURATION (10s), KIVO_BIN, BENCH_TMP, KEEP_WORK=1. MB are 10^6 bytes.
set -euo pipefail
# shellcheck source=../transfer/lib.sh
source "$(dirname "$0")/../transfer/lib.sh"

ENGINE=${ENGINE:-glusterfs}
PHASES=${PHASES:-transfer lists start}
ROUNDS=${ROUNDS:-3}
DOWNLOADS=${DOWNLOADS:-3}
SIZE=$((${SIZE_MIB:-1024} * MIB))
TEMPLATES=${TEMPLATES:-10000}
START_TEMPLATES=${START_TEMPLATES:-1000}
DURATION=${DURATION:-10s}
case $ENGINE in
  glusterfs)
    VOLUME_SCRIPT=$ROOT/src/registry/cluster/gluster_volume.sh
    ENGINE_LOCK=/tmp/kivo-gluster.lock
    ENGINE_NAME="GlusterFS, replica-2 volume on this machine"
    ;;
  cephfs)
    VOLUME_SCRIPT=$ROOT/src/registry/cluster/ceph_cluster.sh
    ENGINE_LOCK=/tmp/kivo-ceph.lock
    ENGINE_NAME="CephFS, single-host cluster (1 OSD on BlueStore over a sparse file)"
    ;;
  *) die "ENGINE must be glusterfs or cephfs, not $ENGINE" ;;
esac
phase() { [[ " $PHASES " == *" $1 "* ]]; }

# Source, and on each of the two bricks a pushed image and a copy.
bench_init $((5 * SIZE + GIB))
install_tools
require_kivo
[ "$(id -u)" -eq 0 ] || die "needs root (the file system's daemons and FUSE mounts)"

VOLUME=$WORK/volume
exec 9>"$ENGINE_LOCK"
flock -w 600 9 || die "another $ENGINE file system of a test or benchmark runs on this machine"
# The servers go first (they hold files on the mounts), then the volume,
# then the work directory.
volume_down() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || true; done
  bash "$VOLUME_SCRIPT" down "$VOLUME" || log "volume tear-down reported a problem"
  bench_cleanup
}
trap volume_down EXIT
log "setting up $ENGINE"
bash "$VOLUME_SCRIPT" up "$VOLUME" >/dev/null
HOST_A=$VOLUME/host-a
HOST_B=$VOLUME/host-b

SRC=$WORK/source.img
if phase transfer; then make_random_file "$SRC" "$SIZE"; fi
printf 'name: bench-cluster\n' >"$WORK/vm.yaml"

# One server per mount, logs on the local disk.
start_host() { # name mount; sets <name>_PID and <name>_URL
  local port
  port=$(free_port)
  mkdir -p "$WORK/logs-$1"
  "$KIVO_BIN" -listen_addr "127.0.0.1:$port" -base-path "$2" -log_dir "$WORK/logs-$1" \
    -stderrthreshold=3 >"$WORK/$1.out" 2>&1 &
  bench_pids+=($!)
  printf -v "$1_PID" %s "$!"
  printf -v "$1_URL" %s "http://127.0.0.1:$port"
  wait_http "http://127.0.0.1:$port/registry/status"
}
start_host A "$HOST_A"
start_host B "$HOST_B"

seconds_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }

# The push protocol through host A for template id with one image; prints
# seconds.
push() { # id image
  local id=$1 image=$2 t0 out
  printf 'tag-%s' "$id" >"$WORK/tag"
  t0=$(now_ns)
  out=$(curl -sS --max-time 30 -F "tag=@$WORK/tag;filename=tag" \
    -F "image_files=@/dev/null;filename=$image" "$A_URL/registry/vm/head?id=$id") ||
    die "push check failed"
  grep -q "\"$image\":false" <<<"$out" || die "push check does not report $image as missing: $out"
  out=$(curl -sS --max-time 900 -H 'Expect:' -w '\n%{http_code}' \
    -F "vm_files=@$WORK/vm.yaml;filename=$id.yaml" -F "image_files=@$SRC;filename=$image" \
    "$A_URL/registry/vm?id=$id&tag=tag-$id") || die "push failed"
  [ "${out##*$'\n'}" = 200 ] || die "push answered: $out"
  seconds_since "$t0"
}

cp_sync() { # name; prints seconds
  local t0
  t0=$(now_ns)
  cp "$SRC" "$HOST_A/$1"
  sync "$HOST_A/$1" "$HOST_A"
  seconds_since "$t0"
}

# Drops the image's pages from this machine's page cache (host B's mount
# included), so the download and cat both read from the file servers.
uncache() { dd if="$HOST_B/images_dir/$1" iflag=nocache count=0 status=none; }

download() { # image; prints seconds
  local t0 got
  uncache "$1"
  t0=$(now_ns)
  got=$(curl -sS --max-time 900 -o /dev/null -w '%{size_download}' "$B_URL/download/images_dir/$1")
  [ "$got" = "$SIZE" ] || die "download of $1 brought $got bytes"
  seconds_since "$t0"
}

cat_mount() { # image; prints seconds
  local t0
  uncache "$1"
  t0=$(now_ns)
  cat "$HOST_B/images_dir/$1" >/dev/null
  seconds_since "$t0"
}

settle() {
  cat "$SRC" >/dev/null
  sync
}

if phase transfer; then
  p_times=() c_times=() d_times=() r_times=()
  for round in $(seq "$ROUNDS"); do
    settle
    if ((round % 2)); then
      p_times+=("$(push "bench$round" "bench$round.img")")
      settle
      c_times+=("$(cp_sync "copy$round.img")")
    else
      c_times+=("$(cp_sync "copy$round.img")")
      settle
      p_times+=("$(push "bench$round" "bench$round.img")")
    fi
    rm -f "$HOST_A/copy$round.img"
    if [ "$round" = 1 ]; then
      cmp -s "$SRC" "$HOST_B/images_dir/bench1.img" || die "the pushed image differs from the source"
    fi
    # Downloads of the image just pushed, from the same state of the caches.
    for pair in $(seq "$DOWNLOADS"); do
      if (((round + pair) % 2)); then
        r_times+=("$(cat_mount "bench$round.img")")
        d_times+=("$(download "bench$round.img")")
      else
        d_times+=("$(download "bench$round.img")")
        r_times+=("$(cat_mount "bench$round.img")")
      fi
    done
    curl -sS --max-time 60 -X DELETE "$A_URL/registry/vm?id=bench$round" >/dev/null
    log "round $round: push ${p_times[-1]}s, cp+sync ${c_times[-1]}s," \
      "downloads ${d_times[*]: -DOWNLOADS}s, cat ${r_times[*]: -DOWNLOADS}s"
  done
fi

# Writes $2 generated templates into the store at $1 (on the local disk first,
# then copied onto the mount by 8 processes at once: one file at a time, a
# FUSE round trip is most of the cost).
write_templates() { # store count
  python3 "$ROOT/bench/store/generate_store.py" "$WORK/generated" "$2" 1
  local dir
  for dir in images_dir state_file_dir vm_dir; do
    mkdir -p "$1/$dir"
    (cd "$WORK/generated/$dir" && find . -mindepth 1 -maxdepth 1 -print0 |
      xargs -0 -P 8 -n 200 cp -a -t "$1/$dir")
  done
  rm -rf "$WORK/generated"
  # Directory times as an older store has them (fresh ones are re-read).
  find "$1/vm_dir" -maxdepth 1 -exec touch -d '-1 minute' {} +
}

list_report=()
if phase lists; then
  log "writing $TEMPLATES templates onto the mount"
  write_templates "$HOST_A" "$TEMPLATES"
  list_rows() { curl -sS --max-time 600 "$B_URL$1" | grep -o '"vm[0-9]*"' | wc -l; }
  for target in /registry/vm /registry/v2/vm; do
    [ "$(list_rows "$target")" -ge "$TEMPLATES" ] || die "host B lists fewer than $TEMPLATES templates"
  done
  # One change through host A, so the lists on B are measured after a change
  # from another host.
  printf 'tag-extra' >"$WORK/tag"
  curl -sS --max-time 60 -F "vm_files=@$WORK/vm.yaml;filename=extra.yaml" \
    "$A_URL/registry/vm?id=extra&tag=tag-extra" >/dev/null
  for target in /registry/vm /registry/v2/vm; do
    first=$(curl -sS --max-time 600 -o /dev/null -w '%{time_total}' "$B_URL$target")
    out=$(wrk -t2 -c8 -d"$DURATION" --timeout 30s --latency "$B_URL$target")
    p50=$(awk '$1 == "50%" { print $2 }' <<<"$out")
    p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
    rate=$(awk '/Requests\/sec/ { print $2 }' <<<"$out")
    list_report+=("$(printf '%-34s p50 %8s  p99 %8s  %8s req/s  (first %ss)' "GET $target" "$p50" "$p99" "$rate" "$first")")
  done
fi

start_report=""
if phase start; then
  log "writing $START_TEMPLATES templates into a second store through host A"
  write_templates "$HOST_A/fresh" "$START_TEMPLATES"
  # A server that has never seen the store, on the other host.
  port=$(free_port)
  internal=$(free_port)
  mkdir -p "$WORK/logs-fresh"
  t0=$(now_ns)
  "$KIVO_BIN" -listen_addr "127.0.0.1:$port" -internal_listen_addr "127.0.0.1:$internal" \
    -base-path "$HOST_B/fresh" -log_dir "$WORK/logs-fresh" -stderrthreshold=3 >"$WORK/fresh.out" 2>&1 &
  bench_pids+=($!)
  until curl -sf -o /dev/null --max-time 5 "http://127.0.0.1:$port/registry/status" &&
    curl -sf -o /dev/null --max-time 5 "http://127.0.0.1:$internal/registry/status"; do
    [ $(($(now_ns) - t0)) -lt 60000000000 ] || die "the fresh server did not answer within 60 s"
    sleep 0.01
  done
  listening=$(seconds_since "$t0")
  t1=$(now_ns)
  rows=$(curl -sS --max-time 600 "http://127.0.0.1:$port/registry/vm" | grep -o '"vm[0-9]*"' | wc -l)
  first_list=$(seconds_since "$t1")
  total=$(seconds_since "$t0")
  [ "$rows" -ge "$START_TEMPLATES" ] || die "the fresh server lists $rows of $START_TEMPLATES templates"
  t2=$(now_ns)
  curl -sS --max-time 600 -o /dev/null "http://127.0.0.1:$port/registry/vm"
  second_list=$(seconds_since "$t2")
  start_report=$(printf 'fresh start to first list at %s templates: %ss (both listeners up after %ss, first list %ss; the next list %ss), target < 10 s: %s' \
    "$START_TEMPLATES" "$total" "$listening" "$first_list" "$second_list" \
    "$(awk -v t="$total" 'BEGIN { print (t < 10) ? "met" : "missed" }')")
fi

echo
echo "$ENGINE_NAME benchmark, $(date -u +%F), $(nproc) CPUs, load average $(cut -d" " -f1-3 /proc/loadavg) at the end,"
echo "FUSE mounts, $((SIZE / MIB)) MiB image, median of $ROUNDS rounds, of $((ROUNDS * DOWNLOADS)) for downloads (MB = 10^6 bytes)"
if phase transfer; then
  P=$(median "${p_times[@]}")
  C=$(median "${c_times[@]}")
  D=$(median "${d_times[@]}")
  R=$(median "${r_times[@]}")
  mbps() { awk -v b="$SIZE" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
  R_PUSH=$(ratio "$C" "$P")
  R_DOWN=$(ratio "$R" "$D")
  printf '%-40s %9s %8s\n' method seconds "MB/s"
  printf '%-40s %9s %8s\n' "kivo push through host A (durable)" "$P" "$(mbps "$P")"
  printf '%-40s %9s %8s\n' "cp + sync onto the mount" "$C" "$(mbps "$C")"
  printf '%-40s %9s %8s\n' "kivo download through host B" "$D" "$(mbps "$D")"
  printf '%-40s %9s %8s\n' "cat from host B's mount" "$R" "$(mbps "$R")"
  echo "push / cp+sync: $R_PUSH, target >= 0.7: $(verdict "$R_PUSH" 0.7)"
  echo "download / cat: $R_DOWN, target >= 0.8: $(verdict "$R_DOWN" 0.8)"
fi
if phase lists; then
  echo "lists at $TEMPLATES templates through host B, wrk 8 connections $DURATION (target p50 < 100 ms):"
  printf '  %s\n' "${list_report[@]}"
fi
if phase start; then echo "$start_report"; fi
echo "peak RSS: host A $(kib_to_mib "$(peak_rss_kib "$A_PID")") MiB, host B $(kib_to_mib "$(peak_rss_kib "$B_PID")") MiB"
