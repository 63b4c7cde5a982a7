# shellcheck shell=bash
# Pieces the shared-file-system scripts (gluster_volume.sh, ceph_cluster.sh)
# have in common. Sourced, not run; the script sets SCRIPT_NAME first.

# The daemons must not inherit a descriptor of the caller (a flock(1) lock
# file above all: a daemon holding it would keep the lock after `down`).
close_inherited_descriptors() {
  local fd
  for fd in /proc/$$/fd/*; do
    fd=${fd##*/}
    if [ "$fd" -gt 2 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
  done
}

say() { printf '%s: %s\n' "$SCRIPT_NAME" "$*" >&2; }
fail() {
  say "$*"
  exit 1
}

# Whether $1 is a mount point (by the mount table: a mount whose file system
# is gone no longer answers stat).
mounted() { awk -v p="$1" '$2 == p { found = 1 } END { exit !found }' /proc/mounts; }

# FUSE present, or a failure naming what is missing; $1 names the file system.
check_fuse() {
  if [ ! -c /dev/fuse ]; then
    modprobe fuse 2>/dev/null || true
    [ -c /dev/fuse ] || fail "FUSE is not available here (no /dev/fuse): $1 cannot be mounted"
  fi
  grep -qw fuse /proc/filesystems || fail "the kernel has no FUSE file system: $1 cannot be mounted"
}

# Ends a process we started, by its id: TERM, then KILL after $2 tenths of a
# second (50).
end_process() {
  local pid=$1 tenths=${2:-50} i
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < tenths; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

# Waits up to $1 tenths of a second for the command after it to succeed.
await() {
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Whether process $1 has ended.
ended() { ! kill -0 "$1" 2>/dev/null; }

# Unmounts DIR/$1, lazily when it is busy; fails when neither works.
unmount_host() {
  mounted "$DIR/$1" || return 0
  timeout 30 umount "$DIR/$1" 2>/dev/null || timeout 30 umount -l "$DIR/$1"
}

# The start of `up`: takes down what an earlier caller left behind (the
# directory named in the file $1, when it still holds $2), checks the machine
# (the script's check_machine), records DIR in $1 and undoes the set-up when
# it fails before `trap - EXIT`.
begin_up() {
  local record=$1 marker=$2 left
  left=$(cat "$record" 2>/dev/null || true)
  if [ -n "$left" ] && [ -f "$left/$marker" ]; then
    say "taking down what was left under $left"
    bash "$0" down "$left" || true
  fi
  check_machine
  mkdir -p "$DIR"
  DIR=$(cd "$DIR" && pwd)
  echo "$DIR" >"$record"
  trap 'say "set-up failed, undoing it"; down >/dev/null 2>&1 || true' EXIT
}

# Both mounts see one file system: what host-a writes, host-b reads.
check_shared() {
  echo "$1" >"$DIR/host-a/.share-check"
  [ "$(cat "$DIR/host-b/.share-check")" = "$1" ] || fail "the two mounts do not share one file system"
  rm -f "$DIR/host-a/.share-check"
}

# The end of `down`: DIR removed, unless a mount is left, and with it the
# record in the file $1.
finish_down() {
  local host
  for host in host-a host-b; do
    mounted "$DIR/$host" && fail "$DIR/$host is still mounted; $DIR kept"
  done
  rm -rf "$DIR"
  [ "$(cat "$1" 2>/dev/null)" = "$DIR" ] && rm -f "$1"
  return 0
}
