#!/usr/bin/env bash
# Session cache files: a save of N synthetic deleted NTFS rows through the
# session cache writer, then its load (one validating, hashing pass) timed
# against sha256sum of the same file in the same run; and the peak resident
# memory (VmHWM) of loading N entries against loading N/10.
#
# N defaults to 1,000,000: the writer names every member of an entry and
# writes absent values as null, so even an entry with a one-letter name and
# path and no health reason takes about 1,540 bytes; 2,000,000 of them would
# pass the 2 GiB bound of the file (1,073 bytes an entry).
# Program side: kld-session-cache-bench.
. "$(dirname "$0")/lib.sh"
N=${SESSION_CACHE_BENCH_N:-1000000}
SMALL=$((N / 10))
BENCH_BIN=$(bench_driver kld-session-cache-bench)
dir="$BENCH_TMP/session-cache"
rm -rf "$dir"
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT

field() { python3 -c 'import json,sys; print(json.loads(sys.stdin.read())[sys.argv[1]])' "$1"; }

write_line=$("$BENCH_BIN" write "$dir" big.kldscan "$N")
"$BENCH_BIN" write "$dir" small.kldscan "$SMALL" > /dev/null
bytes=$(printf '%s' "$write_line" | field bytes)
write_s=$(printf '%s' "$write_line" | field seconds)
# The load gives back every entry the save wrote, from a file of the size
# the save said.
load_line=$("$BENCH_BIN" load "$dir/big.kldscan") || bench_fail "the load refused big.kldscan"
bench_agree "entries (loaded, written)" "$(printf '%s' "$load_line" | field entries)" "$N"
bench_agree "bytes (saved, on disk)" "$bytes" "$(stat -c %s "$dir/big.kldscan")"
read -r ours sha < <(median_seconds_alternating "'$BENCH_BIN' load '$dir/big.kldscan'" \
  "sha256sum '$dir/big.kldscan'")
big_rss=$("$BENCH_BIN" load "$dir/big.kldscan" | field vmhwm_kib)
small_rss=$("$BENCH_BIN" load "$dir/small.kldscan" | field vmhwm_kib)

mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", (s > 0 ? b / s / 1e6 : 0)}'; }
echo "session cache: $N entries, $bytes bytes ($((bytes / N)) bytes per entry)"
echo "save (writer, after building the rows): ${write_s}s, $(mbps "$write_s") MB/s"
echo "load (open, one validating pass): ${ours}s, $(mbps "$ours") MB/s"
echo "sha256sum: ${sha}s, $(mbps "$sha") MB/s"
echo "load throughput ratio (ours / sha256sum, goal >= 0.5): $(ratio "$sha" "$ours")"
echo "peak RSS loading $N: ${big_rss} KiB; loading $SMALL: ${small_rss} KiB"
echo "peak RSS ratio ($N / $SMALL, goal <= 1.10): $(ratio "$big_rss" "$small_rss")"
