#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the integration peers need,
# only those missing (a fresh machine of this kind lacks dosfstools and mtools). dpkg-dev
# finds the libraries the package depends on and lintian checks it; xz serves a README
# example; squashfs-tools makes a read-only image with unreadable blocks, gddrescue's
# ddrescuelog reads a rescue's map as the rescue tools do, and xfsprogs makes a file system
# that shares data between files, where the transfer clones. Run as root. While
# another package manager holds its locks (an unattended upgrade on a fresh machine), apt-get
# waits for them, up to 10 minutes, instead of giving up.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev
          dosfstools mtools fdisk clang-format dpkg-dev xz-utils lintian squashfs-tools xfsprogs
          gddrescue)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get=(apt-get -o DPkg::Lock::Timeout=600)
  "${apt_get[@]}" update -qq
  "${apt_get[@]}" install -y -qq "${missing[@]}" >/dev/null
fi
