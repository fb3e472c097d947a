#!/usr/bin/env bash
# The recovery road through `kld-inspect command --serve`, as the front end
# walks it (recover_cmd_flow.py): a FAT32 image made by mkfs.fat and mtools
# with folders of files deleted by mdel and mdeltree (each file's SHA-256
# taken before), scanned quick, its deleted files found by the paths fls
# lists, recovered onto a second disk (the fake topology, then zram0, or the
# fake topology again when zram0 is busy), the session saved there and reopened by a new driver
# process, one folder recovered through the paged selection. Every output has
# its original's digest; the image never changes.
. "$(dirname "$0")/testlib.sh"
for t in mkfs.fat mmd mcopy mdel mdeltree fls sha256sum python3 truncate mkfs.ext4 mount umount \
  mountpoint flock; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
here=$(dirname "$0")
tmp=$(mktemp -d)
cleanup() {
  release_zram0 "$tmp/zram"
  rm -rf "$tmp"
}
trap cleanup EXIT
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8

# The image: three folders of files with long names (so fls and the scan
# both read the full names), most of them deleted, one deleted tree.
src="$tmp/src"
mkdir -p "$src" "$tmp/files"
img="$src/disk.img"
truncate -s 96M "$img"
mkfs.fat -F 32 -n RECOVER "$img" > /dev/null
mmd -i "$img" "::/Docs" "::/Photos" "::/Old Stuff" "::/Kept"
python3 - "$tmp/files" <<'PY'
import random, sys
for i in range(30):
    open(f"{sys.argv[1]}/d{i}", "wb").write(random.Random(i).randbytes(40000 + 997 * i))
for i in range(20):
    open(f"{sys.argv[1]}/p{i}", "wb").write(random.Random(100 + i).randbytes(90000 + 311 * i))
for i in range(3):
    open(f"{sys.argv[1]}/o{i}", "wb").write(random.Random(200 + i).randbytes(5000 + i))
open(f"{sys.argv[1]}/k", "wb").write(random.Random(300).randbytes(12345))
PY
: > "$tmp/sha.tsv"
put() {  # put LOCAL PATH
  mcopy -i "$img" -m "$1" "::/$2"
  printf '%s\t%s\n' "$2" "$(sha_of < "$1")" >> "$tmp/sha.tsv"
}
for i in $(seq 0 29); do put "$tmp/files/d$i" "Docs/Annual Report $i.bin"; done
for i in $(seq 0 19); do put "$tmp/files/p$i" "Photos/Holiday Picture $i.bin"; done
for i in 0 1 2; do put "$tmp/files/o$i" "Old Stuff/Old Note $i.bin"; done
put "$tmp/files/k" "Kept/Still Here.bin"
for i in $(seq 0 29); do mdel -i "$img" "::/Docs/Annual Report $i.bin"; done
for i in $(seq 0 19); do mdel -i "$img" "::/Photos/Holiday Picture $i.bin"; done
mdeltree -i "$img" "::/Old Stuff"

# The oracle's deleted files and their digests.
fls -rd -p "$img" > "$tmp/fls.txt"
python3 "$here/fls_fixture.py" "$tmp/fls.txt" "$tmp/sha.tsv" "$tmp/fixture.json" branch=Docs
check_oracle "fls lists the 53 deleted files" 53 "$(grep -c '^r/r \*' "$tmp/fls.txt")"
before=$(sha_of < "$img")

# road SECOND-DISK-FOLDER TOPOLOGY: both phases of the flow.
road() {
  local second=$1 data=$2 name=$3
  mkdir -p "$second" "$data" "$src/beside"
  compare "$name: scan, recover, save" python3 "$here/recover_cmd_flow.py" "$KLD_INSPECT" "$data" \
    "$img" "$tmp/fixture.json" "$second" "$src/beside" "$tmp/$name.state" first
  compare "$name: reopened by a new process" python3 "$here/recover_cmd_flow.py" "$KLD_INSPECT" \
    "$data" "$img" "$tmp/fixture.json" "$second" "$src/beside" "$tmp/$name.state" second
  rm -rf "$src/beside"
}

# The per-user data folder (the default cache folder) lies on the second
# disk too: settings are never persisted onto the source's disk.
KLD_INSPECT_TOPOLOGY="$tmp/second=4000000" road "$tmp/second" "$tmp/second/data" fake-disk
# Then on a real second disk: zram0, or the fake topology when it is busy.
second_disk "$tmp/zram"
on_second_disk road "$tmp/zram/second" "$tmp/zram/data" second-disk
release_zram0 "$tmp/zram"
check_oracle "the image never changed" "$before" "$(sha_of < "$img")"
finish
