#!/usr/bin/env bash
# A rescue and a verified write against their peers, timed by turns (bench/by_turns.py). As
# root (a squashfs mount, a loop device):
# - rescue: a 64 MiB image of random data whose unreadable sectors lie in 4 KiB blocks (a
#   squashfs whose compressed blocks have a broken checksum, as the tests make it): 2 blocks
#   (16 sectors) and 16 blocks (128 sectors) spread over it, read with KERESCUE and a map,
#   against dd bs=512 conv=noerror,sync; both outputs are compared and must be the same, and
#   the map must list the bad sectors;
# - verify: W of 1 GiB of random data with KEVERIFY against the same W without it, onto an
#   image file and onto a loop device over one.
# Usage: bench/rescue_verify.sh [sectr] [turns], from the project's top; the work folder is
# made in TMPDIR (default /var/tmp: a disk, not memory) and removed however the script ends.
set -euo pipefail
sectr=$(realpath "${1:-build/cmd/sectr}")
turns=${2:-5}
turn=$(realpath bench/by_turns.py)
medium=$(realpath bench/bad_medium.py)
work=$(mktemp -d "${TMPDIR:-/var/tmp}/rescue-bench.XXXXXX")
loop=
cleanup() {
    umount "$work/mnt" 2>/dev/null || true
    if [ -n "$loop" ]; then losetup -d "$loop"; fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir mnt

export KEDRIVE_A=$work/mnt/disk.img
for blocks in 2 16; do
    python3 "$medium" "$blocks" fs.sqfs
    mount -o loop,ro fs.sqfs mnt
    echo "== rescue of 64 MiB with $blocks unreadable blocks ($((blocks * 8)) sectors), $turns turns"
    python3 "$turn" "$turns" \
        "sectr=rm -f rescued.img rescue.map; KERESCUE=rescue.map $sectr R A 0 131072 rescued.img || [ \$? = 1 ]" \
        "dd=dd if=mnt/disk.img of=dd.img bs=512 conv=noerror,sync status=none 2>/dev/null || true"
    cmp rescued.img dd.img
    [ "$(ddrescuelog -b 512 -l- rescue.map | wc -l)" = $((blocks * 8)) ]
    echo "outputs the same; the map lists the $((blocks * 8)) bad sectors"
    umount mnt
done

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
