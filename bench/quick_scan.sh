#!/usr/bin/env bash
# A quick scan of a whole volume: kld-inspect scan --mode quick against
# fls -r -p on the same image in the same run, on copies of the 100,000-file
# NTFS volume of bench/ntfs_list.sh and the 100,000-entry FAT32 volume of
# bench/fat_list.sh with every second file deleted (through the ntfs-3g
# mount and mtools). Prints our time as a fraction of fls's (goal: at most
# 0.5). Usage: bench/quick_scan.sh [RUNS]   (needs root for the ntfs-3g mount)
. "$(dirname "$0")/lib.sh"
BENCH_RUNS=${1:-$BENCH_RUNS}
ensure_release_build
for t in ntfs-3g mdel fls python3 mountpoint; do
  command -v "$t" >/dev/null || { echo "$t missing (run scripts/setup)" >&2; exit 1; }
done
ntfs_base=${TMPDIR:-/tmp}/kld-bench-ntfs/files-100k.img
fat_base=$BENCH_TMP/fat32-100k.img
# The two listing benchmarks make their images once and keep them.
[ -f "$ntfs_base.done" ] || KLD_BUILD_DIR=$BUILD_DIR bash "$BENCH_ROOT/bench/ntfs_list.sh" 1 >/dev/null
[ -f "$fat_base" ] || KLD_BUILD_DIR=$BUILD_DIR BENCH_RUNS=1 bash "$BENCH_ROOT/bench/fat_list.sh" >/dev/null

ntfs_img=$BENCH_TMP/quick-ntfs-half.img
if [ ! -f "$ntfs_img.done" ]; then
  mnt=$(mktemp -d "$BENCH_TMP/mnt.XXXXXX")
  trap 'mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"' EXIT
  cp "$ntfs_base" "$ntfs_img"
  ntfs-3g "$ntfs_img" "$mnt"
  echo "deleting every second NTFS file (once; kept in $BENCH_TMP)" >&2
  python3 - "$mnt" <<'PY'
import os, sys
m = sys.argv[1]
for d in range(100):
    for i in range(0, 1000, 2):
        os.remove(f"{m}/dir{d:03d}/sub{i % 4}/file-{d:03d}-{i:04d}.txt")
PY
  sync
  umount "$mnt"
  touch "$ntfs_img.done"
fi
fat_img=$BENCH_TMP/quick-fat-half.img
if [ ! -f "$fat_img.done" ]; then
  cp "$fat_base" "$fat_img"
  # The even-numbered entries are the F*.BIN files.
  for d in $(seq -w 0 99); do
    MTOOLS_SKIP_CHECK=1 mdel -i "$fat_img" "::/Folder 0$d/F*.BIN"
  done
  touch "$fat_img.done"
fi

for img in "$ntfs_img" "$fat_img"; do
  rows=$("$KLD_INSPECT" scan "$img" --mode quick | grep -c '"deleted":true')
  deleted=$(fls -r -d -p "$img" | grep -cv '\$OrphanFiles')
  echo "$(basename "$img"): kld-inspect scan lists $rows deleted rows, fls -r -d -p $deleted"
  [ "$rows" -ge 50000 ] || { echo "the scan found fewer rows than were deleted" >&2; exit 1; }
  ours=$(median_seconds "'$KLD_INSPECT' scan '$img' --mode quick > /dev/null")
  ref=$(median_seconds "fls -r -p '$img' > /dev/null")
  echo "  median of $BENCH_RUNS runs: kld-inspect scan --mode quick ${ours}s, fls -r -p ${ref}s"
  echo "  time ratio (ours / fls): $(ratio "$ours" "$ref")  goal <= 0.5"
done
