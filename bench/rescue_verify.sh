#!/usr/bin/env bash
# A rescue and a verified write against their peers, timed by turns (bench/by_turns.py). As
# root (a squashfs mount, a loop device):
# - rescue: a 64 MiB image of random data with 16 unreadable 4 KiB blocks spread over it (a
#   squashfs whose compressed blocks have a broken checksum, as the tests make it), read
#   with KERESCUE and a map, against dd bs=512 conv=noerror,sync; both outputs are compared
#   and must be the same, and the map must list the 128 bad sectors;
# - verify: W of 1 GiB of random data with KEVERIFY against the same W without it, onto an
#   image file and onto a loop device over one.
# Usage: bench/rescue_verify.sh [sectr] [turns], from the project's top; the work folder is
# made in TMPDIR (default /var/tmp: a disk, not memory) and removed however the script ends.
set -euo pipefail
sectr=$(realpath "${1:-build/cmd/sectr}")
turns=${2:-5}
turn=$(realpath bench/by_turns.py)
work=$(mktemp -d "${TMPDIR:-/var/tmp}/rescue-bench.XXXXXX")
loop=
cleanup() {
    umount "$work/mnt" 2>/dev/null || true
    if [ -n "$loop" ]; then losetup -d "$loop"; fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

mkdir medium mnt
python3 - <<'EOF'
import random
random.seed(29)
text = (b"a block that compresses " * 200)[:4096]
blocks = 16384                                    # 64 MiB
bad = [blocks * (k + 1) // 17 for k in range(16)]
data = bytearray(random.randbytes(blocks * 4096))
for b in bad:
    data[b * 4096:(b + 1) * 4096] = text
open("medium/disk.img", "wb").write(data)
open("bad.txt", "w").write(" ".join(map(str, bad)))
EOF
mksquashfs medium fs.sqfs -b 4096 -no-fragments -noappend -quiet -comp gzip >/dev/null
python3 - <<'EOF'
# A compressed block ends where the next block's data begins; its last four bytes are its
# checksum.
data = open("medium/disk.img", "rb").read()
squash = bytearray(open("fs.sqfs", "rb").read())
for b in map(int, open("bad.txt").read().split()):
    end = squash.find(data[(b + 1) * 4096:(b + 1) * 4096 + 64])
    assert end > 100, "the blocks are laid out otherwise"
    for i in range(end - 4, end):
        squash[i] ^= 0xFF
open("fs.sqfs", "wb").write(squash)
EOF
rm medium/disk.img
mount -o loop,ro fs.sqfs mnt
export KEDRIVE_A=$work/mnt/disk.img

echo "== rescue of 64 MiB with 16 unreadable blocks (128 sectors), $turns turns"
python3 "$turn" "$turns" \
    "sectr=rm -f rescued.img rescue.map; KERESCUE=rescue.map $sectr R A 0 131072 rescued.img || [ \$? = 1 ]" \
    "dd=dd if=mnt/disk.img of=dd.img bs=512 conv=noerror,sync status=none 2>/dev/null || true"
cmp rescued.img dd.img
[ "$(ddrescuelog -b 512 -l- rescue.map | wc -l)" = 128 ]
echo "outputs the same; the map lists the 128 bad sectors"
umount mnt

echo "== W of 1 GiB, verified against not, $turns turns"
head -c 1G /dev/urandom > source.bin
truncate -s 1G disk.img
export KEDRIVE_B=$work/disk.img
python3 "$turn" "$turns" \
    "verified=KEVERIFY=1 $sectr W B 0 2097152 source.bin" \
    "plain=$sectr W B 0 2097152 source.bin"
cmp source.bin disk.img
loop=$(losetup -f --show disk.img)
export KEDRIVE_B=$loop
echo "-- onto a loop device"
python3 "$turn" "$turns" \
    "verified=KEVERIFY=1 $sectr W B 0 2097152 source.bin" \
    "plain=$sectr W B 0 2097152 source.bin"
cmp -n 1073741824 source.bin "$loop"
