#!/usr/bin/env bash
# exFAT through exfat-fuse (run as root: the image is attached to a loop
# device and mounted): 20,000 entries in 20 folders, 2,000 of them deleted,
# and a deleted 64 MiB contiguous file. Times, on the same image in the same
# run, kld-inspect ls plus ls --deleted against fls -r -p (both list every
# entry), and kld-inspect cat of the deleted file against icat of it (same
# SHA-256). Entries The Sleuth Kit finds only as orphans in unallocated
# clusters are not counted. Prints our times as fractions of its times.
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mkfs.exfat mount.exfat-fuse losetup fls icat python3 sha256sum; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
# Folders of 999 files and the deleted file's MiB (2 and 4 on small inputs).
folders=$(bench_size 20 2)
video_mib=$(bench_size 64 4)
img="$BENCH_TMP/exfat-$folders-$video_mib.img"
if [ ! -f "$img" ]; then
  mnt=$(mktemp -d "$BENCH_TMP/exfat-mnt.XXXXXX")
  loop=""
  cleanup() {
    if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
    if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
    rmdir "$mnt"
  }
  trap cleanup EXIT
  truncate -s 256M "$img.tmp"
  loop=$(losetup -f --show "$img.tmp")
  mkfs.exfat -c 4K "$loop" >/dev/null
  mount.exfat-fuse "$loop" "$mnt"
  python3 - "$mnt" "$folders" "$video_mib" <<'PY'
import os, random, sys
root = sys.argv[1]
for d in range(int(sys.argv[2])):
    folder = f"{root}/Folder {d:02d}"
    os.mkdir(folder)
    for i in range(999):
        with open(f"{folder}/Document number {i:04d} of folder {d:02d}.txt", "wb") as f:
            if i % 10 == 0:
                f.write(b"x" * 1000)
with open(f"{root}/large deleted video.mp4", "wb") as f:
    f.write(random.Random(7).randbytes(int(sys.argv[3]) << 20))
PY
  sha256sum < "$mnt/large deleted video.mp4" | cut -d' ' -f1 > "$img.sha256"
  sync
  python3 - "$mnt" "$folders" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(int(sys.argv[2])):
    for i in range(0, 999, 10):
        os.remove(f"{root}/Folder {d:02d}/Document number {i:04d} of folder {d:02d}.txt")
os.remove(f"{root}/large deleted video.mp4")
PY
  sync
  umount "$mnt"
  losetup -d "$loop"
  loop=""
  mv "$img.tmp" "$img"
fi
ours_n=$( { "$KLD_INSPECT" ls "$img"; "$KLD_INSPECT" ls "$img" --deleted; } | wc -l)
ref_n=$(fls -f exfat -r -p "$img" | grep -cv -e '^[vV]/[vV] ' -e '(Volume Label Entry)' -e '\$ALLOC_BITMAP' -e '\$UPCASE_TABLE' -e '\$OrphanFiles/')
[ "$ours_n" = "$ref_n" ] || bench_fail "entry counts differ: $ours_n vs fls $ref_n"
id=$("$KLD_INSPECT" ls "$img" --deleted | python3 -c 'import json,sys
for l in sys.stdin:
    e = json.loads(l)
    if e["original_name"] == "large deleted video.mp4": print(e["id"])')
inode=$(fls -f exfat -r -d "$img" | sed -n 's/^r\/r \* \([0-9]*\):\tlarge deleted video.mp4$/\1/p')
want=$(cat "$img.sha256")
[ "$("$KLD_INSPECT" cat "$img" "$id" | sha256sum | cut -d' ' -f1)" = "$want" ] ||
  bench_fail "kld-inspect cat of the deleted file differs from the original"
[ "$(icat -f exfat "$img" "$inode" | sha256sum | cut -d' ' -f1)" = "$want" ] ||
  bench_fail "icat of the deleted file differs from the original"
ours=$(median_seconds "'$KLD_INSPECT' ls '$img' > /dev/null; '$KLD_INSPECT' ls '$img' --deleted > /dev/null")
ref=$(median_seconds "fls -f exfat -r -p '$img' > /dev/null")
echo "exFAT, $ours_n entries: kld-inspect ls + ls --deleted ${ours}s, fls -r -p ${ref}s"
echo "time ratio (ours / fls): $(ratio "$ours" "$ref")"
ours=$(median_seconds "'$KLD_INSPECT' cat '$img' '$id' > /dev/null")
ref=$(median_seconds "icat -f exfat '$img' '$inode' > /dev/null")
echo "deleted $video_mib MiB file: kld-inspect cat ${ours}s, icat ${ref}s"
echo "time ratio (ours / icat): $(ratio "$ours" "$ref")"
