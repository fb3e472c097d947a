#!/usr/bin/env bash
# Listing a FAT32 volume of 100,000 entries (100 folders of 999 files made
# by mkfs.fat and mtools, half of them with long names): kld-inspect ls
# against fls -r -p on the same image. Both must list every entry at the same
# path first. Prints our time as a fraction of fls's (goal: at most 0.5,
# twice as fast).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mkfs.fat mcopy fls python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
# Folders of 999 files: 100, 100,000 entries with the folders (4 on small
# inputs). bench/quick_scan.sh takes the same image.
folders=$(bench_size 100 4)
entries=$((folders * 1000))
img="$BENCH_TMP/fat32-${folders}x999.img"
if [ ! -f "$img" ]; then
  tree=$(mktemp -d "$BENCH_TMP/fat-tree.XXXXXX")
  python3 - "$tree" "$folders" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(int(sys.argv[2])):
    folder = f"{root}/Folder {d:03d}"
    os.mkdir(folder)
    for i in range(999):
        # Distinct leading characters keep the short-name tails unique.
        name = f"{i:05d} Document.txt" if i % 2 else f"F{i:05d}.BIN"
        with open(f"{folder}/{name}", "wb") as f:
            if i % 10 == 0:
                f.write(b"x" * 1000)
PY
  truncate -s 256M "$img.tmp"
  mkfs.fat -F 32 "$img.tmp" >/dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$img.tmp" "$tree"/* ::/
  rm -rf "$tree"
  mv "$img.tmp" "$img"
fi
"$KLD_INSPECT" ls "$img" > "$BENCH_TMP/fat-list-ours.jsonl" || bench_fail "kld-inspect ls $img"
fls -r -p "$img" > "$BENCH_TMP/fat-list-fls.txt" || bench_fail "fls -r -p $img"
# Both list the same entries (folders and files) at the same paths;
# fls's virtual entries ($MBR, the FATs, $OrphanFiles) are left out.
ours_list=$(python3 - "$BENCH_TMP/fat-list-ours.jsonl" <<'PY'
import hashlib, json, sys
paths = sorted(json.loads(l)["original_path"].lstrip("\\").replace("\\", "/") for l in open(sys.argv[1], encoding="utf-8"))
print(len(paths), hashlib.sha256("\n".join(paths).encode()).hexdigest())
PY
) || bench_fail "reading kld-inspect ls's listing"
fls_list=$(python3 - "$BENCH_TMP/fat-list-fls.txt" <<'PY'
import hashlib, sys
paths = sorted(l.rstrip("\n").split("\t", 1)[1] for l in open(sys.argv[1], encoding="utf-8")
               if not l.lower().startswith("v/v "))
print(len(paths), hashlib.sha256("\n".join(paths).encode()).hexdigest())
PY
) || bench_fail "reading fls's listing"
rm -f "$BENCH_TMP/fat-list-ours.jsonl" "$BENCH_TMP/fat-list-fls.txt"
bench_agree "entry count and digest of the sorted paths" "$ours_list" "$fls_list"
[ "${ours_list%% *}" = "$entries" ] || bench_fail "the listing holds ${ours_list%% *} entries, not $entries"
ours=$(median_seconds "'$KLD_INSPECT' ls '$img' > /dev/null")
ref=$(median_seconds "fls -r -p '$img' > /dev/null")
echo "FAT32, $entries entries: kld-inspect ls ${ours}s, fls -r -p ${ref}s"
echo "time ratio (ours / fls): $(ratio "$ours" "$ref")  goal <= 0.5"
