#!/usr/bin/env bash
# Candidate queries over N synthetic rows (default 2,000,000): p50 and p99 of
# a page sorted by name at start 1,000,000 (beside the same page cut from a
# full std::sort), an ASCII search and a non-ASCII search. Every p99 should
# stay well under 500 ms (the queries run under the application lock), the
# page at least 3 times faster than its full-sort variant, and the ASCII
# search within 3 times of `grep -ciF` over a text dump of the same five-part
# search texts, timed here in the same run.
# Program side: kld-store-bench.
. "$(dirname "$0")/lib.sh"
N=${QUERY_BENCH_N:-2000000}
RUNS=${QUERY_BENCH_RUNS:-25}
BENCH_BIN=$(bench_driver kld-store-bench)
dump="$BENCH_TMP/query-texts-$N.txt"
out=$("$BENCH_BIN" "$dump" "$N" "$RUNS")
echo "$out"
ours=$(awk '/^search "holiday"/ {print $4}' <<< "$out")
matches=$(awk '/^search "holiday"/ {gsub(/\(/, "", $9); print $9}' <<< "$out")
[ -n "$ours" ] || bench_fail "the driver printed no ASCII search time"
[ -s "$dump" ] || bench_fail "the driver wrote no text dump"

# Into a file: grep stops at the first match when its output is /dev/null.
grep_s=$(median_seconds "LC_ALL=C.UTF-8 grep -ciF holiday '$dump' > '$dump.count'")
grep_count=$(cat "$dump.count")
bench_agree "rows matching \"holiday\" (ours, grep -ciF)" "$matches" "$grep_count"
grep_ms=$(awk -v s="$grep_s" 'BEGIN {printf "%.1f", s * 1000}')
echo "grep -ciF holiday over the text dump: ${grep_ms} ms ($grep_count lines; ours $matches rows)"
echo "ASCII search ratio (ours p50 / grep): $(ratio "$ours" "$grep_ms")  goal <= 3"
rm -f "$dump" "$dump.count"
