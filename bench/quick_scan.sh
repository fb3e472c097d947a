#!/usr/bin/env bash
# A quick scan of a whole volume: kld-inspect scan --mode quick against
# The Sleuth Kit's fls -r -p and ils -r on the same image in the same run,
# on copies of the 100,000-file NTFS volume of bench/ntfs_list.sh and the
# 100,000-entry FAT32 volume of bench/fat_list.sh with every second file
# deleted (through the ntfs-3g mount and mtools). Both must list the same
# deleted files first. Prints our time as a fraction of the reference's
# (goal: at most 0.5). Usage: bench/quick_scan.sh [RUNS]   (needs root for
# the ntfs-3g mount)
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
BENCH_RUNS=${1:-$BENCH_RUNS}
ensure_release_build
for t in ntfs-3g mdel fls ils python3 mountpoint; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
# The folders of both images, as those benchmarks make them: 100 (4 on
# small inputs), of 1,000 files on NTFS and 999 on FAT32.
dirs=$(bench_size 100 4)
ntfs_base=${TMPDIR:-/tmp}/kld-bench-ntfs/files-${dirs}x1000.img
fat_base=$BENCH_TMP/fat32-${dirs}x999.img
# The two listing benchmarks make their images once and keep them.
[ -f "$ntfs_base.done" ] || KLD_BUILD_DIR=$BUILD_DIR bash "$BENCH_ROOT/bench/ntfs_list.sh" 1 >/dev/null
[ -f "$fat_base" ] || KLD_BUILD_DIR=$BUILD_DIR BENCH_RUNS=1 bash "$BENCH_ROOT/bench/fat_list.sh" >/dev/null

ntfs_img=$BENCH_TMP/quick-ntfs-half-$dirs.img
if [ ! -f "$ntfs_img.done" ]; then
  mnt=$(mktemp -d "$BENCH_TMP/mnt.XXXXXX")
  trap 'mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"' EXIT
  cp "$ntfs_base" "$ntfs_img"
  ntfs-3g "$ntfs_img" "$mnt"
  echo "deleting every second NTFS file (once; kept in $BENCH_TMP)" >&2
  python3 - "$mnt" "$dirs" <<'PY'
import os, sys
m = sys.argv[1]
for d in range(int(sys.argv[2])):
    for i in range(0, 1000, 2):
        os.remove(f"{m}/dir{d:03d}/sub{i % 4}/file-{d:03d}-{i:04d}.txt")
PY
  sync
  umount "$mnt"
  touch "$ntfs_img.done"
fi
fat_img=$BENCH_TMP/quick-fat-half-$dirs.img
if [ ! -f "$fat_img.done" ]; then
  cp "$fat_base" "$fat_img"
  # The even-numbered entries are the F*.BIN files.
  for ((d = 0; d < dirs; d++)); do
    MTOOLS_SKIP_CHECK=1 mdel -i "$fat_img" "::/Folder $(printf %03d "$d")/F*.BIN"
  done
  touch "$fat_img.done"
fi

# Keldara's quick scan lists the deleted files. The reference answer is The
# Sleuth Kit's: each path of fls -r -p whose name is deleted ("*") or whose
# metadata entry ils -r lists as unallocated (fls alone marks as live the
# names that an NTFS index node still holds after their file was deleted).
# Both must list the same files at the same paths, and exactly the deleted
# half of the volume's files; a deleted short FAT name has lost its
# first character, which each side writes its own way, so that character is
# left out of the comparison. The timed reference runs both commands.
for img in "$ntfs_img" "$fat_img"; do
  name=$(basename "$img")
  "$KLD_INSPECT" scan "$img" --mode quick > "$BENCH_TMP/quick-ours.jsonl" ||
    bench_fail "kld-inspect scan $img --mode quick"
  fls -r -p "$img" > "$BENCH_TMP/quick-fls.txt" || bench_fail "fls -r -p $img"
  ils -r "$img" > "$BENCH_TMP/quick-ils.txt" || bench_fail "ils -r $img"
  sides=$(python3 - "$BENCH_TMP/quick-ours.jsonl" "$BENCH_TMP/quick-fls.txt" "$BENCH_TMP/quick-ils.txt" <<'PY'
import hashlib, json, re, sys

SHORT_NAME = re.compile(r"[^a-z./]{1,8}(\.[^a-z./]{1,3})?")

def key(path):
    folder, _, leaf = path.rpartition("/")
    return f"{folder}/?{leaf[1:]}" if SHORT_NAME.fullmatch(leaf) else path

def summary(paths):
    paths = sorted(paths)
    return f"{len(paths)} {hashlib.sha256(chr(10).join(paths).encode()).hexdigest()}"

ours = []
for line in open(sys.argv[1], encoding="utf-8"):
    row = json.loads(line)
    if "summary" in row:
        if row["summary"]["state"] != "completed":
            sys.exit(f"the scan did not complete: {line.strip()}")
        continue
    if row["deleted"] and not row["directory"] and row["origin"] == "metadata":
        ours.append(key(row["path"].split(" / ", 1)[1].replace("\\", "/")))
unallocated = set()
for line in open(sys.argv[3], encoding="utf-8"):
    fields = line.split("|")
    if len(fields) > 2 and fields[1] == "f":
        unallocated.add(fields[0])
theirs = []
for line in open(sys.argv[2], encoding="utf-8"):
    m = re.match(r"(\S)/(\S) (\* )?(\d+)[-\d]*(?:\(realloc\))?:\t(.*)$", line.rstrip("\n"))
    if m is None:
        sys.exit(f"unread fls line: {line.strip()}")
    kind, deleted, inode, path = m.group(2), m.group(3), m.group(4), m.group(5)
    if kind == "d" or kind == "v" or path.startswith("$OrphanFiles/"):
        continue
    if deleted or inode in unallocated:
        theirs.append(key(path))
print(f"{summary(ours)}|{summary(theirs)}")
PY
  ) || bench_fail "comparing the listings of $name"
  bench_agree "$name: deleted files (count, digest of the sorted paths)" "${sides%%|*}" "${sides#*|}"
  [ "${sides%% *}" -eq $((dirs * 500)) ] || bench_fail "$name: ${sides%% *} deleted files listed, not $((dirs * 500))"
  read -r ours ref <<< "$(median_seconds_alternating "'$KLD_INSPECT' scan '$img' --mode quick" \
    "fls -r -p '$img' && ils -r '$img'")"
  echo "  median of $BENCH_RUNS runs: kld-inspect scan --mode quick ${ours}s, fls -r -p and ils -r ${ref}s"
  echo "  time ratio (ours / fls and ils): $(ratio "$ours" "$ref")  goal <= 0.5"
done
rm -f "$BENCH_TMP/quick-ours.jsonl" "$BENCH_TMP/quick-fls.txt" "$BENCH_TMP/quick-ils.txt"
