#!/usr/bin/env bash
# Full logical read of a 1 GiB deflate-compressed E01 by kld-inspect against
# ewfexport of the same image, in the same run: both write every logical byte
# to standard output (sent to /dev/null); median of RUNS runs each. Prints the
# times, MiB/s and the ratio ours/ewfexport (goal: at most 0.8).
#   bench/ewf_read.sh            (KLD_BUILD_DIR, RUNS, EWF_BENCH_MIB to override)
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
inspect=$KLD_INSPECT
runs=${RUNS:-5}
BENCH_RUNS=$runs
mib=${EWF_BENCH_MIB:-1024}
work=${TMPDIR:-/tmp}/kld-bench-ewf
for t in ewfacquire ewfexport sha256sum python3; do
  command -v "$t" >/dev/null || bench_fail "missing tool: $t"
done
mkdir -p "$work"
img=$work/disk-$mib.E01

if [ ! -f "$img" ]; then
  echo "building a $mib MiB disk (random, zero and text MiBs) and its E01 ..." >&2
  python3 - "$work/disk.raw" "$mib" <<'PY'
import os, random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
words = [b"sector", b"inode", b"journal", b"extent", b"block", b"cluster", b"record",
         b"volume", b"bitmap", b"index", b"stream", b"header", b"entry", b"table"]
with open(path, "wb") as out:
    for i in range(mib):
        kind = i % 3
        if kind == 0:
            out.write(rnd.randbytes(1 << 20))
        elif kind == 1:
            out.write(bytes(1 << 20))
        else:
            lines, size = [], 0
            n = i * 100000
            while size < (1 << 20):
                line = b"%010d %s %s %08x\n" % (n, rnd.choice(words), rnd.choice(words),
                                                 rnd.getrandbits(32))
                lines.append(line)
                size += len(line)
                n += 1
            out.write(b"".join(lines)[: 1 << 20])
PY
  ewfacquire -u -q -t "$work/disk-$mib" -f encase6 -c deflate:fast -b 64 -d sha1 \
    "$work/disk.raw" > /dev/null
  rm -f "$work/disk.raw"
fi

# Same bytes from both readers, once.
ewfexport -u -q -f raw -t "$work/export" "$img" > /dev/null 2>&1 || bench_fail "ewfexport of $img"
want=$(sha256sum < "$work/export.raw" | cut -d' ' -f1)
size=$(stat -c %s "$work/export.raw")
rm -f "$work/export.raw" "$work/export.raw.info"
got=$("$inspect" read "$img" | sha256sum | cut -d' ' -f1) || bench_fail "kld-inspect read $img"
bench_agree "SHA-256 of the logical bytes" "$got" "$want"

cat "$img" > /dev/null  # warm the page cache
read -r o t <<< "$(median_seconds_alternating "'$inspect' read '$img'" "ewfexport -u -q -f raw -t - '$img'")"
c=$(median_seconds "cat '$img'")
awk -v o="$o" -v t="$t" -v c="$c" -v size="$size" -v stored="$(stat -c %s "$img")" -v runs="$runs" 'BEGIN {
  mib = size / 1048576
  printf "E01: %.0f MiB logical, %.0f MiB stored, median of %d runs\n", mib, stored / 1048576, runs
  printf "  kld-inspect read   %7.3f s  %8.1f MiB/s\n", o, mib / o
  printf "  ewfexport -f raw   %7.3f s  %8.1f MiB/s\n", t, mib / t
  printf "  cat (stored file)  %7.3f s\n", c
  printf "ratio kld-inspect/ewfexport: %.3f (goal <= 0.8)\n", o / t
}'
