#!/usr/bin/env bash
# Deep-scan throughput: `kld-inspect scan --mode deep` (the default signature
# set, the balanced profile's windows) over bench/carve.sh's 2 GiB image held
# in the page cache, against foremost with the matching types and
# `cat IMG > /dev/null` in the same run; in the timed runs foremost lists
# what it finds and writes no file (-w), as the scan does. Before any
# timing, the scan's carved rows must be exactly the planted files (offset
# and length), and the files foremost writes in a run of its own the same,
# byte for byte. FOREMOST names another foremost. Goals: at least 5 times
# foremost's throughput, at least half of cat's, and the run control's
# bytes_read (the summary line's) at most 1.1 times the image.
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
FOREMOST=${FOREMOST:-foremost}
for t in "$FOREMOST" cjpeg convert python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
img=$(carve_bench_image)
fm_types=jpg,png,gif,bmp,pdf,zip,rar,avi,wav,mov
size=$(stat -c %s "$img")
# Dropped from the page cache and read back in, so its pages are as a fresh
# read leaves them: pages left behind by memory pressure copy out up to a
# quarter slower, and every figure here would depend on what ran before.
dd if="$img" iflag=nocache count=0 status=none
cat "$img" > /dev/null
listing="$BENCH_TMP/deep-ours.jsonl"
out="$BENCH_TMP/deep-foremost"
trap 'rm -rf "$listing" "$out" "$BENCH_TMP/foremost.err"' EXIT
"$KLD_INSPECT" scan "$img" --mode deep > "$listing" || bench_fail "kld-inspect scan $img --mode deep"
summary=$(tail -n 1 "$listing")
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])["summary"][sys.argv[2]])' "$summary" "$1"; }
rows=$(field candidates)
bytes_read=$(field bytes_read)
[ "$rows" -gt 0 ] || bench_fail "deep scan: nothing carved from the bench image"
[ "$(field state)" = "completed" ] || bench_fail "deep scan: the scan did not complete: $summary"
# "OFFSET LENGTH" of each carved row (its object is carved:OFFSET:TYPE).
ours=$(python3 - "$listing" <<'PY'
import json, sys
found = []
for line in open(sys.argv[1], encoding="utf-8"):
    row = json.loads(line)
    if "summary" in row:
        continue
    if row["origin"] != "carved":
        sys.exit(f"a row that is not carved: {line.strip()}")
    found.append((int(row["object"].split(":")[1]), row["size"]))
print("".join(f"{o} {n}\n" for o, n in sorted(found)), end="")
PY
) || bench_fail "reading the deep scan's rows"
bench_agree "the deep scan's carved rows against the planted files (count, digest of offset and length)" \
  "$(count_digest "$ours")" "$(count_digest "$(cut -d' ' -f1,2 "$img.planted")")"
theirs=$(foremost_listing "$fm_types" "$img" "$out")
bench_agree "foremost's files against the planted files (count, digest of offset, length and SHA-256)" \
  "$(count_digest "$theirs")" "$(count_digest "$(cat "$img.planted")")"

cat_t=$(median_seconds "cat '$img' > /dev/null")
ours_t=$(median_seconds "'$KLD_INSPECT' scan '$img' --mode deep > /dev/null")
fm_t=$(median_seconds "rm -rf '$out'; '$FOREMOST' -q -w -t $fm_types -i '$img' -o '$out'")
rm -rf "$out"
mib() { awk -v s="$size" -v t="$1" 'BEGIN {printf "%.0f", (t > 0 ? s / t / 1048576 : 0)}'; }
echo "deep scan $((size >> 20)) MiB ($rows rows, $(nproc) cores): ours ${ours_t}s ($(mib "$ours_t") MiB/s), foremost -w ${fm_t}s ($(mib "$fm_t") MiB/s), cat ${cat_t}s ($(mib "$cat_t") MiB/s)"
echo "deep scan: throughput ours/foremost $(ratio "$fm_t" "$ours_t") (goal >= 5), ours/cat $(ratio "$cat_t" "$ours_t") (goal >= 0.5), bytes_read/size $(ratio "$bytes_read" "$size") (goal <= 1.1)"
