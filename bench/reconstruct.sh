#!/usr/bin/env bash
# The reconstruction's exact structure walk of a 2 MiB baseline JPEG (the
# median of 5 walks in one process, the file already in memory) against
# `djpeg -outfile /dev/null` of it, in the same run (goal: at most 0.5 of its
# time), and the search over its worst scope (512-byte clusters, 4 MiB all
# free, a trailer in every cluster) as a share of its 8 s deadline (goal: at
# most 0.5; the budgets, not the clock, must end it).
. "$(dirname "$0")/lib.sh"
BENCH_BIN=$BUILD_DIR/bench/drivers/kld-reconstruct-bench
if [ ! -x "$BENCH_BIN" ]; then
  KLD_BUILD_DIR=$BUILD_DIR "$BENCH_ROOT/scripts/build" release kld-reconstruct-bench >/dev/null
fi
for t in convert cjpeg djpeg; do
  command -v "$t" >/dev/null || { echo "$t missing (run scripts/setup)" >&2; exit 1; }
done
photo="$BENCH_TMP/reconstruct-2048.ppm"
jpeg="$BENCH_TMP/reconstruct-2mib.jpg"
[ -f "$photo" ] || convert -seed 21 -size 2048x2048 plasma:fractal -depth 8 "$photo"
if [ ! -f "$jpeg" ]; then
  # The highest quality whose file stays within 2 MiB.
  for q in 98 96 94 92 90 85 80; do
    cjpeg -baseline -quality "$q" "$photo" > "$jpeg"
    [ "$(stat -c %s "$jpeg")" -le 2097152 ] && break
  done
fi
walked=$("$BENCH_BIN" validate "$jpeg") || { echo "reconstruct: the structure walk failed" >&2; exit 1; }
IFS=$'\t' read -r size ours <<< "$walked"
[ "$size" == "2048 2048" ] || { echo "reconstruct: $jpeg walked as [$size]" >&2; exit 1; }
djpeg -outfile /dev/null "$jpeg" || { echo "reconstruct: djpeg refused $jpeg" >&2; exit 1; }
ref=$(median_seconds "djpeg -outfile /dev/null '$jpeg'")
echo "reconstruct structure walk $(stat -c %s "$jpeg")-byte baseline JPEG: ours ${ours}s, djpeg ${ref}s, ratio ours/djpeg $(ratio "$ours" "$ref")  goal <= 0.5"

out=$("$BENCH_BIN" worst "$jpeg") || { echo "reconstruct: the worst-case search failed" >&2; exit 1; }
IFS=$'\t' read -r reason seconds counts <<< "$out"
[ "$reason" != "Cancelled or time budget reached" ] ||
  { echo "reconstruct: the worst case ran into the deadline ($counts)" >&2; exit 1; }
echo "reconstruct worst scope (512-byte clusters, 4 MiB free, a trailer per cluster): ${seconds}s, stopped by \"$reason\" ($counts), share of the 8 s deadline $(ratio "$seconds" 8)  goal <= 0.5"
