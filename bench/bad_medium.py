#!/usr/bin/env python3
"""Makes a squashfs holding disk.img, 64 MiB of random data whose N 4 KiB blocks, spread over
it, cannot be read (EIO): each holds text that compresses, and its compressed block's
checksum is broken. Random blocks are stored as they are, so a compressed block ends where
the next block's data begins, and its checksum is its last four bytes.

  python3 bench/bad_medium.py N fs.sqfs
"""
import os
import random
import subprocess
import sys
import tempfile


def main():
    n, image = int(sys.argv[1]), sys.argv[2]
    random.seed(29)
    text = (b"a block that compresses " * 200)[:4096]
    blocks = 16384
    bad = [blocks * (k + 1) // (n + 1) for k in range(n)]
    data = bytearray(random.randbytes(blocks * 4096))
    for b in bad:
        data[b * 4096:(b + 1) * 4096] = text
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "disk.img"), "wb") as f:
            f.write(data)
        subprocess.run(["mksquashfs", folder, image, "-b", "4096", "-no-fragments", "-noappend",
                        "-quiet", "-comp", "gzip"], check=True, stdout=subprocess.DEVNULL)
    with open(image, "rb") as f:
        squash = bytearray(f.read())
    for b in bad:
        end = squash.find(data[(b + 1) * 4096:(b + 1) * 4096 + 64])
        if end < 100:
            sys.exit("the blocks are laid out otherwise")
        for i in range(end - 4, end):
            squash[i] ^= 0xFF
    with open(image, "wb") as f:
        f.write(squash)


main()
