#!/usr/bin/env bash
# EXT review replies: the evidence reply of a report of 16,384 rows (the
# most the review admits) and the reply of a 64 KiB current preview range,
# written N times (default 100) by the reply encoders, against python3's
# json.dumps(reply, ensure_ascii=False, separators=(',',':')) of the same
# replies, loaded before its timing, in the same run. Python's dump must be
# our very bytes. Goal: at least 3 times python's bytes per second.
# Program side: kld-ext-reply-bench.
. "$(dirname "$0")/lib.sh"
N=${EXT_REPLY_BENCH_N:-100}
BENCH_BIN=$(bench_driver kld-ext-reply-bench)
dir="$BENCH_TMP/ext-reply"
mkdir -p "$dir"
rm -f "$dir/evidence.json" "$dir/range.json"

ours=$("$BENCH_BIN" "$dir" "$N")
py=$(python3 "$BENCH_ROOT/bench/reply_encode_reference.py" "$dir" "$N" evidence.json range.json)
read -r _ ours_bytes _ ours_secs <<<"$ours"
read -r _ py_bytes _ py_secs <<<"$py"
if [ -z "${ours_bytes:-}" ] || [ -z "${py_bytes:-}" ] || [ "$ours_bytes" -eq 0 ] || [ "$py_bytes" -eq 0 ]; then
  bench_fail "a side gave no result: $BENCH_BIN [$ours], python3 reply_encode_reference.py [$py]"
fi
if [ "$ours_bytes" -ne "$py_bytes" ]; then
  bench_fail "the two sides wrote different amounts: $ours_bytes vs $py_bytes"
fi
mbps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", (s > 0 ? b / s / 1e6 : 0)}'; }
ours_rate=$(mbps "$ours_bytes" "$ours_secs")
py_rate=$(mbps "$py_bytes" "$py_secs")
echo "replies: $(stat -c %s "$dir/evidence.json") + $(stat -c %s "$dir/range.json") bytes, python's dump identical"
echo "EXT reply encoders: $N times, ${ours_secs}s, $ours_rate MB/s"
echo "python3 json.dumps: $N times, ${py_secs}s, $py_rate MB/s"
echo "speed ratio (ours / python json.dumps): $(ratio "$ours_rate" "$py_rate")  goal >= 3"
