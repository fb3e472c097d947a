#!/usr/bin/env bash
# (a) ROUNDS rounds (default 20) of registering a 2 GiB dynamic VHD whose
#     every block is allocated and opening the registered SourceSpec again
#     (kld-image-open-bench vhd) against as many runs of python3 reading and
#     hashing the same footer, dynamic header, BAT and sector bitmaps into the
#     descriptor's mapping digest; the two digests are compared first.
# (b) ROUNDS rounds of open_split_raw_source of a 999 x 1 MiB Split RAW set
#     (kld-image-open-bench split) against as many `cat r.img.* > /dev/null`.
# Both in the same run, page cache warm. Prints the medians and the ratios
# reference / ours (goal: at least 1.0 each).
#
#   KLD_BUILD_DIR=build/release bench/image_open.sh [ROUNDS]
. "$(dirname "$0")/lib.sh"
rounds=${1:-20}
driver=$BUILD_DIR/bench/drivers/kld-image-open-bench
[ -x "$driver" ] || "$BENCH_ROOT/scripts/build" release kld-image-open-bench >/dev/null
# On the build tree's file system: a block device, so the disks resolve.
work=$(mktemp -d "$BUILD_DIR/bench-image-open-XXXXXX")
trap 'rm -rf "$work"' EXIT

# qemu-img makes the container; python3 allocates every block (bitmaps all
# set, data left as holes, so the file takes a few MiB of disk).
vhd=$work/full.vhd
qemu-img create -q -f vpc -o subformat=dynamic,force_size=on "$vhd" 2G
python3 - "$vhd" <<'PY'
import struct, sys
path = sys.argv[1]
with open(path, "r+b") as f:
    data = f.read()
    footer = data[-512:]
    off = struct.unpack_from(">Q", footer, 16)[0]
    header = data[off:off + 1024]
    table = struct.unpack_from(">Q", header, 16)[0]
    n = struct.unpack_from(">I", header, 28)[0]
    block = struct.unpack_from(">I", header, 32)[0]
    start = (table + n * 4 + 511) // 512 * 512
    step = 512 + block
    f.seek(table)
    f.write(b"".join(struct.pack(">I", (start + i * step) // 512) for i in range(n)))
    for i in range(n):
        f.seek(start + i * step)
        f.write(b"\xff" * 512)
    f.seek(start + n * step)
    f.write(footer)
    f.truncate(start + n * step + 512)
PY
oracle=$BENCH_ROOT/tests/tools/vhd_mapping_oracle.py
ours_digest=$("$driver" vhd "$vhd" 1)
ref_digest=$(python3 "$oracle" descriptor "$vhd")
[ -n "$ours_digest" ] && [ "$ours_digest" = "$ref_digest" ] ||
  { echo "VHD digests differ: ours [$ours_digest], python3 [$ref_digest]" >&2; exit 1; }
ours_a=$(median_seconds "'$driver' vhd '$vhd' $rounds")
ref_a=$(median_seconds "i=0; while [ \$i -lt $rounds ]; do python3 '$oracle' descriptor '$vhd' >/dev/null; i=\$((i + 1)); done")
echo "(a) registration + reopen of a 2 GiB dynamic VHD, every block allocated, $rounds rounds:" \
  "kld-image-open-bench ${ours_a}s, python3 footer/BAT/bitmaps ${ref_a}s (runs: $BENCH_RUNS)"
echo "ratio (python3 / ours): $(ratio "$ref_a" "$ours_a")  goal >= 1.0"
rm -f "$vhd"

mkdir "$work/set"
head -c $((999 * 1048576)) /dev/urandom > "$work/whole.raw"
(cd "$work/set" && split -b 1M -d -a 3 --numeric-suffixes=1 "$work/whole.raw" r.img.)
rm -f "$work/whole.raw"
len=$("$driver" split "$work/set/r.img.001" 999 1)
[ "$len" = $((999 * 1048576)) ] || { echo "split set length [$len]" >&2; exit 1; }
ours_b=$(median_seconds "'$driver' split '$work/set/r.img.001' 999 $rounds")
ref_b=$(median_seconds "i=0; while [ \$i -lt $rounds ]; do cat '$work/set'/r.img.* > /dev/null; i=\$((i + 1)); done")
echo "(b) open_split_raw_source of 999 x 1 MiB, $rounds rounds (+1 registration):" \
  "kld-image-open-bench ${ours_b}s, cat ${ref_b}s (runs: $BENCH_RUNS)"
echo "ratio (cat / ours): $(ratio "$ref_b" "$ours_b")  goal >= 1.0"
