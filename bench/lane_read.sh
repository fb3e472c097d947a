#!/usr/bin/env bash
# The lane-aware reader: a background read of a 2 GiB page-cached file through
# it (read counting on, an unreadable-range set, 16 MiB requests) against cat
# of the same file in the same run (goal: at least 0.9); then, with 8
# background readers on that file, the time from run_preview_lane to the
# start of its operation, whose 99th percentile is held against one 1 MiB
# pread of the file timed in the same run (goal: at most 4 times).
# Program side: kld-lane-bench.
. "$(dirname "$0")/lib.sh"
BENCH_BIN=$(bench_driver kld-lane-bench)
mib=$(bench_size 2048 32)
img="$BENCH_TMP/raw-${mib}m.bin"
[ -f "$img" ] || head -c $((mib << 20)) /dev/urandom > "$img"
cat "$img" > /dev/null
# The driver fails when a read fails; a failed run is no measurement.
# Every byte of the file comes through (the count; cat's is the size).
read_bytes=$("$BENCH_BIN" read "$img" | awk '{print $1}') || bench_fail "the lane reader failed"
bench_agree "bytes read (lane reader, cat | wc -c)" "$read_bytes" "$(cat "$img" | wc -c)"
ours=$(median_seconds "'$BENCH_BIN' read '$img'")
ref=$(median_seconds "cat '$img' > /dev/null")
# The same request size without the reader: how much of the gap to cat is
# the kernel filling 16 MiB buffers instead of cat's small one.
dd16=$(median_seconds "dd if='$img' of=/dev/null bs=16M")
echo "$mib MiB background read through the lane-aware reader: ${ours}s, cat ${ref}s, dd bs=16M ${dd16}s"
echo "throughput ratio (ours / cat): $(ratio "$ref" "$ours")  goal >= 0.9"
echo "throughput ratio (ours / dd bs=16M): $(ratio "$dd16" "$ours")"
"$BENCH_BIN" latency "$img" 8 400
