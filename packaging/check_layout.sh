#!/usr/bin/env bash
# Checks what `make install` and `make package` put in place against what the
# systemd unit expects: installs the configured tree BUILD_DIR into a
# temporary DESTDIR, packs its .deb with cpack, and compares the unit's
# ExecStart program and -config file, its user and its writable paths, and
# the addresses of its socket units, with the installed files, the package
# contents and the sample ini file.
#
#   check_layout.sh BUILD_DIR CONFIGURED_UNIT
set -euo pipefail

build=$1
unit=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
unit_value() { sed -n "s/^$1=//p" "$unit" | head -1; }

exec_start=$(unit_value ExecStart)
read -r program config_flag config_file _ <<<"$exec_start"
[ "$config_flag" = -config ] || fail "ExecStart does not pass -config: $exec_start"
user=$(unit_value User)
read -r -a writable <<<"$(unit_value ReadWritePaths)"
[ "$(unit_value ProtectSystem)" = strict ] || fail "ProtectSystem is not strict"
[ "$(unit_value NoNewPrivileges)" = yes ] || fail "NoNewPrivileges is not set"
if [ -z "$user" ] || [ "$user" = root ]; then fail "the unit runs as '$user'"; fi
prefix=${program%/bin/kivo-registry}
unit_path=$prefix/lib/systemd/system/kivo-registry.service
socket_paths=("$prefix/lib/systemd/system/kivo-registry.socket"
  "$prefix/lib/systemd/system/kivo-registry-internal.socket")
sysusers_path=$prefix/lib/sysusers.d/kivo-registry.conf

# make install: DESTDIR honoured, every file where the unit looks.
DESTDIR=$work/root cmake --install "$build" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; exit 1; }
root=$work/root
for path in "$program" "$(dirname "$program")/regtool"; do
  [ -x "$root$path" ] || fail "$path is not an installed program"
done
for path in "$config_file" "$unit_path" "$sysusers_path" "${socket_paths[@]}"; do
  [ -f "$root$path" ] || fail "$path is not installed"
done
cmp -s "$unit" "$root$unit_path" || fail "the installed unit differs from the configured one"
grep -q "^u $user " "$root$sysusers_path" || fail "sysusers.d does not create user $user"

# The sample ini file: readable by the program and pointing at the
# directories the unit lets it write.
ini=$root$config_file
dump=$("$root$program" -config "$ini" -dumpflags 2>&1) || fail "the sample ini file is refused: $dump"
for option in base-path log_dir; do
  value=$(sed -n "s/^$option *= *//p" "$ini")
  [ -n "$value" ] || fail "the sample ini file sets no $option"
  grep -qx "$option = $value" <<<"$dump" || fail "$option from the ini file is not in effect"
  allowed=0
  for dir in "${writable[@]}"; do
    case "$value/" in "$dir"/*) allowed=1 ;; esac
  done
  [ "$allowed" = 1 ] || fail "$option $value is not among ReadWritePaths (${writable[*]})"
done

# The sockets systemd holds across restarts: the service wants the public
# one, which listens where the sample ini file's listen_addr does and
# carries the name the server looks for.
socket_value() { sed -n "s/^$2=//p" "$1" | head -1; }
public_socket=$root${socket_paths[0]}
internal_socket=$root${socket_paths[1]}
grep -q "^Wants=.*kivo-registry.socket" "$unit" || fail "the unit does not want kivo-registry.socket"
[ "$(socket_value "$public_socket" FileDescriptorName)" = public ] ||
  fail "kivo-registry.socket does not name its socket public"
[ "$(socket_value "$internal_socket" FileDescriptorName)" = internal ] ||
  fail "kivo-registry-internal.socket does not name its socket internal"
listen=$(sed -n 's/^listen_addr *= *//p' "$ini")
[ "$(socket_value "$public_socket" ListenStream)" = "${listen##*:}" ] ||
  fail "kivo-registry.socket listens on $(socket_value "$public_socket" ListenStream), listen_addr is $listen"
internal=$(sed -n 's/^#internal_listen_addr *= *//p' "$ini")
[ "$(socket_value "$internal_socket" ListenStream)" = "$internal" ] ||
  fail "kivo-registry-internal.socket listens elsewhere than the sample's internal_listen_addr $internal"

# make package: the .deb holds the same files at the same paths.
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(find "$work/package" -maxdepth 1 -name '*.deb' | head -1)
[ -n "$deb" ] || { echo "FAIL: cpack made no .deb" >&2; exit 1; }
dpkg-deb --contents "$deb" | awk '{ print $1, $NF }' >"$work/contents"
for path in "$program" "$(dirname "$program")/regtool"; do
  grep -qx -- "-rwxr-xr-x .$path" "$work/contents" || fail "the package has no program $path"
done
for path in "$config_file" "$unit_path" "$sysusers_path" "${socket_paths[@]}"; do
  grep -q " \.$path\$" "$work/contents" || fail "the package has no $path"
done
# Whole listings first: grep -q ending a pipe early would fail it (pipefail).
mkdir "$work/control"
dpkg-deb --control "$deb" "$work/control"
grep -qx "$config_file" "$work/control/conffiles" 2>/dev/null ||
  fail "$config_file is not a conffile of the package"
for script in postinst postrm; do
  [ -x "$work/control/$script" ] || fail "the package has no $script"
done

if [ "$failures" -gt 0 ]; then
  echo "package contents:" >&2
  cat "$work/contents" >&2
  exit 1
fi
echo "package layout matches the unit: $program -config $config_file, user $user, writable ${writable[*]}"
