#!/usr/bin/env bash
# Listing a FAT32 volume of 100,000 entries (100 folders of 999 files made
# by mkfs.fat and mtools, half of them with long names): kld-inspect ls
# against fls -r -p on the same image. Both must list every entry. Prints our
# time as a fraction of fls's (goal: at most 0.5, twice as fast).
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mkfs.fat mcopy fls python3; do
  command -v "$t" >/dev/null || { echo "$t missing (run scripts/setup)" >&2; exit 1; }
done
img="$BENCH_TMP/fat32-100k.img"
if [ ! -f "$img" ]; then
  tree=$(mktemp -d "$BENCH_TMP/fat-tree.XXXXXX")
  python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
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
ours_n=$("$KLD_INSPECT" ls "$img" | wc -l)
ref_n=$(fls -r -p "$img" | grep -cv '^[vV]/[vV] ')
[ "$ours_n" = 100000 ] && [ "$ref_n" = 100000 ] || { echo "entry counts differ: $ours_n vs $ref_n" >&2; exit 1; }
ours=$(median_seconds "'$KLD_INSPECT' ls '$img' > /dev/null")
ref=$(median_seconds "fls -r -p '$img' > /dev/null")
echo "FAT32, 100,000 entries: kld-inspect ls ${ours}s, fls -r -p ${ref}s"
echo "time ratio (ours / fls): $(ratio "$ours" "$ref")  goal <= 0.5"
