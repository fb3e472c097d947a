#!/usr/bin/env bash
# Session-cache records: writes N recovery candidates (default 1,000,000) as one
# document through the cache writer, reads it back through the bounded,
# hashing cache reader, and times the read against python3's json.load of the
# same file in the same run (goal: at least 5 times the bytes per second).
# Also prints the peak memory per candidate held after reading.
# Program side: kld-records-json-bench.
. "$(dirname "$0")/lib.sh"
N=${RECORDS_BENCH_N:-1000000}
PY_RUNS=${RECORDS_BENCH_PY_RUNS:-3}
BENCH_BIN=$(bench_driver kld-records-json-bench)
doc="$BENCH_TMP/records-$N.json"

# Writing: the driver times its own write loop (candidates are built first).
write_line=$("$BENCH_BIN" write "$doc" "$N")
bytes=$(stat -c %s "$doc")
echo "$write_line"
ours_write=$(median_seconds "'$BENCH_BIN' write '$doc.tmp' '$N'")
rm -f "$doc.tmp"

cat "$doc" > /dev/null
# Both readers agree before anything is timed: the digest of every byte
# (sha256sum's) and the number of entries (python3's json.load).
read_line=$("$BENCH_BIN" read "$doc") || bench_fail "the reader refused $doc"
echo "$read_line"
ours_sha=$(sed -n 's/.* sha256 \([0-9a-f]*\).*/\1/p' <<< "$read_line")
bench_agree "SHA-256 of the document (reader, sha256sum)" "$ours_sha" "$(sha256sum < "$doc" | cut -d' ' -f1)"
ours_n=$(awk '{print $2}' <<< "$read_line")
py_n=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1], "rb"))["entries"]))' "$doc") ||
  bench_fail "python3 json.load of $doc"
bench_agree "candidates (reader, python3 json.load)" "$ours_n" "$py_n"
ours=$(median_seconds "'$BENCH_BIN' read '$doc'")
sha=$(median_seconds "sha256sum '$doc'")
py=$(json_load_seconds "$doc" "$PY_RUNS")

mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", (s > 0 ? b / s / 1e6 : 0)}'; }
echo "document: $N candidates, $bytes bytes ($((bytes / N)) bytes per candidate)"
echo "write (process, includes building the candidates): ${ours_write}s"
echo "read through the cache reader (SHA-256 of every byte): ${ours}s, $(mbps "$ours") MB/s"
echo "python3 json.load: ${py}s, $(mbps "$py") MB/s"
echo "sha256sum: ${sha}s, $(mbps "$sha") MB/s"
echo "read speed ratio (ours / python json.load): $(ratio "$py" "$ours")  goal >= 5"

# Peak memory: holding every candidate read, less the same pass dropping them.
peak_keep=$(/usr/bin/time -f %M "$BENCH_BIN" read "$doc" keep 2>&1 >/dev/null | tail -1)
peak_drop=$(/usr/bin/time -f %M "$BENCH_BIN" read "$doc" 2>&1 >/dev/null | tail -1)
awk -v k="$peak_keep" -v d="$peak_drop" -v n="$N" -v b="$bytes" 'BEGIN {
  per = (k - d) * 1024 / n
  printf "peak memory: %d KiB holding all, %d KiB streaming; %.0f bytes per candidate held (%.2f x its %d written bytes)\n", k, d, per, per / (b / n), b / n
}'
