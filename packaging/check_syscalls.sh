#!/usr/bin/env bash
# Checks that the systemd unit's sandbox lets the server do what it does:
# runs the built server under strace as the unit would start it (the public
# listener a passed socket, over TLS; the internal listener bound by the
# server), drives a session through both (push, list, pull, ranged download,
# /registry/disk which runs df, the file service, the log service and its
# archive, metrics, delete), re-reads the ini file on SIGHUP and
# stops on SIGTERM. Every system call the server and its df made must pass
# the unit's SystemCallFilter lines, and every socket family must be among
# its RestrictAddressFamilies.
#
#   check_syscalls.sh PROGRAM UNIT
set -euo pipefail

program=$1
unit=$2
# Outside CI a developer may not have built the Release tree yet: say so
# and skip (77). make test (CI) always builds it first, so there it fails.
if [ ! -x "$program" ] || [ ! -f "$unit" ]; then
  if [ -z "${CI:-}" ]; then
    echo "SKIP: $program or $unit is not built; make package (or make test) builds them"
    exit 77
  fi
  echo "FAIL: $program or $unit is not built; make package builds them" >&2
  exit 1
fi
for tool in strace systemd-analyze systemd-socket-activate curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-syscalls.XXXXXX")
server=  # strace, as systemd-socket-activate became
pid=     # the server strace runs
cleanup() {
  # strace detaches when stopped: the server is stopped by its own id.
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM  # cleanup runs on the way out

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
public=$(free_port)
internal=$(free_port)
cd "$work"
mkdir -p store/logs traces
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost \
  -addext "subjectAltName=IP:127.0.0.1" >/dev/null 2>&1
printf 'access_logs = true\n' >server.ini

# LISTEN_PID must name the server itself, which strace starts as its child.
systemd-socket-activate -l "127.0.0.1:$public" --fdname=public \
  strace -f -qq -ff -o traces/trace sh -c 'LISTEN_PID=$$ exec "$@"' sh "$program" \
  -config "$work/server.ini" -listen_addr "127.0.0.1:$public" -internal_listen_addr "127.0.0.1:$internal" \
  -use-https -server-cert cert.pem -server-key key.pem -base-path store -log_dir store/logs \
  >server.out 2>&1 &
server=$!

public_url=https://127.0.0.1:$public
internal_url=http://127.0.0.1:$internal
for _ in $(seq 100); do
  curl -sk -m 2 -o /dev/null "$public_url/registry/status" && curl -s -m 2 -o /dev/null "$internal_url/registry/status" && break
  sleep 0.2
done
pid=$(pgrep -P "$server" | head -1) || true  # strace is $server; the server its one child
[ -n "$pid" ] || { cat server.out >&2; echo "FAIL: the server is not running" >&2; exit 1; }

# Each request must answer `expected`; -m bounds every one.
request() {
  local what=$1 expected=$2
  shift 2
  local status
  status=$(curl -sk -m 10 -o "$work/reply" -w '%{http_code}' "$@") || true
  [ "$status" = "$expected" ] ||
    fail "$what answered ${status:-nothing}, not $expected: $(head -c 300 "$work/reply" | tr -cd '[:print:]')"
}
printf 'name: abc\n' >abc.yaml
printf 'nvram' >abc.nvram
head -c 300000 /dev/urandom >disk.img
head -c 1000 /dev/urandom >mem.vmss
request "push check" 200 -F 'tag=@-;filename=tag' -F 'image_files=@/dev/null;filename=disk.img' \
  -F 'state_files=@/dev/null;filename=mem.vmss' "$public_url/registry/vm/head?id=abc" <<<'release-1'
request "push" 200 -F 'vm_files=@abc.yaml' -F 'vm_files=@abc.nvram' -F 'image_files=@disk.img' \
  -F 'state_files=@mem.vmss' "$public_url/registry/vm?id=abc&tag=release-1"
request "list over HTTP/2" 200 --http2 "$public_url/registry/v2/vm"
request "pull" 200 "$public_url/registry/pull?id=abc&tag_name=release-1"
request "ranged download" 206 -r 0-1000 "$internal_url/download/images_dir/disk.img"
request "disk figures (df)" 200 "$public_url/registry/disk"
request "file upload" 200 -F 'file=@disk.img' "$internal_url/files/builds/42/"
request "file download" 200 "$public_url/files/builds/42/disk.img"
cmp -s reply disk.img || fail "the file service gave back other bytes"
request "log line" 200 -d '{"machine_name":"node1","service":"builder","content":"job 42 started"}' \
  "$internal_url/log"
request "log archive" 200 "$public_url/log/archive?service=builder"
request "metrics" 200 "$internal_url/metrics"
request "delete" 200 -X DELETE "$public_url/registry/vm?id=abc"

kill -HUP "$pid"
sleep 0.5
kill -TERM "$pid"
status=0
wait "$server" || status=$?
server=
pid=
[ "$status" = 0 ] || fail "the server ended with status $status, not 0, after SIGTERM: $(tail -3 server.out)"

# What the server and its children called: the wrapper shell's own calls
# before it became the server are not the server's.
for trace in traces/trace.*; do
  if grep -q '^execve("/usr/bin/sh"\|^execve("/bin/sh"' "$trace"; then
    sed -n "\\|^execve(\"$program\"|,\$p" "$trace"
  else
    cat "$trace"
  fi
done >calls.txt
grep -q '^execve(".*/df", .* = 0' calls.txt || fail "the server did not run df for /registry/disk"
grep -oE '^[a-z_0-9]+\(' calls.txt | tr -d '(' | sort -u >used.txt

# The unit's filter: the first line allows, lines with ~ take away.
expand() {
  systemd-analyze syscall-filter "$1" | sed -n 's/^ \{4\}\([-@a-z_0-9]*\)$/\1/p' | while read -r item; do
    case $item in @*) expand "$item" ;; *) echo "$item" ;; esac
  done
}
: >allowed.txt
while read -r line; do
  deny=0
  [ "${line:0:1}" = "~" ] && { deny=1; line=${line:1}; }
  for item in $line; do
    case $item in @*) expand "$item" ;; *) echo "$item" ;; esac
  done | sort -u >items.txt
  if [ "$deny" = 1 ]; then
    comm -23 allowed.txt items.txt >next.txt
  else
    sort -u allowed.txt items.txt >next.txt
  fi
  mv next.txt allowed.txt
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ -s allowed.txt ] || fail "the unit has no SystemCallFilter"
refused=$(comm -23 used.txt allowed.txt | tr '\n' ' ')
[ -z "$refused" ] || fail "system calls the unit's filter refuses: $refused"

families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
for family in $(grep -oE '^socket(pair)?\(AF_[A-Z0-9]+' calls.txt | sed 's/.*(//' | sort -u); do
  [[ " $families " == *" $family "* ]] || fail "the server opens $family sockets; the unit allows $families"
done

if [ "$failures" -gt 0 ]; then
  tail -20 server.out >&2
  exit 1
fi
echo "the server's $(wc -l <used.txt) system calls pass the unit's filter; socket families within $families"
