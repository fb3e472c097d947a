#!/usr/bin/env bash
# Deep-scan throughput: `kld-inspect scan --mode deep` (the default signature
# set, the balanced profile's windows) over bench/carve.sh's 2 GiB image held
# in the page cache, against foremost with the matching types and
# `cat IMG > /dev/null` in the same run. Goals: at least 5 times foremost's
# throughput, at least half of cat's, and the run control's bytes_read (the
# summary line's) at most 1.1 times the image.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in foremost cjpeg convert python3; do
  command -v "$t" >/dev/null || { echo "$t missing (run scripts/setup)" >&2; exit 1; }
done
img=$(carve_bench_image)
size=$(stat -c %s "$img")
# Dropped from the page cache and read back in, so its pages are as a fresh
# read leaves them: pages left behind by memory pressure copy out up to a
# quarter slower, and every figure here would depend on what ran before.
dd if="$img" iflag=nocache count=0 status=none
cat "$img" > /dev/null
summary=$("$KLD_INSPECT" scan "$img" --mode deep | tail -n 1)
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])["summary"][sys.argv[2]])' "$summary" "$1"; }
rows=$(field candidates)
bytes_read=$(field bytes_read)
[ "$rows" -gt 0 ] || { echo "deep scan: nothing carved from the bench image" >&2; exit 1; }
[ "$(field state)" = "completed" ] || { echo "deep scan: the scan did not complete: $summary" >&2; exit 1; }

out="$BENCH_TMP/deep-foremost"
cat_t=$(median_seconds "cat '$img' > /dev/null")
ours_t=$(median_seconds "'$KLD_INSPECT' scan '$img' --mode deep > /dev/null")
fm_t=$(median_seconds "rm -rf '$out'; foremost -q -t jpg,png,gif,bmp,pdf,zip,rar,avi,wav,mov -i '$img' -o '$out'")
rm -rf "$out"
mib() { awk -v s="$size" -v t="$1" 'BEGIN {printf "%.0f", (t > 0 ? s / t / 1048576 : 0)}'; }
echo "deep scan 2 GiB ($rows rows, $(nproc) cores): ours ${ours_t}s ($(mib "$ours_t") MiB/s), foremost ${fm_t}s ($(mib "$fm_t") MiB/s), cat ${cat_t}s ($(mib "$cat_t") MiB/s)"
echo "deep scan: throughput ours/foremost $(ratio "$fm_t" "$ours_t") (goal >= 5), ours/cat $(ratio "$cat_t" "$ours_t") (goal >= 0.5), bytes_read/size $(ratio "$bytes_read" "$size") (goal <= 1.1)"
