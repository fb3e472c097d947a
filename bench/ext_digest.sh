#!/usr/bin/env bash
# EXT evidence digests and group observation. (1) A 64 MiB canonical JSON
# document (inode records) encoded straight into the DigestWriter, against
# sha256sum of the same bytes: the digests must agree; prints our bytes per
# second as a fraction of sha256sum's (goal: at least 0.8). (2) Observing
# every group (descriptors, both bitmaps with their checks) of a 4,096-group
# volume made by mke2fs, against dumpe2fs of the same image (goal: at most
# 1.0 of its time).
# Program side: kld-ext-bench.
. "$(dirname "$0")/lib.sh"
BENCH_BIN=$(bench_driver kld-ext-bench)
for t in sha256sum mke2fs dumpe2fs; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done

# The document's MiB and the volume's groups (4 and 64 on small inputs).
doc_mib=$(bench_size 64 4)
group_count=$(bench_size 4096 64)
doc="$BENCH_TMP/ext-digest.json"
line=$("$BENCH_BIN" digest "$doc" "$doc_mib")
read -r _ ours_sha _ bytes _ ours <<<"$line"
theirs_sha=$(sha256sum "$doc" | cut -d' ' -f1)
[ "$ours_sha" = "$theirs_sha" ] || bench_fail "digests differ: $ours_sha vs $theirs_sha"
cat "$doc" > /dev/null
ref=$(median_seconds "sha256sum '$doc'")
mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", (s > 0 ? b / s / 1e6 : 0)}'; }
echo "document: $bytes bytes, SHA-256 $ours_sha"
echo "encoded into the DigestWriter: ${ours}s, $(mbps "$ours") MB/s; sha256sum: ${ref}s, $(mbps "$ref") MB/s"
echo "throughput ratio (ours / sha256sum): $(ratio "$ref" "$ours")  goal >= 0.8"

img="$BENCH_TMP/ext-$group_count-groups.img"
if [ ! -f "$img" ]; then
  rm -f "$img.tmp"
  # Groups of 1,024 blocks at 1 KiB, all initialised (no metadata_csum).
  truncate -s $((1 + group_count * 1024))K "$img.tmp"
  MKE2FS_CONFIG=/dev/null mke2fs -q -F -t ext2 -b 1024 -g 1024 -N $((group_count * 16)) \
    -O sparse_super,filetype,^meta_bg "$img.tmp" $((1 + group_count * 1024)) >/dev/null 2>&1
  mv "$img.tmp" "$img"
fi
groups=$("$BENCH_BIN" groups "$img")
[ "${groups%% *}" = groups ] && [ "$(awk '{print $2}' <<<"$groups")" = "$group_count" ] ||
  bench_fail "group observation failed: $groups"
cat "$img" > /dev/null
ours_g=$(median_seconds "'$BENCH_BIN' groups '$img'")
ref_g=$(median_seconds "dumpe2fs '$img'")
echo "$group_count groups: observing all groups ${ours_g}s, dumpe2fs ${ref_g}s"
echo "time ratio (ours / dumpe2fs): $(ratio "$ours_g" "$ref_g")  goal <= 1.0"
