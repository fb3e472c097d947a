#!/usr/bin/env bash
# fixtures: ext
# The EXT metadata review through `kld-inspect command --serve` on copies of
# two ext4 images: the evidence under its request id, a live file's
# admission, a 4 KiB current preview and a recovery with debugfs's bytes, a
# session saved on the fake topology's second disk and restored, the folder
# beside the image and a folder in memory refused, each EXT command cancelled
# by a cancel sent in the same write, the images unchanged.
. "$(dirname "$0")/testlib.sh"
for t in debugfs python3 sha256sum; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
here=$(dirname "$0")
ext="$KLD_FIXTURES/ext"
[ -s "$ext/census-narrow.img" ] && [ -s "$ext/census-129g.img" ] ||
  { echo "no EXT fixtures in $ext" >&2; exit 1; }
# Beside the fixtures, on a disk: a folder in memory holds none.
work=$(mktemp -d "$(realpath "$KLD_FIXTURES/..")/ext-cmd.XXXXXX")
shm=$(mktemp -d /dev/shm/kld-ext-cmd.XXXXXX)
trap 'rm -rf "$work" "$shm"' EXIT
mkdir -p "$work/out"
export KLD_INSPECT_TOPOLOGY="$work/out=4242"
compare "serve: an EXT review, its outputs and its cancels" \
  python3 "$here/ext_cmd_flow.py" "$KLD_INSPECT" "$ext/census-narrow.img" "$ext/census-129g.img" \
  "$work" "$shm"
finish
