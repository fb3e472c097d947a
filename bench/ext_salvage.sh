#!/usr/bin/env bash
# An unverified salvage of a deleted 8 MiB file from the journal: a 4 KiB ext4
# volume (32 MiB, 4 MiB journal) whose journal holds the superblock, the
# descriptors, the file's inode-table block and the root's directory block
# (one debugfs jw transaction, replayed by e2fsck -fy) before the file was
# removed. kld-inspect ext-history IMG INODE --salvage --out FILE (the census,
# the ring, the mapping, the content observation and the read) against dd of
# the extents debugfs ex listed before the removal plus sha256sum of what dd
# wrote. Both outputs must equal the file. Prints our throughput as a
# fraction of theirs (goal: at least 0.8).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mke2fs debugfs e2fsck python3 dd sha256sum cmp; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
img="$BENCH_TMP/ext-salvage-8m.img"
src="$BENCH_TMP/ext-salvage-8m.bin"
ex="$BENCH_TMP/ext-salvage-8m.ex"
if [ ! -f "$img" ]; then
  python3 -c 'import random,sys; sys.stdout.buffer.write(random.Random(8).randbytes(8 << 20))' > "$src"
  tree=$(mktemp -d "$BENCH_TMP/ext-tree.XXXXXX")
  cp "$src" "$tree/big.bin"
  rm -f "$img.tmp"
  truncate -s 32M "$img.tmp"
  MKE2FS_CONFIG=/dev/null mke2fs -q -F -t ext4 -b 4096 -J size=4 -I 256 \
    -O has_journal,extent,huge_file,flex_bg,metadata_csum,64bit,dir_nlink,extra_isize,resize_inode,filetype,sparse_super,large_file \
    -d "$tree" "$img.tmp" >/dev/null 2>&1
  debugfs -w -R "sif /big.bin generation 0x5678" "$img.tmp" >/dev/null 2>&1
  debugfs -R "ex /big.bin" "$img.tmp" 2>/dev/null > "$ex"
  table=$(debugfs -R "imap /big.bin" "$img.tmp" 2>/dev/null | sed -n 's/.*located at block \([0-9]*\),.*/\1/p')
  root_table=$(debugfs -R "imap <2>" "$img.tmp" 2>/dev/null | sed -n 's/.*located at block \([0-9]*\),.*/\1/p')
  root_dir=$(debugfs -R "bmap <2> 0" "$img.tmp" 2>/dev/null)
  blocks=$(printf '%s\n' 0 1 "$table" "$root_table" "$root_dir" | sort -un | paste -sd,)
  for b in ${blocks//,/ }; do dd if="$img.tmp" bs=4096 skip="$b" count=1 status=none; done > "$tree/copies"
  printf 'jo -c\njw -b %s %s\njc\n' "$blocks" "$tree/copies" | debugfs -w -f - "$img.tmp" >/dev/null 2>&1
  e2fsck -fy "$img.tmp" >/dev/null 2>&1 || [ $? -le 1 ]
  debugfs -R "stat /big.bin" "$img.tmp" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\) .*/\1/p' > "$img.inode"
  debugfs -w -R "rm /big.bin" "$img.tmp" >/dev/null 2>&1
  rm -rf "$tree"
  mv "$img.tmp" "$img"
fi
inode=$(cat "$img.inode")
[ -n "$inode" ] || bench_fail "no inode recorded for $img"
# dd of every saved extent, appended, cut at the size; then its digest.
dd_script="$BENCH_TMP/ext-salvage-dd.sh"
python3 - "$ex" "$img" "$BENCH_TMP/ext-salvage-ref.bin" > "$dd_script" <<'PY'
import re, sys
ex, img, out = sys.argv[1:4]
print(f": > '{out}'")
for m in re.finditer(r"(\d+)\s+-\s+(\d+)\s+(\d+)\s+-\s+(\d+)\s+(\d+)", open(ex).read()):
    print(f"dd if='{img}' of='{out}' bs=4096 skip={m.group(3)} seek={m.group(1)} count={m.group(5)} conv=notrunc status=none")
print(f"truncate -s {8 << 20} '{out}'")
print(f"sha256sum '{out}'")
PY
ours_out="$BENCH_TMP/ext-salvage-ours.bin"
ours_cmd="rm -f '$ours_out'; '$KLD_INSPECT' ext-history '$img' $inode --salvage --out '$ours_out' > /dev/null"
ref_cmd="sh '$dd_script' > /dev/null"
sh -c "$ours_cmd" || bench_fail "ext-history failed"
sh -c "$ref_cmd"
cmp "$ours_out" "$src" || bench_fail "salvage output differs from the file"
cmp "$BENCH_TMP/ext-salvage-ref.bin" "$src" || bench_fail "dd of the extents differs from the file"
read -r ours ref < <(median_seconds_alternating "$ours_cmd" "$ref_cmd")
echo "EXT salvage of a deleted 8 MiB file: kld-inspect ext-history --salvage --out ${ours}s, dd of its extents + sha256sum ${ref}s"
echo "throughput ratio (ours / dd + sha256sum): $(ratio "$ref" "$ours")  goal >= 0.8"
