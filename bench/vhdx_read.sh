#!/usr/bin/env bash
# Full guest read of a 1 GiB dynamic VHDX (1 MiB blocks; every fourth MiB of
# the guest is zero, so a quarter of the blocks hold no data), timed against
# qemu-img on the same image in the same run:
#   - the guest's SHA-256: kld-inspect read piped into sha256sum, against
#     qemu-img convert -O raw and sha256sum of its output (checked equal first);
#   - the read alone: kld-inspect read into /dev/null, against qemu-img bench
#     reading the image sequentially in the same 16 MiB requests.
# Prints our time as a fraction of qemu-img's (goal: at most 1.0).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
command -v qemu-img >/dev/null || bench_fail "qemu-img missing (run scripts/setup)"
mib=$(bench_size 1024 16)
img="$BENCH_TMP/vhdx-${mib}m-dynamic.vhdx"
out="$BENCH_TMP/vhdx-${mib}m-dynamic.out.raw"
if [ ! -f "$img" ]; then
  guest="$BENCH_TMP/vhdx-${mib}m-guest.raw"
  python3 - "$guest" "$mib" <<'PY'
import os, sys
with open(sys.argv[1], 'wb') as f:
    for i in range(int(sys.argv[2])):
        f.write(bytes(1 << 20) if i % 4 == 3 else os.urandom(1 << 20))
PY
  qemu-img convert -f raw -O vhdx -o subformat=dynamic,block_size=1M "$guest" "$img.tmp"
  mv "$img.tmp" "$img"
  rm -f "$guest"
fi
cat "$img" > /dev/null

ours_cmd="'$KLD_INSPECT' read '$img' | sha256sum"
ref_cmd="qemu-img convert -f vhdx -O raw '$img' '$out' && sha256sum < '$out'; rm -f '$out'"
ours_sha=$(sh -c "$ours_cmd" | cut -d' ' -f1)
ref_sha=$(sh -c "$ref_cmd" | cut -d' ' -f1)
if [ "$ours_sha" != "$ref_sha" ]; then
  bench_fail "guest SHA-256 differs: kld-inspect $ours_sha, qemu-img $ref_sha"
fi

read -r ours ref <<< "$(median_seconds_alternating "$ours_cmd" "$ref_cmd")"
# The read alone: our reader into /dev/null against qemu's own sequential
# read benchmark over the same image with the same 16 MiB requests.
read -r ours_read ref_read <<< "$(median_seconds_alternating "'$KLD_INSPECT' read '$img' > /dev/null" \
  "qemu-img bench -f vhdx -c $((mib / 16)) -s 16M -S 16M -d 1 '$img'")"
limit=$(median_seconds "cat '$img' | sha256sum")
echo "VHDX full guest read, $mib MiB dynamic (guest sha256 $ours_sha), median of $BENCH_RUNS:"
echo "  kld-inspect read | sha256sum            ${ours}s"
echo "  qemu-img convert -O raw, sha256sum      ${ref}s"
echo "  kld-inspect read > /dev/null            ${ours_read}s"
echo "  qemu-img bench ($((mib / 16)) x 16 MiB reads)      ${ref_read}s"
echo "  cat container | sha256sum (hash limit)  ${limit}s"
echo "time ratio, guest sha256 (ours / qemu-img): $(ratio "$ours" "$ref")  goal <= 1.0"
echo "time ratio, read only (ours / qemu-img):    $(ratio "$ours_read" "$ref_read")  goal <= 1.0"
