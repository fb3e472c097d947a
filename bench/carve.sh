#!/usr/bin/env bash
# Carving throughput: kld-inspect carve (the default signature set, the
# default sector-aligned search) over a 2 GiB image held in the page cache,
# against `cat IMG > /dev/null` (the machine's read limit) and foremost in
# its sector-aligned quick mode with the matching types, in the same run.
# The image is random data (used space) with a real JPEG or PNG at a
# sector-aligned offset in every 8 MiB (256 objects, about 8% of the bytes). Goals: at least 5 times foremost's throughput and
# at least half of cat's.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in foremost cjpeg convert python3; do
  command -v "$t" >/dev/null || { echo "$t missing (run scripts/setup)" >&2; exit 1; }
done
img="$BENCH_TMP/carve-2g-8m.img"
size=$((2 << 30))
if [ ! -f "$img" ] || [ "$(stat -c %s "$img")" -ne "$size" ]; then
  d=$(mktemp -d)
  convert -seed 1 -size 800x600 plasma:fractal -quality 85 "$d/a.jpg"
  convert -seed 2 -size 1600x1200 plasma:fractal ppm:- | cjpeg -quality 90 > "$d/b.jpg"
  convert -seed 3 -size 640x480 plasma:fractal "$d/c.png"
  python3 - "$img" "$size" "$d" <<'PY'
import os, random, sys
img, size, d = sys.argv[1], int(sys.argv[2]), sys.argv[3]
samples = [open(os.path.join(d, n), "rb").read() for n in ("a.jpg", "b.jpg", "c.png")]
r = random.Random(5)
with open(img, "wb") as f:
    written = 0
    i = 0
    while written < size:
        piece = bytearray(r.randbytes(8 << 20))
        s = samples[i % len(samples)]
        at = r.randrange(0, (len(piece) - len(s)) // 512) * 512
        piece[at:at + len(s)] = s
        piece = piece[: size - written]
        f.write(piece)
        written += len(piece)
        i += 1
PY
  rm -rf "$d"
fi
cat "$img" > /dev/null  # into the page cache
objects=$("$KLD_INSPECT" carve "$img" | grep -c '"offset"')
[ "$objects" -gt 0 ] || { echo "carve: nothing carved from the bench image" >&2; exit 1; }

out="$BENCH_TMP/carve-foremost"
cat_t=$(median_seconds "cat '$img' > /dev/null")
ours_t=$(median_seconds "'$KLD_INSPECT' carve '$img' > /dev/null")
fm_t=$(median_seconds "rm -rf '$out'; foremost -q -t jpg,png,gif,bmp,pdf,zip,rar,avi,wav,mov -i '$img' -o '$out'")
rm -rf "$out"
mib() { awk -v s="$size" -v t="$1" 'BEGIN {printf "%.0f", (t > 0 ? s / t / 1048576 : 0)}'; }
echo "carve 2 GiB ($objects objects carved, $(nproc) cores): ours ${ours_t}s ($(mib "$ours_t") MiB/s), foremost ${fm_t}s ($(mib "$fm_t") MiB/s), cat ${cat_t}s ($(mib "$cat_t") MiB/s)"
echo "carve: throughput ours/foremost $(ratio "$fm_t" "$ours_t") (goal >= 5), ours/cat $(ratio "$cat_t" "$ours_t") (goal >= 0.5)"
