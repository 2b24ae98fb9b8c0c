#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the integration peers need,
# only those missing (a fresh machine of this kind lacks dosfstools and mtools). dpkg-dev
# finds the libraries the package depends on and lintian checks it; xz serves a README
# example.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev
          dosfstools mtools fdisk clang-format dpkg-dev xz-utils lintian)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
