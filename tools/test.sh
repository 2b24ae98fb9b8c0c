#!/usr/bin/env bash
# Builds sectr and runs every test twice: plainly, then under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
for kind in plain asan; do
  dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if [ "$kind" = asan ]; then dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DSECTR_SANITIZE=ON); fi
  echo "== $kind build"
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  ninja -C "$dir"
  echo "== $kind tests"
  (cd "$dir" && ctest --output-on-failure -j2)
done
