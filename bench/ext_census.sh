#!/usr/bin/env bash
# The owner census and a current read. (1) The wide census (kld-inspect
# ext-observe IMG 12) of a one-group 4 KiB ext4 volume of 15,000 files in 150
# folders made by mke2fs -d, against e2fsck -fn on the same image: prints our
# time as a fraction of e2fsck's (goal: at most 1.0). (2) ext-cat of an 8 MiB
# file (a narrow census, then the read and its SHA-256) against
# icat IMG INODE | sha256sum: prints our throughput as a fraction of icat's
# (goal: at least 0.9). Both must give the same digest.
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mke2fs e2fsck icat debugfs python3 sha256sum; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
make_volume() {  # make_volume IMG SIZE TREE-SCRIPT MKE2FS-OPTIONS...
  local img=$1 size=$2 script=$3 tree
  shift 3
  [ -f "$img" ] && return
  tree=$(mktemp -d "$BENCH_TMP/ext-tree.XXXXXX")
  python3 -c "$script" "$tree"
  rm -f "$img.tmp"
  truncate -s "$size" "$img.tmp"
  MKE2FS_CONFIG=/dev/null mke2fs -q -F -t ext4 -b 4096 \
    -O has_journal,extent,huge_file,flex_bg,metadata_csum,64bit,dir_nlink,extra_isize,resize_inode,filetype,sparse_super,large_file \
    "$@" -d "$tree" "$img.tmp" >/dev/null 2>&1
  rm -rf "$tree"
  mv "$img.tmp" "$img"
}
wide="$BENCH_TMP/ext-census-15000.img"
make_volume "$wide" 120M '
import os, sys
root = sys.argv[1]
for d in range(150):
    os.makedirs(f"{root}/dir{d:03d}")
    for i in range(100):
        open(f"{root}/dir{d:03d}/f{i:02d}", "wb").write(b"%d/%d\n" % (d, i))
' -N 20000
narrow="$BENCH_TMP/ext-census-8mib.img"
make_volume "$narrow" 64M '
import os, random, sys
open(sys.argv[1] + "/big.bin", "wb").write(random.Random(8).randbytes(8 << 20))
'
owners=$("$KLD_INSPECT" ext-observe "$wide" 12 | python3 -c 'import json,sys; c=json.load(sys.stdin)["owner_census"]; print(c["census_complete"], c["owner_index"]["unclaimed_allocated_blocks"], c["allocated_inodes_observed"] > 15000)')
[ "$owners" = "True 0 True" ] || bench_fail "unexpected wide census: $owners"
e2fsck -fn "$wide" >/dev/null 2>&1 || bench_fail "e2fsck -fn failed on $wide"
ours=$(median_seconds "'$KLD_INSPECT' ext-observe '$wide' 12 > /dev/null")
ref=$(median_seconds "e2fsck -fn '$wide' > /dev/null")
echo "EXT wide census, 15,000 files: kld-inspect ext-observe 12 ${ours}s, e2fsck -fn ${ref}s"
echo "time ratio (ours / e2fsck): $(ratio "$ours" "$ref")  goal <= 1.0"
# The driver's fixed cost (start, open, superblock), for reading the ratio.
base=$(median_seconds "'$KLD_INSPECT' ext-observe '$wide' 0 > /dev/null")
echo "of which the driver's start and the superblock (ext-observe 0): ${base}s"

inode=$(debugfs -R "stat /big.bin" "$narrow" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
ours_sha=$("$KLD_INSPECT" ext-cat "$narrow" "$inode" 2>/dev/null | sha256sum | cut -d' ' -f1)
ref_sha=$(icat "$narrow" "$inode" | sha256sum | cut -d' ' -f1)
[ "$ours_sha" = "$ref_sha" ] || bench_fail "ext-cat and icat differ: $ours_sha vs $ref_sha"
ours=$(median_seconds "'$KLD_INSPECT' ext-cat '$narrow' $inode > /dev/null")
ref=$(median_seconds "icat '$narrow' $inode | sha256sum > /dev/null")
echo "EXT current read, 8 MiB: kld-inspect ext-cat ${ours}s, icat | sha256sum ${ref}s"
echo "throughput ratio (ours / icat): $(ratio "$ref" "$ours")  goal >= 0.9"
