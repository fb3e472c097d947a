#!/usr/bin/env bash
# Partition detection of a disk whose extended partition chains 4,096 EBRs
# (the deepest chain detection follows), kld-inspect partitions against mmls
# on the same image; both must list 4,096 logical partitions. Prints our time
# as a fraction of mmls's (goal: at most 1.0).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
command -v mmls >/dev/null || bench_fail "mmls missing (run scripts/setup)"
img="$BENCH_TMP/ebr-chain-4096.img"
if [ ! -f "$img" ]; then
  python3 - "$img" <<'PY'
import struct, sys
n, e = 4096, 2048
b = bytearray((e + 2 * n + 2048) * 512)
def slot(lba, k, typ, start, count):
    o = lba * 512 + 446 + 16 * k
    b[o + 4] = typ
    b[o + 8:o + 16] = struct.pack("<II", start, count)
def sig(lba): b[lba * 512 + 510:lba * 512 + 512] = b"\x55\xaa"
slot(0, 0, 0x0F, e, 2 * n + 2); sig(0)
for i in range(n):
    slot(e + 2 * i, 0, 0x83, 1, 1)
    if i + 1 < n: slot(e + 2 * i, 1, 0x05, 2 * (i + 1), 2)
    sig(e + 2 * i)
open(sys.argv[1], "wb").write(b)
PY
fi
ours_n=$("$KLD_INSPECT" partitions "$img" | grep -o '"type":"0x83"' | wc -l)
ref_n=$(mmls -a "$img" | grep -c 'Linux (0x83)')
[ "$ours_n" = 4096 ] && [ "$ref_n" = 4096 ] || bench_fail "partition counts differ: $ours_n vs $ref_n"
ours=$(median_seconds "'$KLD_INSPECT' partitions '$img' > /dev/null")
ref=$(median_seconds "mmls '$img' > /dev/null")
echo "4096-EBR chain: kld-inspect ${ours}s, mmls ${ref}s"
echo "time ratio (ours / mmls): $(ratio "$ours" "$ref")  goal <= 1.0"

# A GPT disk whose table names one FAT16 volume in 4,000 identical entries
# (tests/fixtures/build-hostile.sh makes it, and the one-entry disk beside it):
# the deep scan must read about what it reads on the one-entry disk (goal: at
# most 1.1 times), and partitions must list all 4,000 entries, as mmls does,
# in at most mmls's time.
dup="$BENCH_TMP/hostile"
bash "$BENCH_ROOT/tests/fixtures/build-hostile.sh" "$dup"
deep_bytes() {
  "$KLD_INSPECT" scan "$1" --mode deep | python3 -c '
import json, sys
s = [json.loads(l)["summary"] for l in sys.stdin if l.startswith("{\"summary\"")]
if len(s) != 1 or s[0].get("state") not in ("completed", "partial"):
    sys.exit(f"deep scan of {sys.argv[1]} did not finish: {s}")
print(s[0]["bytes_read"])' "$1"
}
one_bytes=$(deep_bytes "$dup/gpt-dup-1.img")
dup_bytes=$(deep_bytes "$dup/gpt-dup-4000.img")
[ "$one_bytes" -gt 0 ] || bench_fail "the one-entry deep scan read nothing"
echo "4000 duplicate entries: deep scan read $dup_bytes bytes, one entry $one_bytes bytes"
echo "bytes ratio (4000 entries / one entry): $(ratio "$dup_bytes" "$one_bytes")  goal <= 1.1"
ours_n=$("$KLD_INSPECT" partitions "$dup/gpt-dup-4000.img" | grep -o '"index":' | wc -l)
ref_n=$(mmls -a "$dup/gpt-dup-4000.img" | grep -c 'data')
[ "$ours_n" = 4000 ] && [ "$ref_n" = 4000 ] || bench_fail "entry counts differ: $ours_n vs $ref_n"
ours=$(median_seconds "'$KLD_INSPECT' partitions '$dup/gpt-dup-4000.img' > /dev/null")
ref=$(median_seconds "mmls '$dup/gpt-dup-4000.img' > /dev/null")
echo "4000 duplicate GPT entries: kld-inspect ${ours}s, mmls ${ref}s"
echo "time ratio (ours / mmls): $(ratio "$ours" "$ref")  goal <= 1.0"
