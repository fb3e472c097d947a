#!/usr/bin/env bash
# Full sequential read of a 1 GiB page-cached file through RawSource and
# read_exact_into in 16 MiB pieces, against cat of the same file.
# Prints our throughput as a fraction of cat's (goal: at least 0.9).
. "$(dirname "$0")/lib.sh"
ensure_release_build
img="$BENCH_TMP/raw-1g.bin"
[ -f "$img" ] || head -c $((1024 * 1024 * 1024)) /dev/urandom > "$img"
cat "$img" > /dev/null
ours=$(median_seconds "'$KLD_INSPECT' read '$img' > /dev/null")
ref=$(median_seconds "cat '$img' > /dev/null")
echo "raw read 1 GiB: kld-inspect ${ours}s, cat ${ref}s"
echo "throughput ratio (ours / cat): $(ratio "$ref" "$ours")  goal >= 0.9"
