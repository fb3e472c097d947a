#!/usr/bin/env bash
# fixtures: lostparts
# The rescue tools through the command driver, as the front end calls them
# (rescue_flow.py): a lost-partition search of the lostparts disk with its
# MBR wiped, against the layout sfdisk wrote, fsstat's types and fls's files
# of each found volume; disk imaging of a random source onto a second disk
# (the fake topology; then zram0, or the fake topology again when it is
# busy), stopped
# and resumed, against cmp and sha256sum, with the map read by the
# independent map reader; no source changes.
. "$(dirname "$0")/testlib.sh"
here=$(dirname "$0")
for tool in python3 fsstat fls mmls sha256sum cmp; do
  command -v "$tool" > /dev/null || failed "tools" "$tool is missing (scripts/setup installs it)"
done
F=$KLD_FIXTURES/lostparts
W=$(mktemp -d /tmp/kld-rescue.XXXXXX)
cleanup() {
  release_zram0 "$W/zram"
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

# A real second disk: zram0 under the machine's own topology (zram0 is the
# other disk, tmpfs none), or the fake topology's when zram0 is busy.
second_disk "$W/zram" 512M
compare "imaging onto a second disk" on_second_disk python3 "$here/rescue_flow.py" \
  acquire "$KLD_INSPECT" "$W/src/src.img" "$W/zram" "$W/src" /dev/shm

check_oracle "64 MiB source unchanged" "$src_sha" "$(sha_of < "$W/src/src.img")"
check_oracle "fixture images unchanged" "$before" "$(cd "$F" && sha256sum d.img wiped.img)"
finish
