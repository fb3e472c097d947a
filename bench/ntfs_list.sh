#!/usr/bin/env bash
# Loading every record and path of an NTFS volume with 100,000 files:
# kld-inspect ls against fls -r -p on the same image in the same run; both
# must list the same 100,000 files at the same paths first.
# Usage: bench/ntfs_list.sh [RUNS]   (needs root for the ntfs-3g mount)
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
root=$BENCH_ROOT
inspect=$KLD_INSPECT
runs=${1:-5}
# Folders of 1,000 files: 100 (4 on small inputs). bench/quick_scan.sh
# takes the same image.
dirs=$(bench_size 100 4)
files=$((dirs * 1000))
work=${TMPDIR:-/tmp}/kld-bench-ntfs
img=$work/files-${dirs}x1000.img
for t in mkntfs ntfs-3g fls python3 "$inspect"; do
  command -v "$t" >/dev/null || bench_fail "missing: $t"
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
  echo "building $files files (once; kept in $work)" >&2
  python3 - "$mnt" "$dirs" <<'PY'
import os, sys
m = sys.argv[1]
for d in range(int(sys.argv[2])):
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

BENCH_RUNS=$runs
"$inspect" ls "$img" > "$work/ours.jsonl" || bench_fail "kld-inspect ls $img"
fls -r -p "$img" > "$work/fls.txt" || bench_fail "fls -r -p $img"
# Both list the same files at the same paths (the metadata files and
# folders each lists its own way are left out).
ours_files=$(python3 - "$work/ours.jsonl" <<'PY'
import hashlib, json, sys
paths = sorted(p for p in (json.loads(l).get("original_path") or "" for l in open(sys.argv[1], encoding="utf-8"))
               for p in [p.lstrip("\\").replace("\\", "/")] if p.rsplit("/", 1)[-1].startswith("file-"))
print(len(paths), hashlib.sha256("\n".join(paths).encode()).hexdigest())
PY
)
fls_files=$(python3 - "$work/fls.txt" <<'PY'
import hashlib, sys
paths = sorted(p for p in (l.rstrip("\n").split("\t", 1)[-1] for l in open(sys.argv[1], encoding="utf-8"))
               if p.rsplit("/", 1)[-1].startswith("file-"))
print(len(paths), hashlib.sha256("\n".join(paths).encode()).hexdigest())
PY
)
bench_agree "file count and digest of the sorted paths" "$ours_files" "$fls_files"
[ "${ours_files%% *}" -eq "$files" ] || bench_fail "the listing holds ${ours_files%% *} files, not $files"
cat "$img" > /dev/null  # warm the page cache for both
read -r o t <<< "$(median_seconds_alternating "'$inspect' ls '$img'" "fls -r -p '$img'")"
echo "entries: kld-inspect ls $(wc -l < "$work/ours.jsonl") lines, fls -r -p $(wc -l < "$work/fls.txt") lines"
echo "median of $runs runs: kld-inspect ls ${o} s, fls -r -p ${t} s"
echo "speed-up over fls: $(ratio "$t" "$o")x (goal: at least 2x)"
