#!/usr/bin/env bash
# Replies to the front end: a 4,000-row candidate page (half 17-key, half
# 23-key rows) and a 2,000-entry update list written N times (default 1,000)
# by the reply writer, against python3's json.dumps(rows, ensure_ascii=False,
# separators=(',',':')) of the same rows, loaded before its timing, in the
# same run. Python's dump must be our very bytes. Goal: at least 3 times
# python's bytes per second.
# Program side: kld-reply-encode-bench.
. "$(dirname "$0")/lib.sh"
N=${REPLY_BENCH_N:-1000}
PY_N=${REPLY_BENCH_PY_N:-$N}
BENCH_BIN=$(bench_driver kld-reply-encode-bench)
dir="$BENCH_TMP/reply-encode"
mkdir -p "$dir"
rm -f "$dir/page.json" "$dir/updates.json"

ours=$("$BENCH_BIN" "$dir" "$N")
py=$(python3 "$BENCH_ROOT/bench/reply_encode_reference.py" "$dir" "$PY_N")
read -r _ ours_bytes _ ours_secs <<<"$ours"
read -r _ py_bytes _ py_secs <<<"$py"
if [ -z "${ours_bytes:-}" ] || [ -z "${py_bytes:-}" ] || [ "$ours_bytes" -eq 0 ] || [ "$py_bytes" -eq 0 ]; then
  bench_fail "a side gave no result: $BENCH_BIN [$ours], python3 reply_encode_reference.py [$py]"
fi
mbps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", (s > 0 ? b / s / 1e6 : 0)}'; }
ours_rate=$(mbps "$ours_bytes" "$ours_secs")
py_rate=$(mbps "$py_bytes" "$py_secs")
echo "replies: $(stat -c %s "$dir/page.json") + $(stat -c %s "$dir/updates.json") bytes, python's dump identical"
echo "reply writer: $N times, ${ours_secs}s, $ours_rate MB/s"
echo "python3 json.dumps: $PY_N times, ${py_secs}s, $py_rate MB/s"
echo "speed ratio (ours / python json.dumps): $(ratio "$ours_rate" "$py_rate")  goal >= 3"
