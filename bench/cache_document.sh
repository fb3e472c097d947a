#!/usr/bin/env bash
# Whole session-cache documents: the scan state and a SourceSpec
# whose E01 descriptor is validated on reading, then N cached entries (default
# 500,000; a third with photo metadata, half with change-journal name
# evidence). Reads the file back through the bounded, hashing cache reader and
# times it against sha256sum and python3's json.load of the same file in the
# same run.
# Program side: kld-cache-document-bench.
. "$(dirname "$0")/lib.sh"
N=${CACHE_DOCUMENT_BENCH_N:-500000}
PY_RUNS=${CACHE_DOCUMENT_BENCH_PY_RUNS:-3}
BENCH_BIN=$(bench_driver kld-cache-document-bench)
doc="$BENCH_TMP/cache-document-$N.json"

"$BENCH_BIN" write "$doc" "$N"
bytes=$(stat -c %s "$doc")
# Both readers agree before anything is timed: the digest of every byte
# (sha256sum's) and the number of entries (python3's json.load).
read_line=$("$BENCH_BIN" read "$doc") || bench_fail "the reader refused $doc"
echo "$read_line"
ours_sha=$(sed -n 's/.* sha256 \([0-9a-f]*\).*/\1/p' <<< "$read_line")
bench_agree "SHA-256 of the document (reader, sha256sum)" "$ours_sha" "$(sha256sum < "$doc" | cut -d' ' -f1)"
ours_n=$(awk '{print $2}' <<< "$read_line")
py_n=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1], "rb"))["entries"]))' "$doc") ||
  bench_fail "python3 json.load of $doc"
bench_agree "entries (reader, python3 json.load)" "$ours_n" "$py_n"
ours_write=$(median_seconds "'$BENCH_BIN' write '$doc.tmp' '$N'")
rm -f "$doc.tmp"
ours=$(median_seconds "'$BENCH_BIN' read '$doc'")
sha=$(median_seconds "sha256sum '$doc'")
py=$(json_load_seconds "$doc" "$PY_RUNS")

mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", (s > 0 ? b / s / 1e6 : 0)}'; }
echo "document: $N entries, $bytes bytes ($((bytes / N)) bytes per entry)"
echo "write (process, includes building the entries): ${ours_write}s"
echo "read through the cache reader: ${ours}s, $(mbps "$ours") MB/s"
echo "python3 json.load: ${py}s, $(mbps "$py") MB/s"
echo "sha256sum: ${sha}s, $(mbps "$sha") MB/s"
echo "read speed ratio (ours / python json.load): $(ratio "$py" "$ours")"
echo "read speed ratio (ours / sha256sum): $(ratio "$sha" "$ours")"
