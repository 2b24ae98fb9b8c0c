#!/usr/bin/env bash
# Builds sectr, makes a sample FAT12 floppy image and reads its boot sector and root
# directory with sectr, and tells where sectr is.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_STATIC=ON -DSECTR_TESTS=OFF >/dev/null
ninja -C build-demo sectr >/dev/null
mkdir -p out && cd out
rm -f floppy.img && mkfs.fat -C -n SAMPLE floppy.img 1440 >/dev/null
echo "hello from sectr" > hello.txt && mcopy -i floppy.img hello.txt ::HELLO.TXT
export KEDRIVE_A="$PWD/floppy.img"
../build-demo/cmd/sectr R A 0 1 boot.bin && echo "sectr R A 0 1 boot.bin: exit status $?"
../build-demo/cmd/sectr R A 19 1 rootdir.bin && echo "sectr R A 19 1 rootdir.bin: exit status $?"
echo "boot sector:"; od -A d -c boot.bin | sed -n '1,4p'
echo "root directory:"; od -A d -c rootdir.bin | sed -n '1,6p'
echo "sectr is $(cd .. && pwd)/build-demo/cmd/sectr; to follow the README's Getting started:"
echo "  export PATH=\"$(cd .. && pwd)/build-demo/cmd:\$PATH\""
