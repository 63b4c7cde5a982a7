#!/usr/bin/env bash
# Packs the Debian package of a configured tree (normally the Release tree
# that `make package` configures for /usr) into a temporary directory and
# checks it as a packager would:
#   - lintian finds no error and no warning in the package or in its
#     debug-symbols companion (kivo-registry-dbgsym, a .ddeb);
#   - both programs are stripped, and the companion holds the debug file of
#     each, under the build-id the program carries;
#   - each program has its manual page, which man renders without a warning
#     and which names the ini file the unit passes (pages written for
#     another prefix would not);
#   - the systemd unit's exposure (systemd-analyze security) is at most 2.0,
#     where systemd-analyze is present.
#
#   check_package.sh TREE
set -euo pipefail

tree=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-package-lintian.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Outside CI a developer may not have built the Release tree for the
# package yet (make release configures it for /usr/local): say so and skip
# (77). make test (CI) always runs make package first, so there it fails.
if [ ! -f "$tree/CPackConfig.cmake" ]; then
  if [ -z "${CI:-}" ]; then
    echo "SKIP: $tree is not configured; make package (or make test) builds it"
    exit 77
  fi
  echo "FAIL: $tree is not a configured tree; make package configures the Release tree" >&2
  exit 1
fi
if ! grep -q 'set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")' "$tree/CPackConfig.cmake"; then
  if [ -z "${CI:-}" ]; then
    echo "SKIP: $tree is configured for another prefix than the package's /usr; run make package"
    exit 77
  fi
  echo "FAIL: $tree is not configured for /usr, as the package is; run make package" >&2
  exit 1
fi
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/install-test-deps.sh)" >&2; exit 1; }

cpack --config "$tree/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(find "$work/package" -maxdepth 1 -name '*.deb' | head -1)
ddeb=$(find "$work/package" -maxdepth 1 -name '*-dbgsym_*.ddeb' | head -1)
[ -n "$deb" ] || { echo "FAIL: cpack made no .deb" >&2; exit 1; }
[ -n "$ddeb" ] || fail "cpack made no debug-symbols package"

# lintian: every tag it prints is shown; errors and warnings fail.
if ! lintian --fail-on error,warning --info "$deb" ${ddeb:+"$ddeb"} >"$work/lintian.txt" 2>&1; then
  fail "lintian reports errors or warnings"
fi
grep -v '^N:\|running with root privileges' "$work/lintian.txt" >&2 || true

dpkg-deb -x "$deb" "$work/root"
unit=$work/root/usr/lib/systemd/system/kivo-registry.service
config_file=$(sed -n 's/^ExecStart=.* -config //p' "$unit")
[ -z "$ddeb" ] || dpkg-deb -x "$ddeb" "$work/debug"
for program in kivo-registry regtool; do
  binary=$work/root/usr/bin/$program
  [ -x "$binary" ] || { fail "the package has no /usr/bin/$program"; continue; }
  if readelf -S "$binary" | grep -q '\.debug_info\|\.symtab'; then
    fail "$program is not stripped"
  fi
  id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
  if [ -z "$id" ]; then
    fail "$program carries no build-id"
  elif [ ! -f "$work/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ]; then
    fail "the debug-symbols package has no debug file for $program (build-id $id)"
  fi
  page=$work/root/usr/share/man/man8/$program.8.gz
  if [ ! -f "$page" ]; then
    fail "the package has no manual page $program(8)"
  elif ! warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || [ -n "$warnings" ]; then
    fail "man warns about $program(8): $warnings"
  elif ! zcat "$page" | grep -qF "$(sed 's/-/\\-/g' <<<"$config_file")"; then
    fail "$program(8) does not name the package's ini file $config_file"
  fi
done

if command -v systemd-analyze >/dev/null; then
  if ! systemd-analyze security --offline=yes --threshold=20 --no-pager "$unit" >"$work/security.txt" 2>&1; then
    fail "the unit's exposure is above 2.0: $(grep 'Overall exposure' "$work/security.txt")"
  fi
  grep 'Overall exposure' "$work/security.txt" || true
else
  echo "systemd-analyze is not installed: the unit's exposure is not measured"
fi

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "$(basename "$deb") and $(basename "$ddeb"): lintian clean, stripped, manual pages, exposure within 2.0"
