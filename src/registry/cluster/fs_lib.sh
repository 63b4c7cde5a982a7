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
