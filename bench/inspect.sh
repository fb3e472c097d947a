#!/usr/bin/env bash
# The inspection and the comparison on a FAT32 volume with 4 KiB clusters
# (mkfs.fat, mtools): the integrity of a deleted, contiguous 1 GiB file
# (262,144 one-cluster allocation queries) by kld-inspect inspect against
# istat of the same file, and the full comparison of two deleted 40 MiB files
# by kld-inspect compare against sha256sum of both. The inspection must not
# stop its allocation walk early and the digests must equal sha256sum's.
# Prints our time as a fraction of istat's (goal: at most 1.0) and our
# throughput as a fraction of sha256sum's (goal: at least 0.8).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mkfs.fat mcopy mdel fls istat sha256sum python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
big_mib=$(bench_size 1024 8)
pair_mib=$(bench_size 40 1)
work=$(mktemp -d "$BENCH_TMP/inspect.XXXXXX")
trap 'rm -rf "$work"' EXIT
img="$work/fat32.img"
# FAT32 at 4 KiB clusters takes at least 65,525 of them: 300 MiB beside the files.
truncate -s $((big_mib + 2 * pair_mib + 300))M "$img"
mkfs.fat -F 32 -s 8 "$img" >/dev/null
head -c $((big_mib << 20)) /dev/zero | tr '\0' 'k' > "$work/big.bin"
python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(7).randbytes(int(sys.argv[1]) << 20))' "$pair_mib" \
  > "$work/forty-a.bin"
cp "$work/forty-a.bin" "$work/forty-b.bin"
for f in big.bin forty-a.bin forty-b.bin; do MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$work/$f" "::/$f"; done
for f in big.bin forty-a.bin forty-b.bin; do mdel -i "$img" "::/$f"; done
rm -f "$work/big.bin" "$work/forty-b.bin"

"$KLD_INSPECT" ls "$img" --deleted > "$work/ls.jsonl"
id_of() { python3 -c 'import json, sys
for l in open(sys.argv[1]):
    j = json.loads(l)
    if j["original_name"][1:].lower() == sys.argv[2][1:].lower():
        print(j["id"]); break
else:
    sys.exit("no " + sys.argv[2])' "$work/ls.jsonl" "$1"; }
inode_of() { fls -rd "$img" | awk -v n="$1" '!done && tolower(substr($NF, 2)) == tolower(substr(n, 2)) {
  f = $(NF - 1); sub(/:$/, "", f); print f; done = 1 }'; }
big=$(id_of big.bin)
big_inode=$(inode_of big.bin)
[ -n "$big_inode" ] || bench_fail "istat has no inode for big.bin"
"$KLD_INSPECT" inspect "$img" --id "$big" > "$work/inspect.json"
python3 - "$work/inspect.json" "$((big_mib << 20))" <<'PY' || bench_fail "$KLD_INSPECT inspect $img --id $big"
import json, sys
i = json.load(open(sys.argv[1]))["inspection"]["integrity"]
if i["allocation_limited"] or i["free_bytes"] != sys.argv[2]:
    sys.exit(f"the allocation walk did not classify the whole file: {i}")
PY
a=$(id_of forty-a.bin)
b=$(id_of forty-b.bin)
want=$(sha256sum < "$work/forty-a.bin" | cut -d' ' -f1)
"$KLD_INSPECT" compare "$img" --id "$a" --id "$b" > "$work/compare.json"
python3 - "$work/compare.json" "$want" <<'PY' || bench_fail "$KLD_INSPECT compare $img --id $a --id $b"
import json, sys
c = json.load(open(sys.argv[1]))
if c["first_sha256"] != sys.argv[2] or c["second_sha256"] != sys.argv[2]:
    sys.exit(f"digests differ from sha256sum: {c}")
PY
cp "$work/forty-a.bin" "$work/forty-b.bin"

read -r ours ref < <(median_seconds_alternating "'$KLD_INSPECT' inspect '$img' --id '$big'" \
  "istat '$img' '$big_inode'")
echo "integrity of a deleted $big_mib MiB file: kld-inspect inspect ${ours}s, istat ${ref}s"
echo "time ratio (ours / istat): $(ratio "$ours" "$ref")  goal <= 1.0"
read -r ours ref < <(median_seconds_alternating "'$KLD_INSPECT' compare '$img' --id '$a' --id '$b'" \
  "sha256sum '$work/forty-a.bin' '$work/forty-b.bin'")
echo "full comparison of two $pair_mib MiB files: kld-inspect compare ${ours}s, sha256sum ${ref}s"
echo "throughput ratio (ours / sha256sum): $(ratio "$ref" "$ours")  goal >= 0.8"
