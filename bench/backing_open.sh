#!/usr/bin/env bash
# 200 rounds of: open a qemu-img VHD six folders deep as an image backing
# (every folder held from /, the parent's volume and disks, the file leased
# under it), recheck it once, take its sampled SHA-256. kld-backing-bench
# against bench/backing_open_reference.py, in the same run, on the same
# file, page cache warm. This measures against a floor, not a peer: no
# public tool holds and rechecks a backing chain, so the reference is this
# project's own rewrite of the same system calls in Python (the folders
# opened from /, the file's stat and the samples read and hashed), with
# nothing of the engine's bookkeeping. Both digests are checked against each
# other first. Prints the median of several runs and the ratio Python / ours
# (goal: at least 1.0).
#
#   KLD_BUILD_DIR=build/release bench/backing_open.sh [ROUNDS]
# Program side: kld-backing-bench.
. "$(dirname "$0")/lib.sh"
rounds=${1:-$(bench_size 200 5)}
driver=$(bench_driver kld-backing-bench)
command -v qemu-img >/dev/null || bench_fail "qemu-img missing (run scripts/setup)"
# On the build tree's file system: a block device, so the disks resolve.
work=$(mktemp -d "$BUILD_DIR/bench-backing-XXXXXX")
trap 'rm -rf "$work"' EXIT
deep=$work/a/b/c/d/e/f
mkdir -p "$deep"
python3 -c "import random,sys; sys.stdout.buffer.write(random.Random(7).randbytes(64*1048576))" > "$work/disk.raw"
qemu-img convert -q -f raw -O vpc -o subformat=dynamic "$work/disk.raw" "$deep/disk.vhd"
reference="$BENCH_ROOT/bench/backing_open_reference.py"

ours_digest=$("$driver" "$deep/disk.vhd" .vhd 1) || bench_fail "$driver $deep/disk.vhd .vhd 1"
ref_digest=$(python3 "$reference" "$deep/disk.vhd" 1) || bench_fail "python3 $reference"
bench_agree "sampled SHA-256" "$ours_digest" "$ref_digest"

ours=$(median_seconds "'$driver' '$deep/disk.vhd' .vhd $rounds")
ref=$(median_seconds "python3 '$reference' '$deep/disk.vhd' $rounds")
echo "backing open + recheck + sampled digest, $rounds rounds of a VHD six folders deep:" \
  "kld-backing-bench ${ours}s, python3 ${ref}s (runs: $BENCH_RUNS)"
echo "ratio (python3 / ours): $(ratio "$ref" "$ours")  goal >= 1.0"
