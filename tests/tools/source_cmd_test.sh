#!/usr/bin/env bash
# fixtures: fat
# The front end's first road through `kld-inspect command --serve`: the
# source list against lsblk (and, under KLD_INSPECT_INVENTORY, the storage
# block python3 derives from the document it wrote), the FAT image and its
# VHD, VHDX, VMDK, E01 and Split RAW copies registered with the sizes
# qemu-img and ewfinfo give, each quick scan's deleted rows equal to fls's,
# pause, resume and cancel on a 512 MiB FAT32 image of 20,000 files, the
# refusals of bad input, and the fixture unchanged.
. "$(dirname "$0")/testlib.sh"
for t in fls lsblk qemu-img ewfacquire ewfinfo ewfverify mkfs.fat mcopy mdel split python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

compare "serve: sources, images, scans and control" \
  python3 "$here/source_cmd_flow.py" "$KLD_INSPECT" "$KLD_FIXTURES/fat/fat16.img" "$tmp"
finish
