#!/usr/bin/env bash
# The bounded EXT evidence of one volume (kld-inspect ext-evidence IMG: census,
# live directory walk, the journal ring with its historical versions, the
# document and its digest, all inside the interactive lane of 96 MiB, 2,048
# reads and 20 s) on a 1 KiB ext4 volume of about 4,000 names (980 files linked
# four times) in 30 directories whose 4,096-block ring debugfs filled with 500 transactions
# (replayed by e2fsck -fy), against e2fsck -fn plus debugfs logdump -a -O on
# the same image. Our run must answer bounded evidence with every name as a
# row (a spent lane budget would end it with its stop text instead). Prints
# our time as a fraction of the two tools' sum (goal: at most 1.0).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mke2fs debugfs e2fsck fls python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
img="$BENCH_TMP/ext-evidence-4000.img"
if [ ! -f "$img" ]; then
  src="$BENCH_TMP/ext-evidence-src"
  rm -rf "$src" "$img.tmp"
  python3 - "$src" <<'PY'
import os, sys
root = sys.argv[1]
# 980 files with four names each in 30 directories: 3,951 names, and
# distinct inodes within the walk's 1,024.
for d in range(30):
    os.makedirs(f"{root}/d{d:02d}")
for f in range(980):
    first = f"{root}/d{f % 30:02d}/f{f:04d}"
    open(first, "wb").close()
    for k in range(1, 4):
        os.link(first, f"{root}/d{(f + 7 * k) % 30:02d}/l{k}-{f:04d}")
PY
  truncate -s 32M "$img.tmp"
  mke2fs -q -F -t ext4 -b 1024 -N 8192 -J size=4 -O ^metadata_csum,^dir_index,^uninit_bg \
    -d "$src" "$img.tmp" >/dev/null 2>&1
  head -c 4096 /dev/urandom > "$img.blocks"
  { echo "jo"; for _ in $(seq 500); do echo "jw -b 30000,30001,30002,30003 $img.blocks"; done; echo jc; } |
    debugfs -w -f - "$img.tmp" >/dev/null 2>&1
  e2fsck -fy "$img.tmp" >/dev/null 2>&1 || [ $? -le 1 ]
  rm -rf "$img.blocks" "$src"
  mv "$img.tmp" "$img"
fi
summary=$("$KLD_INSPECT" ext-evidence "$img" | python3 -c '
import json, sys
d = json.loads(sys.stdin.read())["document"]
live = sum(r["origin"] == "DirectoryLiveRecord" for r in d["rows"])
txns = len(((d["journal"] or {}).get("transactions") or {}).get("transactions") or [])
print(d["status"], live, txns)')
read -r status live txns <<< "$summary"
[ "$status" = BoundedEvidence ] || bench_fail "unexpected evidence: $summary"
# The same volume through the independent readers: live names as fls lists
# them, transactions as logdump's commit blocks.
ref_live=$(fls -r -p "$img" | grep -c '^[rd]/[rd] [0-9]') || bench_fail "fls listed no live name"
bench_agree "live names (ours, fls -r -p)" "$live" "$ref_live"
ref_txns=$(debugfs -R 'logdump -a -O' "$img" 2>/dev/null | grep -c 'commit block') ||
  bench_fail "logdump found no commit block"
bench_agree "journal transactions (ours, logdump commit blocks)" "$txns" "$ref_txns"
# The two tools run as one reference command, alternating with ours.
read -r ours ref <<< "$(median_seconds_alternating "'$KLD_INSPECT' ext-evidence '$img' > /dev/null" \
  "e2fsck -fn '$img' > /dev/null; debugfs -R 'logdump -a -O' '$img' > /dev/null")"
doc=$("$KLD_INSPECT" ext-evidence "$img" | wc -c)
echo "EXT evidence, $live live names, 500 transactions in a 4,096-block ring: kld-inspect ext-evidence ${ours}s, e2fsck -fn then logdump -a -O ${ref}s"
echo "time ratio (ours / (e2fsck + logdump)): $(ratio "$ours" "$ref")  goal <= 1.0"
# For reading the ratio: the driver's start and the journal gate alone, and
# the size of the document it encodes.
base=$(median_seconds "'$KLD_INSPECT' ext-journal '$img' 5 > /dev/null")
echo "of which the driver's start and the journal gate (ext-journal 5): ${base}s; the reply: $doc bytes"
