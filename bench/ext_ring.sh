#!/usr/bin/env bash
# The journal ring scan with the historical versions (kld-inspect ext-journal
# IMG 7) on a 4,096-block ring at 1 KiB filled by 500 transactions of six
# blocks (one debugfs jw loop, replayed by e2fsck -fy), against debugfs
# logdump -a -O on the same image (-O: a replayed journal starts at block 0,
# so the old transactions are what there is to dump). Both must see the 500
# transactions. Prints our time as a fraction of logdump's (goal: at most 1.0).
# Runs of a few milliseconds each: more of them, in turn with the reference.
: "${BENCH_RUNS:=51}"
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mke2fs debugfs e2fsck python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
img="$BENCH_TMP/ext-ring-4096.img"
if [ ! -f "$img" ]; then
  rm -f "$img.tmp"
  truncate -s 16M "$img.tmp"
  mke2fs -q -F -t ext4 -b 1024 -J size=4 "$img.tmp" >/dev/null 2>&1
  head -c 4096 /dev/urandom > "$img.blocks"
  { echo "jo -c"; for _ in $(seq 500); do echo "jw -b 15000,15001,15002,15003 $img.blocks"; done; echo jc; } |
    debugfs -w -f - "$img.tmp" >/dev/null 2>&1
  e2fsck -fy "$img.tmp" >/dev/null 2>&1 || [ $? -le 1 ]
  rm -f "$img.blocks"
  mv "$img.tmp" "$img"
fi
ours_n=$("$KLD_INSPECT" ext-journal "$img" 7 | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["transactions"]["transactions"]))')
ref_n=$(debugfs -R "logdump -a -O" "$img" 2>/dev/null | grep -c "type 2 (commit block)")
[ "$ours_n" = 500 ] && [ "$ref_n" = 500 ] || bench_fail "transaction counts differ: $ours_n vs $ref_n"
read -r ours ref < <(median_seconds_alternating "'$KLD_INSPECT' ext-journal '$img' 7 > /dev/null" \
  "debugfs -R 'logdump -a -O' '$img' > /dev/null")
echo "EXT journal ring, 4,096 blocks, 500 transactions: kld-inspect ext-journal 7 ${ours}s, logdump -a -O ${ref}s"
echo "time ratio (ours / logdump): $(ratio "$ours" "$ref")  goal <= 1.0"
# The driver's fixed cost (start, open, superblock, the journal gate alone), for reading the ratio.
base=$(median_seconds "'$KLD_INSPECT' ext-journal '$img' 5 > /dev/null")
echo "of which the driver's start and the journal gate (ext-journal 5): ${base}s"
