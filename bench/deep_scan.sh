#!/usr/bin/env bash
# Deep-scan throughput: the deep phase (mode deep, the default signature set,
# the balanced profile's windows) over bench/carve.sh's 2 GiB image held in
# the page cache, read through the lane-aware reader as a scan reads a
# volume, against foremost with the matching types and `cat IMG > /dev/null`
# in the same run. Goals: at least 5 times foremost's throughput, at least
# half of cat's, and the control's bytes_read at most 1.1 times the image.
. "$(dirname "$0")/lib.sh"
DEEP_BENCH=${DEEP_BENCH:-$BUILD_DIR/bench/drivers/kld-deep-bench}
[ -x "$DEEP_BENCH" ] || "$BENCH_ROOT/scripts/build" release kld-deep-bench >/dev/null
for t in foremost cjpeg convert python3; do
  command -v "$t" >/dev/null || { echo "$t missing (run scripts/setup)" >&2; exit 1; }
done
img=$(carve_bench_image)
size=$(stat -c %s "$img")
cat "$img" > /dev/null  # into the page cache
summary=$("$DEEP_BENCH" "$img" deep)
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$summary" "$1"; }
rows=$(field rows)
bytes_read=$(field bytes_read)
[ "$rows" -gt 0 ] || { echo "deep scan: nothing carved from the bench image" >&2; exit 1; }
[ "$(field limited)" = "False" ] || { echo "deep scan: a ceiling ended the run" >&2; exit 1; }

out="$BENCH_TMP/deep-foremost"
cat_t=$(median_seconds "cat '$img' > /dev/null")
ours_t=$(median_seconds "'$DEEP_BENCH' '$img' deep > /dev/null")
fm_t=$(median_seconds "rm -rf '$out'; foremost -q -t jpg,png,gif,bmp,pdf,zip,rar,avi,wav,mov -i '$img' -o '$out'")
rm -rf "$out"
mib() { awk -v s="$size" -v t="$1" 'BEGIN {printf "%.0f", (t > 0 ? s / t / 1048576 : 0)}'; }
echo "deep scan 2 GiB ($rows rows, $(nproc) cores): ours ${ours_t}s ($(mib "$ours_t") MiB/s), foremost ${fm_t}s ($(mib "$fm_t") MiB/s), cat ${cat_t}s ($(mib "$cat_t") MiB/s)"
echo "deep scan: throughput ours/foremost $(ratio "$fm_t" "$ours_t") (goal >= 5), ours/cat $(ratio "$cat_t" "$ours_t") (goal >= 0.5), bytes_read/size $(ratio "$bytes_read" "$size") (goal <= 1.1)"
