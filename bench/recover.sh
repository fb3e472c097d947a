#!/usr/bin/env bash
# Recovering one deleted 1 GiB file from a FAT32 image made by mkfs.fat and
# mtools: kld-inspect recover (copy, flush, read-back, SHA-256 of both)
# against icat > f && sync && sha256sum f plus one more sha256sum (the digest
# of the stream). Both outputs must have the file's SHA-256. Prints our time
# as a multiple of the reference's (goal: at most 1.3).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mkfs.fat mcopy mdel fls icat sha256sum python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
mib=$(bench_size 1024 8)
img="$BENCH_TMP/fat32-${mib}m-deleted.img"
sum_file="$img.sha256"
if [ ! -f "$img" ] || [ ! -f "$sum_file" ]; then
  python3 -c 'import random,sys; r=random.Random(7); f=open(sys.argv[1],"wb")
for _ in range(int(sys.argv[2])): f.write(r.randbytes(1 << 20))' "$BENCH_TMP/big.bin" "$mib"
  sha256sum < "$BENCH_TMP/big.bin" | cut -d' ' -f1 > "$sum_file"
  truncate -s $((mib + 300))M "$img.tmp"
  mkfs.fat -F 32 "$img.tmp" >/dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -i "$img.tmp" "$BENCH_TMP/big.bin" ::/BIG.BIN
  MTOOLS_SKIP_CHECK=1 mdel -i "$img.tmp" ::/BIG.BIN
  rm -f "$BENCH_TMP/big.bin"
  mv "$img.tmp" "$img"
fi
want=$(cat "$sum_file")
inode=$(fls -r -d "$img" | awk -F'[ :\t]+' '!done && /IG.BIN/ {print $3; done = 1}')
[ -n "$inode" ] || bench_fail "fls does not list the deleted file"
out="$BENCH_TMP/recover-out"
ref_out="$BENCH_TMP/recover-ref.bin"
ours_cmd="rm -rf '$out' && mkdir -p '$out' && '$KLD_INSPECT' recover '$img' --all --out '$out' --allow-same-disk"
ref_cmd="icat '$img' $inode > '$ref_out' && sync && sha256sum '$ref_out' && sha256sum '$ref_out'"
sh -c "$ours_cmd" > /dev/null
got=$(find "$out" -type f -name '*IG.BIN' -exec sha256sum {} + | cut -d' ' -f1)
[ "$got" = "$want" ] || bench_fail "recovered SHA-256 [$got], want [$want]"
sh -c "$ref_cmd" > /dev/null
[ "$(sha256sum < "$ref_out" | cut -d' ' -f1)" = "$want" ] || bench_fail "icat output differs"
ours=$(median_seconds "$ours_cmd")
ref=$(median_seconds "$ref_cmd")
rm -rf "$out" "$ref_out"
echo "deleted $mib MiB FAT32 file: kld-inspect recover ${ours}s, icat+sync+sha256sum x2 ${ref}s"
echo "time ratio (ours / reference): $(ratio "$ours" "$ref")  goal <= 1.3"
