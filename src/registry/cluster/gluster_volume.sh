#!/usr/bin/env bash
# A GlusterFS replica-2 volume on this machine, mounted twice through FUSE as
# two hosts would mount it, for the tests and benchmarks that need a real
# distributed file system under the store.
#
#   gluster_volume.sh up DIR     glusterd with its own state under DIR, bricks
#                                DIR/brick1 and DIR/brick2, mounts DIR/host-a
#                                and DIR/host-b; prints the two mount points
#   gluster_volume.sh down DIR   unmounts, stops and deletes the volume, ends
#                                the glusterd started by `up` and removes DIR
#   gluster_volume.sh client-caches on|off DIR
#                                turns the five client caches of the profile on
#                                (the profile forgotten) or off again
#   gluster_volume.sh kill-client HOST DIR
#                                SIGKILLs the FUSE client of DIR/HOST (host-a
#                                or host-b), as a host that lost its power
#   gluster_volume.sh remount HOST DIR
#                                unmounts what is left of DIR/HOST and mounts
#                                the volume there again
#   gluster_volume.sh release-timeout DIR
#                                prints the seconds after which the bricks give
#                                up a client that stopped answering without
#                                closing its connections (a killed client's
#                                connections close at once, and its locks go
#                                with them)
#
# The volume gets the store's profile (client caches off, see
# docs/several-hosts.md). `up` fails with a message naming what is missing when
# FUSE, the GlusterFS packages or glusterd's port are not available, and
# undoes what it did. Every gluster command has a time limit. Needs root.
# Only one such volume runs at a time on a machine (glusterd's port 24007):
# callers serialise through the lock file /tmp/kivo-gluster.lock (`flock`).
# `up` first takes down a volume an earlier caller left behind (killed before
# its `down`), which it finds through /tmp/kivo-gluster.last.
set -euo pipefail

SCRIPT_NAME=gluster_volume
# shellcheck source=fs_lib.sh
source "$(dirname "$0")/fs_lib.sh"
close_inherited_descriptors

LAST_VOLUME=/tmp/kivo-gluster.last

GLUSTER_PORT=24007
# Host name of the bricks: gluster refuses loopback addresses, and every name
# it is given must resolve to this machine.
BRICK_HOST=${KIVO_GLUSTER_HOST:-$(hostname)}
# The volume profile: client caches that would answer for another host's
# changes, off.
VOLUME_OPTIONS=(
  performance.stat-prefetch off
  performance.quick-read off
  performance.io-cache off
  performance.read-ahead off
  performance.open-behind off
  performance.readdir-ahead off
  performance.nl-cache off
)
# Mount options: no kernel-side attribute or entry cache either.
MOUNT_OPTIONS=attribute-timeout=0,entry-timeout=0,negative-timeout=0
# How long a brick keeps the connection (and the locks) of a client that
# vanished without closing it: server.tcp-user-timeout's default (with
# server.keepalive-time 20 s, -interval 2 s, -count 9 an idle connection is
# given up a little earlier).
RELEASE_TIMEOUT=42



# gluster CLI against our glusterd (its own socket), bounded.
cli() { timeout 60 gluster --glusterd-sock="$DIR/glusterd.socket" --mode=script "$@"; }

volume_name() { cat "$DIR/volume" 2>/dev/null || true; }

check_machine() {
  [ "$(id -u)" -eq 0 ] || fail "needs root (glusterd and FUSE mounts)"
  for tool in glusterd gluster mount.glusterfs; do
    command -v "$tool" >/dev/null ||
      fail "$tool is missing: install glusterfs-server and glusterfs-client (scripts/install-test-deps.sh)"
  done
  check_fuse GlusterFS
  getent hosts "$BRICK_HOST" >/dev/null ||
    fail "host name $BRICK_HOST does not resolve (add it to /etc/hosts or set KIVO_GLUSTER_HOST)"
  if (exec 3<>"/dev/tcp/127.0.0.1/$GLUSTER_PORT") 2>/dev/null; then
    fail "port $GLUSTER_PORT is taken (another glusterd runs on this machine)"
  fi
}

mount_volume() {
  local host=$1
  timeout 60 mount -t glusterfs -o "$MOUNT_OPTIONS,log-file=$DIR/logs/$host.log" \
    "$BRICK_HOST:/$(volume_name)" "$DIR/$host" ||
    fail "FUSE mount of the volume at $DIR/$host failed: $(tail -3 "$DIR/logs/$host.log" 2>/dev/null)"
}

# The glusterfs FUSE client serving DIR/host: the process whose last
# argument is that mount point.
client_pid() {
  local proc args
  for proc in /proc/[0-9]*; do
    mapfile -d '' args <"$proc/cmdline" 2>/dev/null || continue
    [ "${#args[@]}" -gt 1 ] && [ "${args[0]##*/}" = glusterfs ] || continue
    [ "${args[-1]}" = "$DIR/$1" ] && echo "${proc#/proc/}" && return 0
  done
  return 0
}

kill_client() {
  local pid
  pid=$(client_pid "$1")
  [ -n "$pid" ] || fail "no FUSE client runs for $DIR/$1"
  kill -9 "$pid"
  await 100 ended "$pid" || fail "the FUSE client $pid of $1 did not end"
}

remount() {
  unmount_host "$1" || fail "cannot unmount $DIR/$1"
  end_process "$(client_pid "$1")"
  mount_volume "$1"
}

up() {
  begin_up "$LAST_VOLUME" glusterd.vol
  local name="kivo$$"
  echo "$name" >"$DIR/volume"
  mkdir -p "$DIR/state" "$DIR/logs" "$DIR/brick1" "$DIR/brick2" "$DIR/host-a" "$DIR/host-b"
  cat >"$DIR/glusterd.vol" <<VOL
volume management
    type mgmt/glusterd
    option working-directory $DIR/state
    option transport-type socket
    option transport.socket.listen-port $GLUSTER_PORT
    option glusterd-sockfile $DIR/glusterd.socket
    option ping-timeout 0
    option event-threads 1
end-volume
VOL
  timeout 30 glusterd -f "$DIR/glusterd.vol" -p "$DIR/glusterd.pid" -l "$DIR/logs/glusterd.log" ||
    fail "glusterd did not start: $(tail -3 "$DIR/logs/glusterd.log" 2>/dev/null)"
  await 100 cli volume list || fail "glusterd does not answer: $(tail -3 "$DIR/logs/glusterd.log")"
  # Bricks on the root file system: gluster wants "force" for that.
  cli volume create "$name" replica 2 "$BRICK_HOST:$DIR/brick1/data" "$BRICK_HOST:$DIR/brick2/data" \
    force >/dev/null || fail "volume create failed"
  cli volume set "$name" "${VOLUME_OPTIONS[@]}" >/dev/null || fail "volume set failed"
  cli volume start "$name" >/dev/null || fail "volume start failed"
  for host in host-a host-b; do mount_volume "$host"; done
  check_shared "$name"
  trap - EXIT
  cli volume info "$name" | grep -E '^performance\.' >&2 || true
  echo "$DIR/host-a"
  echo "$DIR/host-b"
}


down() {
  [ -d "$DIR" ] || return 0
  DIR=$(cd "$DIR" && pwd)
  local name pids=() sockets=() pidfile pid host socket
  name=$(volume_name)
  for host in host-a host-b; do
    unmount_host "$host" || say "cannot unmount $DIR/$host"
  done
  if [ -n "$name" ]; then
    # The brick and self-heal processes glusterd started for this volume.
    for pidfile in /var/run/gluster/vols/"$name"/*.pid /var/run/gluster/shd/"$name"/*.pid; do
      [ -f "$pidfile" ] || continue
      pid=$(cat "$pidfile")
      pids+=("$pid")
      while read -r socket; do sockets+=("$socket"); done < <(
        tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -A1 -x -- -S | grep '^/' || true
      )
    done
    if [ -S "$DIR/glusterd.socket" ]; then
      cli volume stop "$name" force >/dev/null 2>&1 || true
      cli volume delete "$name" >/dev/null 2>&1 || true
    fi
  fi
  end_process "$(cat "$DIR/glusterd.pid" 2>/dev/null || true)"
  for pid in "${pids[@]}"; do end_process "$pid"; done
  if [ -n "$name" ]; then
    rm -rf "/var/run/gluster/vols/$name" "/var/run/gluster/shd/$name"
    rm -f /var/log/glusterfs/bricks/"$(echo "$DIR" | tr / - | sed 's/^-//')"-brick*
  fi
  for socket in "${sockets[@]}"; do rm -f "$socket"; done
  finish_down "$LAST_VOLUME"
}

# The five client caches of the profile (the first five options) set to $1:
# on, as a volume where the profile was forgotten has them (read-ahead and
# io-cache included), or off again.
client_caches() {
  local state=$1 settings=() i name
  name=$(volume_name)
  [ -n "$name" ] || fail "no volume under $DIR"
  for ((i = 0; i < 10; i += 2)); do
    settings+=("${VOLUME_OPTIONS[i]}" "$state")
  done
  cli volume set "$name" "${settings[@]}" >/dev/null || fail "volume set failed"
}

usage="usage: $0 up|down|release-timeout DIR, $0 client-caches on|off DIR or $0 kill-client|remount host-a|host-b DIR"
case ${1:-}/$# in
  up/2 | down/2 | release-timeout/2) DIR=$2 ;;
  client-caches/3) DIR=$3 ;;
  kill-client/3 | remount/3)
    [ "$2" = host-a ] || [ "$2" = host-b ] || fail "$usage"
    DIR=$(cd "$3" && pwd)
    ;;
  *) fail "$usage" ;;
esac
case $1 in
  up) up ;;
  down) down ;;
  client-caches)
    [ "$2" = on ] || [ "$2" = off ] || fail "$usage"
    client_caches "$2"
    ;;
  kill-client) kill_client "$2" ;;
  remount) remount "$2" ;;
  release-timeout) echo "$RELEASE_TIMEOUT" ;;
esac
