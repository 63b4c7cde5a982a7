#!/usr/bin/env bash
# A single-host Ceph cluster on local files with one CephFS, mounted twice
# through ceph-fuse as two hosts would mount it, for the tests and benchmarks
# that need a real distributed file system under the store. No systemd: every
# daemon is started here and ended by its pid file.
#
#   ceph_cluster.sh up DIR     1 monitor, 1 manager, 1 OSD (BlueStore over a
#                              sparse file), 1 MDS, pools of size 1, all state
#                              under DIR; mounts DIR/host-a and DIR/host-b
#                              (clients client.host-a and client.host-b);
#                              prints the two mount points
#   ceph_cluster.sh down DIR   unmounts, ends every daemon and removes DIR
#   ceph_cluster.sh kill-client HOST DIR
#                              SIGKILLs the ceph-fuse of DIR/HOST (a host that
#                              lost power); its locks stay held until the MDS
#                              evicts its session
#   ceph_cluster.sh remount HOST DIR
#                              unmounts what is left of DIR/HOST and mounts it
#                              again with a fresh client
#   ceph_cluster.sh release-timeout DIR
#                              prints the seconds after which the MDS evicts a
#                              client that stopped answering
#
# The file system gets the store's settings (see docs/several-hosts.md
# hosts"): a short MDS tick, the lowest session timeouts the MDS accepts (so
# a lost host's locks go in half a minute), client caches at their defaults.
# The daemons listen on 127.0.0.1 outside the ephemeral port range (monitor
# 3300, the others 6800-7300), so loopback tests that use thousands of
# ephemeral ports never take theirs. `up` fails with a message naming what is
# missing and undoes what it did. Every ceph command has a time limit. Needs
# root. Only one such cluster runs at a time on a machine (the monitor's
# port): callers serialise through the lock file /tmp/kivo-ceph.lock
# (`flock`). `up` first takes down a cluster an earlier caller left behind,
# which it finds through /tmp/kivo-ceph.last.
set -euo pipefail

SCRIPT_NAME=ceph_cluster
# shellcheck source=fs_lib.sh
source "$(dirname "$0")/fs_lib.sh"
close_inherited_descriptors

LAST_CLUSTER=/tmp/kivo-ceph.last
MON_PORT=3300
FS_NAME=kivo
# The lowest values the MDS accepts: a client that stops renewing its
# session is stale after SESSION_TIMEOUT seconds (its capabilities are
# revoked), and evicted, blocklisted and its locks released after
# SESSION_AUTOCLOSE.
SESSION_TIMEOUT=30
SESSION_AUTOCLOSE=30
# The sparse file under the OSD; it takes only what is written.
OSD_SIZE=$((40 << 30))



# The ceph CLI as client.admin of our cluster, bounded.
cli() { timeout 60 ceph --conf "$DIR/ceph.conf" --connect-timeout 30 "$@"; }

check_machine() {
  [ "$(id -u)" -eq 0 ] || fail "needs root (the OSD's files and FUSE mounts)"
  for tool in ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph ceph-authtool monmaptool; do
    command -v "$tool" >/dev/null ||
      fail "$tool is missing: install ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common (scripts/install-test-deps.sh)"
  done
  check_fuse CephFS
  if (exec 3<>"/dev/tcp/127.0.0.1/$MON_PORT") 2>/dev/null; then
    fail "port $MON_PORT is taken (another Ceph monitor runs on this machine)"
  fi
}

write_config() {
  cat >"$DIR/ceph.conf" <<CONF
[global]
fsid = $1
mon host = v2:127.0.0.1:$MON_PORT
ms bind msgr1 = false
ms bind ipv6 = false
public addr = 127.0.0.1
ms bind port min = 6800
ms bind port max = 7300
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $DIR/\$name.keyring
log file = $DIR/logs/\$name.log
pid file = $DIR/run/\$name.pid
admin socket = $DIR/run/\$name.\$pid.asok
run dir = $DIR/run
crash dir = $DIR/crash
osd pool default size = 1
osd pool default min size = 1
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
mon allow pool delete = true
[mon]
mon data = $DIR/\$name
mon cluster log file = $DIR/logs/cluster.log
[mgr]
mgr data = $DIR/\$name
mgr initial modules =
[osd]
osd data = $DIR/\$name
osd objectstore = bluestore
bluestore block path = $DIR/\$name.block
bluestore block create = true
bluestore block size = $OSD_SIZE
bluestore fsck on mount = false
osd memory target = 1073741824
[mds]
mds data = $DIR/\$name
mds tick interval = 0.25
mds cache memory limit = 268435456
CONF
}

mds_active() { cli mds stat 2>/dev/null | grep -q 'up:active'; }

osd_up() { cli osd stat 2>/dev/null | grep -q '1 up'; }

mount_client() {
  local host=$1
  mkdir -p "$DIR/$host"
  timeout 60 ceph-fuse --conf "$DIR/ceph.conf" --name "client.$host" --client_fs "$FS_NAME" \
    "$DIR/$host" >>"$DIR/logs/mount-$host.out" 2>&1 ||
    fail "ceph-fuse mount at $DIR/$host failed: $(tail -3 "$DIR/logs/mount-$host.out" "$DIR/logs/client.$host.log" 2>/dev/null)"
  await 100 mounted "$DIR/$host" || fail "$DIR/$host did not appear in the mount table"
}

up() {
  begin_up "$LAST_CLUSTER" ceph.conf
  mkdir -p "$DIR/logs" "$DIR/run" "$DIR/crash" "$DIR/mon.a" "$DIR/mgr.x" "$DIR/osd.0" "$DIR/mds.a"
  write_config "$(uuidgen)"

  ceph-authtool --create-keyring "$DIR/client.admin.keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' --cap mgr 'allow *' >/dev/null
  ceph-authtool --create-keyring "$DIR/mon.a.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool "$DIR/mon.a.keyring" --import-keyring "$DIR/client.admin.keyring" >/dev/null
  monmaptool --create --fsid "$(awk '$1 == "fsid" { print $3 }' "$DIR/ceph.conf")" \
    --addv a "[v2:127.0.0.1:$MON_PORT]" "$DIR/monmap" >/dev/null
  timeout 60 ceph-mon --conf "$DIR/ceph.conf" --mkfs -i a --monmap "$DIR/monmap" \
    --keyring "$DIR/mon.a.keyring" || fail "ceph-mon --mkfs failed: $(tail -3 "$DIR/logs/mon.a.log")"
  timeout 30 ceph-mon --conf "$DIR/ceph.conf" -i a >>"$DIR/logs/daemons.out" 2>&1 ||
    fail "ceph-mon did not start: $(tail -3 "$DIR/logs/mon.a.log")"
  await 300 cli mon stat || fail "the monitor does not answer: $(tail -3 "$DIR/logs/mon.a.log")"

  cli auth get-or-create mgr.x mon 'allow profile mgr' osd 'allow *' mds 'allow *' \
    -o "$DIR/mgr.x.keyring" >/dev/null
  timeout 30 ceph-mgr --conf "$DIR/ceph.conf" -i x >>"$DIR/logs/daemons.out" 2>&1 ||
    fail "ceph-mgr did not start: $(tail -3 "$DIR/logs/mgr.x.log")"

  local uuid
  uuid=$(uuidgen)
  [ "$(cli osd new "$uuid")" = 0 ] || fail "the monitor did not give the OSD id 0"
  timeout 120 ceph-osd --conf "$DIR/ceph.conf" -i 0 --mkfs --osd-uuid "$uuid" --mkkey --no-mon-config \
    >"$DIR/logs/osd-mkfs.out" 2>&1 || fail "ceph-osd --mkfs failed: $(tail -3 "$DIR/logs/osd-mkfs.out")"
  cli auth add osd.0 osd 'allow *' mon 'allow profile osd' mgr 'allow profile osd' \
    -i "$DIR/osd.0.keyring" >/dev/null 2>&1 || fail "registering the OSD's key failed"
  timeout 60 ceph-osd --conf "$DIR/ceph.conf" -i 0 >>"$DIR/logs/daemons.out" 2>&1 ||
    fail "ceph-osd did not start: $(tail -3 "$DIR/logs/osd.0.log")"

  cli osd pool create "${FS_NAME}_metadata" 8 >/dev/null 2>&1 || fail "creating the metadata pool failed"
  cli osd pool create "${FS_NAME}_data" 8 >/dev/null 2>&1 || fail "creating the data pool failed"
  cli fs new "$FS_NAME" "${FS_NAME}_metadata" "${FS_NAME}_data" >/dev/null 2>&1 ||
    fail "ceph fs new failed"
  cli fs set "$FS_NAME" session_timeout "$SESSION_TIMEOUT" >/dev/null 2>&1 ||
    fail "setting session_timeout failed"
  cli fs set "$FS_NAME" session_autoclose "$SESSION_AUTOCLOSE" >/dev/null 2>&1 ||
    fail "setting session_autoclose failed"
  cli auth get-or-create mds.a mon 'allow profile mds' osd 'allow rwx' mds 'allow' \
    mgr 'allow profile mds' -o "$DIR/mds.a.keyring" >/dev/null
  timeout 30 ceph-mds --conf "$DIR/ceph.conf" -i a >>"$DIR/logs/daemons.out" 2>&1 ||
    fail "ceph-mds did not start: $(tail -3 "$DIR/logs/mds.a.log")"
  await 600 osd_up || fail "the OSD did not come up: $(tail -3 "$DIR/logs/osd.0.log")"
  await 600 mds_active || fail "the MDS did not become active: $(tail -3 "$DIR/logs/mds.a.log")"

  local host
  for host in host-a host-b; do
    cli fs authorize "$FS_NAME" "client.$host" / rw >"$DIR/client.$host.keyring" 2>/dev/null ||
      fail "creating client.$host failed"
    mount_client "$host"
  done
  check_shared "$FS_NAME"
  trap - EXIT
  echo "$DIR/host-a"
  echo "$DIR/host-b"
}


pid_of() { cat "$DIR/run/$1.pid" 2>/dev/null || true; }

unmount() { unmount_host "$1" || say "cannot unmount $DIR/$1"; }

down() {
  [ -d "$DIR" ] || return 0
  DIR=$(cd "$DIR" && pwd)
  local host name pid
  for host in host-a host-b; do
    unmount "$host"
    end_process "$(pid_of "client.$host")"
  done
  # Their state goes with DIR: no need for an orderly stop.
  for name in mds.a osd.0 mgr.x mon.a; do
    pid=$(pid_of "$name")
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  done
  for name in mds.a osd.0 mgr.x mon.a; do
    pid=$(pid_of "$name")
    [ -z "$pid" ] || await 100 ended "$pid" || say "$name ($pid) did not end"
  done
  finish_down "$LAST_CLUSTER"
}

kill_client() {
  local host=$1 pid
  pid=$(pid_of "client.$host")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || fail "no ceph-fuse runs for $DIR/$host"
  kill -9 "$pid"
  await 100 ended "$pid" || fail "ceph-fuse $pid of $host did not end"
}

remount() {
  local host=$1
  unmount_host "$host" || fail "cannot unmount $DIR/$host"
  end_process "$(pid_of "client.$host")"
  rm -f "$DIR/run/client.$host.pid"
  mount_client "$host"
}

usage="usage: $0 up|down|release-timeout DIR, or $0 kill-client|remount host-a|host-b DIR"
case ${1:-}/$# in
  up/2 | down/2 | release-timeout/2) DIR=$2 ;;
  kill-client/3 | remount/3)
    [ "$2" = host-a ] || [ "$2" = host-b ] || fail "$usage"
    DIR=$(cd "$3" && pwd)
    ;;
  *) fail "$usage" ;;
esac
case $1 in
  up) up ;;
  down) down ;;
  kill-client) kill_client "$2" ;;
  remount) remount "$2" ;;
  release-timeout) echo "$SESSION_AUTOCLOSE" ;;
esac
