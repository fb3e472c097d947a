#!/usr/bin/env bash
# fixtures: lostparts
# The rescue tools through the command driver, as the front end calls them
# (rescue_flow.py): a lost-partition search of the lostparts disk with its
# MBR wiped, against the layout sfdisk wrote, fsstat's types and fls's files
# of each found volume; disk imaging of a random source onto a second disk
# (the fake topology; then zram0, or the fake topology again when it is
# busy), stopped and resumed, against cmp and sha256sum, with the map read by the
# independent map reader; a disk scanned first and then imaged, searched
# and recovered from in one session, with the refusals of a second process
# and of folders on the source's disk, and a folder in memory taking a
# recovery and a saved session; no source changes.
. "$(dirname "$0")/testlib.sh"
here=$(dirname "$0")
for tool in python3 fsstat fls mmls sha256sum cmp mcopy mdel findmnt lsblk mount mountpoint; do
  command -v "$tool" > /dev/null || failed "tools" "$tool is missing (scripts/setup installs it)"
done
F=$KLD_FIXTURES/lostparts
W=$(mktemp -d /tmp/kld-rescue.XXXXXX)
cleanup() {
  release_zram0 "$W/zram"
  if mountpoint -q "$W/tmpfs" 2>/dev/null; then umount "$W/tmpfs" || umount -l "$W/tmpfs"; fi
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/src" "$W/dst" "$W/ram"
# Sources and destinations on two disks of a fake topology; ram stands for a
# file system in memory (no disk at all). The fixtures keep their real disk.
export KLD_INSPECT_TOPOLOGY="$W/src=41;$W/dst=42;$W/ram=memory"
before=$(cd "$F" && sha256sum d.img wiped.img)

compare "lost partitions through the commands" \
  python3 "$here/rescue_flow.py" lostparts "$KLD_INSPECT" "$F" "$W"

head -c 64M /dev/urandom > "$W/src/src.img"
src_sha=$(sha_of < "$W/src/src.img")
compare "imaging 64 MiB through the commands" \
  python3 "$here/rescue_flow.py" acquire "$KLD_INSPECT" "$W/src/src.img" "$W/dst" "$W/src" "$W/ram"
check_same "the map against the independent reader" \
  inspect map "$W/dst/src.kld.img" -- python3 "$here/kldmap_check.py" "$W/dst/src.kld.img"

# A page-cached 2 GiB source: stopped while running, resumed to the end.
head -c 2G /dev/urandom > "$W/src/big.img"
compare "imaging 2 GiB: stop, then resume" \
  python3 "$here/rescue_flow.py" acquire "$KLD_INSPECT" "$W/src/big.img" "$W/dst" "$W/src" "$W/ram" stop
rm -f "$W/src/big.img" "$W/dst/big.kld.img" "$W/dst/big.kld.img.kldmap"

# Scanned first, then imaged, searched and recovered from in one session:
# the lostparts disk with two files written into its FAT32 volume by mcopy
# and deleted by mdel (their bytes kept apart as the originals).
cp "$F/d.img" "$W/src/scanned.img"
fat="$W/src/scanned.img@@$(($(awk '$1 == "fat32" { print $2 }' "$F/layout.txt") * 512))"
mkdir -p "$W/originals"
head -c 150000 /dev/urandom > "$W/originals/Lost Holiday Photo.bin"
head -c 7777 /dev/urandom > "$W/originals/Lost Letter To Grandma.txt"
MTOOLS_SKIP_CHECK=1 mcopy -i "$fat" "$W/originals/Lost Holiday Photo.bin" \
  "$W/originals/Lost Letter To Grandma.txt" ::/
MTOOLS_SKIP_CHECK=1 mdel -i "$fat" "::/Lost Holiday Photo.bin" "::/Lost Letter To Grandma.txt"
scanned_sha=$(sha_of < "$W/src/scanned.img")
mkdir -p "$W/dst/scanned" "$W/ram/scanned" "$W/dst/data" "$W/src/data"
echo "scanned road: the fake topology (/dev/block/0:41 stands for the source's disk)" >&2
compare "scanned, then imaged and recovered from (fake second disk)" \
  python3 "$here/rescue_flow.py" scanned "$KLD_INSPECT" "$W/src/scanned.img" "$F/layout.txt" \
  "$W/originals" "$W/dst/scanned" "$W/ram/scanned" "$W/dst/data" "$W/src/data" /dev/block/0:41

# A real second disk: zram0 under the machine's own topology (zram0 is the
# other disk, tmpfs none), or the fake topology's when zram0 is busy.
# Room for both images and the space the imaging keeps for its map.
second_disk "$W/zram" 1G
compare "imaging onto a second disk" on_second_disk python3 "$here/rescue_flow.py" \
  acquire "$KLD_INSPECT" "$W/src/src.img" "$W/zram" "$W/src" /dev/shm
if [ -z "$SECOND_DISK_TOPOLOGY" ]; then
  # A file system in memory of the test's own.
  mkdir -p "$W/tmpfs" "$W/zram/scanned" "$W/zram/data" "$W/src/data-zram"
  mount -t tmpfs -o size=64m,mode=0700 kld-tmpfs "$W/tmpfs"
  device=$(disk_device_of_folder "$W/src")
  echo "scanned road: zram0 as the second disk, $device as the source's" >&2
  compare "scanned, then imaged and recovered from (zram0)" env -u KLD_INSPECT_TOPOLOGY \
    python3 "$here/rescue_flow.py" scanned "$KLD_INSPECT" "$W/src/scanned.img" "$F/layout.txt" \
    "$W/originals" "$W/zram/scanned" "$W/tmpfs" "$W/zram/data" "$W/src/data-zram" "$device"
else
  echo "scanned road: zram0 is busy, so the fake topology's road above stands for it" >&2
fi

check_oracle "64 MiB source unchanged" "$src_sha" "$(sha_of < "$W/src/src.img")"
check_oracle "scanned source unchanged" "$scanned_sha" "$(sha_of < "$W/src/scanned.img")"
check_oracle "fixture images unchanged" "$before" "$(cd "$F" && sha256sum d.img wiped.img)"
finish
