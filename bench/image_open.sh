#!/usr/bin/env bash
# (a) ROUNDS rounds (default 20) of registering a 2 GiB dynamic VHD whose
#     every block is allocated and opening the registered SourceSpec again,
#     one kld-image-open-bench process per round, against as many python3
#     processes reading and hashing the same footer, dynamic header, BAT and
#     sector bitmaps into the descriptor's mapping digest: both sides start
#     one process per round. The two digests are compared first.
# (b) ROUNDS rounds of open_split_raw_source of a 999 x 1 MiB Split RAW set
#     (kld-image-open-bench split: one process, one registration, then the
#     rounds) against one python3 process reading the same three 64 KiB
#     samples of every segment and hashing them into each segment's sampled
#     SHA-256, ROUNDS times. The per-segment digests are compared first.
# Both in the same run, page cache warm. Prints the medians and the ratios
# reference / ours (goal: at least 1.0 each).
#
#   KLD_BUILD_DIR=build/release bench/image_open.sh [ROUNDS]
# Program side: kld-image-open-bench.
. "$(dirname "$0")/lib.sh"
rounds=${1:-$(bench_size 20 2)}
# The VHD's size and the Split RAW set's segments (64M and 20 on small inputs).
vhd_size=$(bench_size 2G 64M)
segments=$(bench_size 999 20)
driver=$(bench_driver kld-image-open-bench)
# On the build tree's file system: a block device, so the disks resolve.
work=$(mktemp -d "$BUILD_DIR/bench-image-open-XXXXXX")
trap 'rm -rf "$work"' EXIT

# qemu-img makes the container; python3 allocates every block (bitmaps all
# set, data left as holes, so the file takes a few MiB of disk).
vhd=$work/full.vhd
qemu-img create -q -f vpc -o subformat=dynamic,force_size=on "$vhd" "$vhd_size"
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
ours_digest=$("$driver" vhd "$vhd" 1) || bench_fail "$driver vhd $vhd 1"
ref_digest=$(python3 "$oracle" descriptor "$vhd") || bench_fail "python3 $oracle descriptor $vhd"
bench_agree "VHD mapping digest" "$ours_digest" "$ref_digest"
ours_a=$(median_seconds "bench_repeat $rounds \"'$driver' vhd '$vhd' 1\"")
ref_a=$(median_seconds "bench_repeat $rounds \"python3 '$oracle' descriptor '$vhd'\"")
echo "(a) registration + reopen of a $vhd_size dynamic VHD, every block allocated, $rounds rounds of one process each:" \
  "kld-image-open-bench ${ours_a}s, python3 footer/BAT/bitmaps ${ref_a}s (runs: $BENCH_RUNS)"
echo "ratio (python3 / ours): $(ratio "$ref_a" "$ours_a")  goal >= 1.0"
rm -f "$vhd"

mkdir "$work/set"
head -c $((segments * 1048576)) /dev/urandom > "$work/whole.raw"
(cd "$work/set" && split -b 1M -d -a 3 --numeric-suffixes=1 "$work/whole.raw" r.img.)
rm -f "$work/whole.raw"
# Each segment's sampled SHA-256: its length, then for the start, middle and
# end 64 KiB sample its offset, its length and its bytes.
cat > "$work/samples.py" <<'PY'
import hashlib, os, struct, sys
first, count, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
paths = [first[:-3] + "%03d" % (i + 1) for i in range(count)]
for _ in range(rounds):
    out = []
    for p in paths:
        with open(p, "rb") as f:
            n = os.fstat(f.fileno()).st_size
            s = min(n, 65536)
            d = n - s
            offsets = [0] + ([1] if d == 1 else [d // 2, d] if d > 1 else [])
            h = hashlib.sha256(struct.pack("<Q", n))
            for at in offsets:
                f.seek(at)
                h.update(struct.pack("<QQ", at, s) + f.read(s))
            out.append(h.hexdigest())
print(sum(os.path.getsize(p) for p in paths))
print("\n".join(out))
PY
ours_split=$("$driver" split "$work/set/r.img.001" "$segments" 1) || bench_fail "$driver split"
ref_split=$(python3 "$work/samples.py" "$work/set/r.img.001" "$segments" 1) || bench_fail "python3 samples.py"
[ "$(head -1 <<< "$ours_split")" = $((segments * 1048576)) ] || bench_fail "split set length [$(head -1 <<< "$ours_split")]"
bench_agree "length and SHA-256 of the $segments segments' sampled digests" \
  "$(sha256sum <<< "$ours_split" | cut -d' ' -f1) $(wc -l <<< "$ours_split")" \
  "$(sha256sum <<< "$ref_split" | cut -d' ' -f1) $(wc -l <<< "$ref_split")"
ours_b=$(median_seconds "'$driver' split '$work/set/r.img.001' $segments $rounds")
ref_b=$(median_seconds "python3 '$work/samples.py' '$work/set/r.img.001' $segments $rounds")
echo "(b) open_split_raw_source of $segments x 1 MiB, $rounds rounds (+1 registration) in one process:" \
  "kld-image-open-bench ${ours_b}s, python3 reading the same samples ${ref_b}s (runs: $BENCH_RUNS)"
echo "ratio (python3 / ours): $(ratio "$ref_b" "$ours_b")  goal >= 1.0"
