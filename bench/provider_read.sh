#!/usr/bin/env bash
# Reading files through the scan's candidate providers on a FAT32 volume made
# by mkfs.fat and mtools: one live 1 GiB file, then 1,000 files in 100
# folders (fat_list.sh's recipe, 1 to 64 KiB each) that are deleted again.
# In the same run on the same image: kld-inspect provider-read of the deleted
# files (the walk, each file's provider, the identity-checked open and
# SHA-256) against icat of each file into sha256sum, after checking that both
# give the same digests; and the live file read through its live-file
# provider against cat of the same 1 GiB. Prints our throughput as a fraction
# of theirs (goals: at least 1.0 for the deleted files, 0.8 for the stream).
# The image and the live file's bytes take 2.2 GiB under BENCH_TMP.
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mkfs.fat mcopy mdel fls icat python3 sha256sum; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
export MTOOLS_SKIP_CHECK=1
# The live file's MiB and the folders of ten deleted files (8 and 10 on
# small inputs).
big_mib=$(bench_size 1024 8)
folders=$(bench_size 100 10)
img="$BENCH_TMP/fat32-providers-$big_mib-$folders.img"
big="$BENCH_TMP/fat32-providers-$big_mib-$folders.big"
if [ ! -f "$img" ] || [ ! -f "$big" ]; then
  tree=$(mktemp -d "$BENCH_TMP/provider-tree.XXXXXX")
  head -c $((big_mib << 20)) /dev/urandom > "$big.tmp"
  python3 - "$tree" "$folders" <<'PY'
import os, random, sys
root = sys.argv[1]
r = random.Random(7)
for d in range(int(sys.argv[2])):
    folder = f"{root}/Folder {d:03d}"
    os.mkdir(folder)
    for i in range(10):
        name = f"{i:05d} Document.txt" if i % 2 else f"F{i:05d}.BIN"
        with open(f"{folder}/{name}", "wb") as f:
            f.write(r.randbytes(r.randint(1024, 65536)))
PY
  # FAT32 at 4 KiB clusters takes at least 65,525 of them.
  truncate -s $((big_mib + 300))M "$img.tmp"
  mkfs.fat -F 32 -s 8 "$img.tmp" >/dev/null
  mcopy -i "$img.tmp" "$big.tmp" ::/BIG.BIN
  mcopy -s -i "$img.tmp" "$tree"/* ::/
  for d in "$tree"/*; do mdel -i "$img.tmp" "::/$(basename "$d")/*"; done
  rm -rf "$tree"
  mv "$big.tmp" "$big"
  mv "$img.tmp" "$img"
fi

# The deleted files as fls lists them, and both digests of each.
fls -f fat -r -d -p "$img" | awk -F'\t' '$1 ~ /^r\/r \* / { sub(/^r\/r \* /, "", $1); sub(/:$/, "", $1); print $1 "\t" $2 }' \
  > "$BENCH_TMP/providers.deleted"
n=$(wc -l < "$BENCH_TMP/providers.deleted")
[ "$n" = $((folders * 10)) ] || bench_fail "fls lists $n deleted files, not $((folders * 10))"
cut -f1 "$BENCH_TMP/providers.deleted" > "$BENCH_TMP/providers.inodes"
"$KLD_INSPECT" provider-read "$img" > "$BENCH_TMP/providers.ours"
python3 - "$img" "$BENCH_TMP/providers.deleted" "$BENCH_TMP/providers.ours" <<'PY' || bench_fail "$KLD_INSPECT provider-read $img against fls and icat"
import hashlib, json, subprocess, sys
img, listing, ours = sys.argv[1:4]
theirs = {}
for line in open(listing, encoding="utf-8"):
    inode, path = line.rstrip("\n").split("\t")
    theirs[path] = hashlib.sha256(subprocess.run(["icat", "-f", "fat", img, inode],
                                                 capture_output=True, check=True).stdout).hexdigest()
rows = [json.loads(l) for l in open(ours, encoding="utf-8")]
def shown(p):
    return "/".join("_" + x[1:] if x.startswith("?") else x for x in p.lstrip("\\").split("\\"))
mine = {shown(r["original_path"]): r.get("sha256") for r in rows}
if mine != theirs:
    bad = sorted(k for k in set(mine) | set(theirs) if mine.get(k) != theirs.get(k))
    sys.exit(f"{len(bad)} files differ from icat, e.g. {bad[:3]}")
PY
bytes=$(python3 -c 'import json,sys; print(sum(json.loads(l)["bytes"] for l in open(sys.argv[1])))' \
  "$BENCH_TMP/providers.ours")
object=$("$KLD_INSPECT" walk --fast --live "$img" | python3 -c 'import json,sys
for l in sys.stdin:
    e = json.loads(l)
    if e.get("original_path") == "\\BIG.BIN": print(e["id"])')
[ -n "$object" ] || bench_fail "the live file is not in the walk"
[ "$("$KLD_INSPECT" provider-read --live --cat "$object" "$img" | sha256sum)" = "$(sha256sum < "$big")" ] ||
  bench_fail "the live file reads differently from its source"

ours=$(median_seconds "'$KLD_INSPECT' provider-read '$img' > /dev/null")
# The first failing icat ends the loop with its status.
icat_each() {
  local i
  while read -r i; do icat -f fat "$img" "$i" | sha256sum || return; done < "$BENCH_TMP/providers.inodes"
}
ref=$(median_seconds icat_each)
echo "$n deleted files ($bytes bytes): provider-read ${ours}s, icat | sha256sum ${ref}s"
echo "throughput ratio (ours / icat): $(ratio "$ref" "$ours")  goal >= 1.0"
stream=$(median_seconds "'$KLD_INSPECT' provider-read --live --cat '$object' '$img' > /dev/null")
cat_s=$(median_seconds "cat '$big' > /dev/null")
echo "live $big_mib MiB file: provider-read --cat ${stream}s, cat ${cat_s}s"
echo "throughput ratio (ours / cat): $(ratio "$cat_s" "$stream")  goal >= 0.8"
