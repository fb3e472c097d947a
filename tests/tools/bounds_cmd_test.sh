#!/usr/bin/env bash
# Requests through `kld-inspect command --serve` that cost far more than they
# warrant (15,000,000 ids as arguments and inside records, records of 100 MB,
# 1,000,000 formats), refusals that would repeat a 10 MB name or format,
# paths holding U+0000, images and sessions in a memory folder under /dev,
# missing, relative, looping and over-long paths, a thumbnail past the
# decoded-image limit, the order of argument refusals and the EXT admission:
# each answered in the program's own words, within its time and memory
# bounds, every source unchanged. The FAT image is made by mkfs.fat, mcopy
# and mdel, its pictures by cjpeg and a PNG pngcheck accepts.
. "$(dirname "$0")/testlib.sh"
for t in mkfs.fat mcopy mdel cjpeg pngcheck python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
here=$(dirname "$0")
work=$(mktemp -d)
shm=$(mktemp -d /dev/shm/kld-bounds.XXXXXX)
trap 'rm -rf "$work" "$shm"' EXIT
mkdir -p "$work/src" "$work/dst" "$work/data" "$work/data-bounds" "$shm/img" "$shm/sessions"

# 20000 x 20000: past the decoder's 8192-pixel limit, small on disk.
python3 -c '
import sys
w = h = 20000
out = sys.stdout.buffer
out.write(b"P5\n%d %d\n255\n" % (w, h))
row = bytes(w)
for _ in range(h):
    out.write(row)
' | cjpeg -grayscale -quality 50 >"$work/big.jpg"
python3 -c '
import struct, sys, zlib
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
w = h = 20000
row = b"\x00" + bytes((w + 7) // 8)
z = zlib.compressobj(9)
body = b"".join(z.compress(row) for _ in range(h)) + z.flush()
sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n"
                        + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 1, 0, 0, 0, 0))
                        + chunk(b"IDAT", body) + chunk(b"IEND", b""))
' >"$work/big.png"
pngcheck -q "$work/big.png" >/dev/null
printf 'a few words\n' >"$work/note.txt"
truncate -s 32M "$work/src/fat.img"
mkfs.fat -F 16 "$work/src/fat.img" >/dev/null
mcopy -i "$work/src/fat.img" "$work/big.jpg" "$work/big.png" "$work/note.txt" ::/
mdel -i "$work/src/fat.img" ::/big.jpg ::/big.png ::/note.txt
cp "$work/src/fat.img" "$shm/img/fat.img"
head -c 65536 /dev/zero >"$work/src/victim.img"

# The saved sessions go to "other disks" than the source's.
export KLD_INSPECT_TOPOLOGY="$work/dst=42;$work/data=45;$shm/sessions=44"
compare "serve: bounded requests, whole paths and the program's own refusals" \
  python3 "$here/bounds_cmd_flow.py" "$KLD_INSPECT" "$work" "$shm"
finish
