#!/usr/bin/env bash
# The live directory walk (kld-inspect ext-observe IMG 4) on a volume of
# 4,000 names in 40 folders made by mke2fs -d, against fls -r -p on the same
# image. The names share 960 files (four or five links each: with the
# folders, the walk decodes at most 1,024 distinct inodes). Both must list every name. Prints our time as
# a fraction of fls's (goal: at most 1.0).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mke2fs fls python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
img="$BENCH_TMP/ext-walk-4000.img"
if [ ! -f "$img" ]; then
  tree=$(mktemp -d "$BENCH_TMP/ext-tree.XXXXXX")
  python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
os.makedirs(f"{root}/files")
for d in range(40):
    os.makedirs(f"{root}/folder{d:02d}")
    for i in range(100):
        target = f"{root}/files/{(d * 100 + i) % 960:04d}"
        if not os.path.exists(target):
            with open(target, "wb") as f:
                f.write(b"%d\n" % i)
        os.link(target, f"{root}/folder{d:02d}/document-{i:03d}.txt")
# The link source folder is not part of the tree.
for name in os.listdir(f"{root}/files"):
    os.unlink(f"{root}/files/{name}")
os.rmdir(f"{root}/files")
PY
  rm -f "$img.tmp"
  truncate -s 64M "$img.tmp"
  MKE2FS_CONFIG=/dev/null mke2fs -q -F -t ext2 -b 4096 -N 4096 -O filetype,sparse_super -d "$tree" "$img.tmp" >/dev/null
  rm -rf "$tree"
  mv "$img.tmp" "$img"
fi
ours_n=$("$KLD_INSPECT" ext-observe "$img" 4 | python3 -c 'import json,sys; print(sum(1 for e in json.load(sys.stdin)["directory_walk"]["entries"] if e["origin"] == "LiveRecord" and e["path_display"].startswith("/folder") and e["path_display"].count("/") == 2))')
ref_n=$(fls -r -p "$img" | grep -c '^r/r .*folder.*/document-')
[ "$ours_n" = 4000 ] && [ "$ref_n" = 4000 ] || bench_fail "name counts differ: $ours_n vs $ref_n"
ours=$(median_seconds "'$KLD_INSPECT' ext-observe '$img' 4 > /dev/null")
ref=$(median_seconds "fls -r -p '$img' > /dev/null")
echo "EXT, 4,000 names in 40 folders: kld-inspect ext-observe 4 ${ours}s, fls -r -p ${ref}s"
echo "time ratio (ours / fls): $(ratio "$ours" "$ref")  goal <= 1.0"
