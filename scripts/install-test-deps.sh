#!/usr/bin/env bash
# Installs the Debian packages only the tests need (peers and tools the
# integration tests drive). `make run` does not call it. Idempotent: it only
# asks dpkg when everything is present.
set -euo pipefail

packages=(
  openssl nghttp2-client chromium-headless-shell
  glusterfs-server glusterfs-client fuse3 attr
  ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common
  prometheus haproxy python3-h2 wrk
  lintian man-db systemd strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing test tools: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Other installs may run at the same time: wait for dpkg's lock.
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
