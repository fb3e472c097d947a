#!/usr/bin/env bash
# Run control on the read path: a 1 GiB page-cached RAW file read in 1 MiB
# pieces, each with the continue check, a thread registration for blocked-read
# cancellation and the read counters, against cat of the same file in the
# same run. Prints our throughput as a fraction of cat's (goal: at least 0.98).
# Program side: kld-run-control-bench.
. "$(dirname "$0")/lib.sh"
BENCH_BIN=$(bench_driver kld-run-control-bench)
mib=$(bench_size 1024 16)
img="$BENCH_TMP/raw-${mib}m.bin"
[ -f "$img" ] || head -c $((mib << 20)) /dev/urandom > "$img"
cat "$img" > /dev/null
# The driver checks that it read every byte; a failed run is no measurement.
# Its line tells what the run control costs per read, apart from the reads.
read_bytes=$("$BENCH_BIN" "$img" | awk '{print $1}') || bench_fail "the run-control reader failed"
bench_agree "bytes read (run-control reader, cat | wc -c)" "$read_bytes" "$(cat "$img" | wc -c)"
ours=$(median_seconds "'$BENCH_BIN' '$img'")
ref=$(median_seconds "cat '$img' > /dev/null")
# The same read size without the run control.
dd1=$(median_seconds "dd if='$img' of=/dev/null bs=1M")
echo "$mib MiB in 1 MiB reads with continue check, registration and counters: ${ours}s, cat ${ref}s, dd bs=1M ${dd1}s"
echo "throughput ratio (ours / cat): $(ratio "$ref" "$ours")  goal >= 0.98"
echo "throughput ratio (ours / dd bs=1M): $(ratio "$dd1" "$ours")"
