#!/usr/bin/env bash
# Loading every record and path of an NTFS volume with 100,000 files:
# kld-inspect ls against fls -r -p on the same image in the same run.
# Usage: bench/ntfs_list.sh [RUNS]   (needs root for the ntfs-3g mount)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
inspect=${KLD_BUILD_DIR:-$root/build/release}/tests/tools/kld-inspect
runs=${1:-5}
work=${TMPDIR:-/tmp}/kld-bench-ntfs
img=$work/files-100k.img
for t in mkntfs ntfs-3g fls python3 "$inspect"; do
  command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }
done
mkdir -p "$work"
if [ ! -f "$img.done" ]; then
  mnt=$work/mnt
  mkdir -p "$mnt"
  trap 'mountpoint -q "$mnt" && umount "$mnt"; true' EXIT
  rm -f "$img"
  truncate -s 512M "$img"
  mkntfs -F -q -f -s 512 -c 4096 "$img" >/dev/null 2>&1
  ntfs-3g -o big_writes "$img" "$mnt"
  echo "building 100,000 files (once; kept in $work)" >&2
  python3 - "$mnt" <<'PY'
import os, sys
m = sys.argv[1]
for d in range(100):
    top = f"{m}/dir{d:03d}"
    os.mkdir(top)
    for s in range(4):
        os.mkdir(f"{top}/sub{s}")
    for i in range(1000):
        with open(f"{top}/sub{i % 4}/file-{d:03d}-{i:04d}.txt", "wb") as f:
            f.write(b"x" * (i % 700 + 1))
PY
  sync
  umount "$mnt"
  trap - EXIT
  touch "$img.done"
fi

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
time_ms() {  # time_ms CMD...: wall milliseconds of one run, output discarded
  local t0 t1
  t0=$(date +%s%N)
  "$@" > /dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
ours_lines=$("$inspect" ls "$img" | wc -l)
fls_lines=$(fls -r -p "$img" | wc -l)
cat "$img" > /dev/null  # warm the page cache for both
ours=(); theirs=()
for ((i = 0; i < runs; i++)); do
  ours+=("$(time_ms "$inspect" ls "$img")")
  theirs+=("$(time_ms fls -r -p "$img")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
echo "entries: kld-inspect ls $ours_lines lines, fls -r -p $fls_lines lines"
echo "median of $runs runs: kld-inspect ls ${o} ms, fls -r -p ${t} ms"
awk -v o="$o" -v t="$t" 'BEGIN { printf "speed-up over fls: %.2fx (goal: at least 2x)\n", (o > 0 ? t / o : 0) }'
