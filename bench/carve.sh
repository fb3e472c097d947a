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
img=$(carve_bench_image)
size=$(stat -c %s "$img")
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
