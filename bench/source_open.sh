#!/usr/bin/env bash
# ROUNDS rounds (default 50) of picking a 1 GiB RAW image, finding its disks,
# verifying the SourceSpec, opening it and taking its fingerprint (kld-source-bench)
# against the same number of `head -c 1048576 | sha256sum` plus
# `tail -c 1048576 | sha256sum` of the file, in the same run, page cache warm.
# The digests of both are compared first. Prints the medians and the ratio
# reference / ours (goal: at least 1.0).
#
#   KLD_BUILD_DIR=build/release bench/source_open.sh [ROUNDS]
# Program side: kld-source-bench.
. "$(dirname "$0")/lib.sh"
rounds=${1:-$(bench_size 50 3)}
driver=$(bench_driver kld-source-bench)
# On the build tree's file system: a block device, so the disks resolve.
work=$(mktemp -d "$BUILD_DIR/bench-source-XXXXXX")
trap 'rm -rf "$work"' EXIT
img=$work/disk.img
truncate -s 1G "$img"
dd if=/dev/urandom of="$img" bs=1M count=2 conv=notrunc status=none
dd if=/dev/urandom of="$img" bs=1M count=2 seek=1022 conv=notrunc status=none

ours_digest=$("$driver" "$img" 1)
ref_digest="$(head -c 1048576 "$img" | sha256sum | cut -d' ' -f1) $(tail -c 1048576 "$img" | sha256sum | cut -d' ' -f1)"
[ -n "$ours_digest" ] && [ "$ours_digest" = "$ref_digest" ] ||
  bench_fail "digests differ: ours [$ours_digest], head/tail [$ref_digest]"

ours=$(median_seconds "'$driver' '$img' $rounds")
ref=$(median_seconds "bench_repeat $rounds \"head -c 1048576 '$img' | sha256sum && tail -c 1048576 '$img' | sha256sum\"")
echo "pick + disks + verify + open + fingerprint of a 1 GiB RAW image, $rounds rounds:" \
  "kld-source-bench ${ours}s, head/tail | sha256sum ${ref}s (runs: $BENCH_RUNS)"
echo "ratio (head/tail / ours): $(ratio "$ref" "$ours")  goal >= 1.0"
