#!/usr/bin/env bash
# The historical file mapping of a busy ring: a 1 KiB ext4 volume with a 4 MiB
# journal whose ring holds 500 transactions written by debugfs -w, each the
# copies of one depth-1 extent file's inode-table block and extent leaf (500
# versions of that file). kld-inspect ext-journal IMG 9 INODE (the ring scan,
# the historical versions and the external mapping of all 500) against
# debugfs -R "logdump -a -O" IMG on the same image: prints our time as a
# fraction of logdump's (goal: at most 1.0).
# Runs of a few milliseconds each: more of them, in turn with the reference.
: "${BENCH_RUNS:=21}"
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mke2fs debugfs e2fsck python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
img="$BENCH_TMP/ext-history-500.img"
if [ ! -f "$img" ]; then
  tree=$(mktemp -d "$BENCH_TMP/ext-tree.XXXXXX")
  python3 -c '
import sys
for i in range(12):
    open(f"{sys.argv[1]}/small{i:02d}", "wb").write(bytes([i]) * 3000)
' "$tree"
  rm -f "$img.tmp"
  truncate -s 16M "$img.tmp"
  MKE2FS_CONFIG=/dev/null mke2fs -q -F -t ext4 -b 1024 -J size=4 \
    -O has_journal,extent,huge_file,flex_bg,metadata_csum,64bit,dir_nlink,extra_isize,resize_inode,filetype,sparse_super,large_file \
    -d "$tree" "$img.tmp" >/dev/null 2>&1
  for i in 01 03 05 07 09 11; do debugfs -w -R "rm /small$i" "$img.tmp" >/dev/null 2>&1; done
  python3 -c 'import random,sys; sys.stdout.buffer.write(random.Random(12).randbytes(60000))' > "$tree/frag.bin"
  debugfs -w -R "write $tree/frag.bin frag.bin" "$img.tmp" >/dev/null 2>&1
  leaf=$(debugfs -R "stat /frag.bin" "$img.tmp" 2>/dev/null | sed -n 's/.*(ETB0):\([0-9]*\).*/\1/p')
  table=$(debugfs -R "imap /frag.bin" "$img.tmp" 2>/dev/null | sed -n 's/.*located at block \([0-9]*\),.*/\1/p')
  [ -n "$leaf" ] && [ -n "$table" ] || bench_fail "no depth-1 file in $img"
  { dd if="$img.tmp" bs=1024 skip="$table" count=1 status=none
    dd if="$img.tmp" bs=1024 skip="$leaf" count=1 status=none; } > "$tree/copies"
  { echo "jo -c"; for _ in $(seq 500); do echo "jw -b $table,$leaf $tree/copies"; done; echo jc; } |
    debugfs -w -f - "$img.tmp" >/dev/null 2>&1
  e2fsck -fy "$img.tmp" >/dev/null 2>&1 || [ $? -le 1 ]
  rm -rf "$tree"
  mv "$img.tmp" "$img"
fi
inode=$(debugfs -R "stat /frag.bin" "$img" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
summary=$("$KLD_INSPECT" ext-journal "$img" 9 "$inode" | python3 -c '
import json, sys
m = json.load(sys.stdin)["transactions"]["file_mappings"]
print(m["observed_versions"], m["mapped_versions"], sorted({v["status"] for v in m["versions"]}))')
[ "$summary" = "500 500 ['ExternalComplete']" ] || bench_fail "unexpected mapping: $summary"
read -r ours ref < <(median_seconds_alternating "'$KLD_INSPECT' ext-journal '$img' 9 $inode > /dev/null" \
  "debugfs -R 'logdump -a -O' '$img' > /dev/null")
echo "EXT historical mapping, 500 versions of one depth-1 file: kld-inspect ext-journal 9 ${ours}s, logdump -a -O ${ref}s"
echo "time ratio (ours / logdump): $(ratio "$ours" "$ref")  goal <= 1.0"
