#!/usr/bin/env bash
# Sources kept in a memory folder (/dev/shm), which lies on no disk, through
# `kld-inspect command --serve` (memory_cmd_flow.py): a FAT image made by
# mkfs.fat and mtools with files deleted by mdel, kept there as a RAW image,
# as an E01 made by ewfacquire (checked by ewfverify), as VHD, VHDX and VMDK
# images made by qemu-img convert (each compared with the RAW image by
# qemu-img compare) and as a Split RAW set made by split. Each one opens and
# scans and its deleted files are the ones fls lists; the RAW image and the
# E01 are recovered into memory folders, and their saved sessions reopened
# and recovered from again. Then two `--serve` processes recover
# into one memory folder: the second is refused while the first holds it,
# and the folder holds only the first one's whole files. Every recovered file
# has its original's SHA-256, and no source changes.
. "$(dirname "$0")/testlib.sh"
for t in mkfs.fat mmd mcopy mdel fls ewfacquire ewfverify qemu-img split sha256sum python3 \
  truncate; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
here=$(dirname "$0")
tmp=$(mktemp -d)
shm=$(mktemp -d /dev/shm/kld-memory.XXXXXX)
trap 'rm -rf "$tmp" "$shm"' EXIT
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8

# The image: one folder of files, all deleted.
img=$tmp/disk.img
mkdir -p "$tmp/files"
truncate -s 32M "$img"
mkfs.fat -F 16 -n MEMORY "$img" > /dev/null
mmd -i "$img" "::/Docs"
python3 - "$tmp/files" <<'PY'
import random, sys
for i in range(150):
    open(f"{sys.argv[1]}/n{i}", "wb").write(random.Random(i).randbytes(8000 + 211 * i))
PY
: > "$tmp/sha.tsv"
for i in $(seq 0 149); do
  mcopy -i "$img" -m "$tmp/files/n$i" "::/Docs/Note $i.bin"
  printf '%s\t%s\n' "Docs/Note $i.bin" "$(sha_of < "$tmp/files/n$i")" >> "$tmp/sha.tsv"
done
for i in $(seq 0 149); do mdel -i "$img" "::/Docs/Note $i.bin"; done

# The oracle's deleted files and their digests.
fls -rd -p "$img" > "$tmp/fls.txt"
python3 "$here/fls_fixture.py" "$tmp/fls.txt" "$tmp/sha.tsv" "$tmp/fixture.json"
check_oracle "fls lists the 150 deleted files" 150 "$(grep -c '^r/r \*' "$tmp/fls.txt")"

# The same bytes in every form, in memory.
mkdir -p "$shm/src" "$shm/split"
cp "$img" "$shm/src/disk.img"
ewfacquire -u -q -t "$shm/src/disk" -f encase6 -c deflate:fast -b 64 "$img" > "$tmp/ewf.log" 2>&1 ||
  { cat "$tmp/ewf.log" >&2; exit 1; }
check_oracle "ewfverify accepts the E01" 0 "$(ewfverify -q "$shm/src/disk.E01" > /dev/null 2>&1; echo $?)"
qemu-img convert -f raw -O vpc -o force_size=on "$img" "$shm/src/disk.vhd"
qemu-img convert -f raw -O vhdx "$img" "$shm/src/disk.vhdx"
qemu-img convert -f raw -O vmdk "$img" "$shm/src/disk.vmdk"
for f in vpc:disk.vhd vhdx:disk.vhdx vmdk:disk.vmdk; do
  check_oracle "qemu-img finds ${f#*:} equal to the RAW image" "Images are identical." \
    "$(qemu-img compare -f raw -F "${f%%:*}" "$img" "$shm/src/${f#*:}")"
done
split -b 8M -d -a 3 --numeric-suffixes=1 "$img" "$shm/split/disk."
check_oracle "the Split RAW set holds the RAW image" "$(sha_of < "$img")" \
  "$(cat "$shm"/split/disk.* | sha_of)"
sums() { (cd "$shm" && sha256sum src/* split/*); }
before=$(sums)

mkdir -p "$tmp/data" "$tmp/data-a" "$tmp/data-b"
compare "memory sources: open, scan, recover, reopen; two processes into one memory folder" \
  python3 "$here/memory_cmd_flow.py" "$KLD_INSPECT" "$tmp" "$shm" "$tmp/fixture.json"
check_oracle "no source changed" "$before" "$(sums)"
finish
