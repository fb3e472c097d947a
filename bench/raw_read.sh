#!/usr/bin/env bash
# Full sequential read of a 1 GiB page-cached file through RawSource and
# read_exact_into in 16 MiB pieces, against cat of the same file.
# The bytes read are checked against sha256sum of the file first. Prints our
# throughput as a fraction of cat's (goal: at least 0.9).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
mib=$(bench_size 1024 16)
img="$BENCH_TMP/raw-${mib}m.bin"
[ -f "$img" ] || head -c $((mib << 20)) /dev/urandom > "$img"
cat "$img" > /dev/null
ours_sha=$("$KLD_INSPECT" read "$img" | sha256sum | cut -d' ' -f1) || bench_fail "kld-inspect read $img"
bench_agree "SHA-256 of the $mib MiB read" "$ours_sha" "$(sha256sum < "$img" | cut -d' ' -f1)"
ours=$(median_seconds "'$KLD_INSPECT' read '$img' > /dev/null")
ref=$(median_seconds "cat '$img' > /dev/null")
echo "raw read $mib MiB: kld-inspect ${ours}s, cat ${ref}s"
echo "throughput ratio (ours / cat): $(ratio "$ref" "$ours")  goal >= 0.9"
