#!/usr/bin/env bash
# Carving throughput: kld-inspect carve (the default signature set, the
# default sector-aligned search) over a 2 GiB image held in the page cache,
# against `cat IMG > /dev/null` (the machine's read limit) and foremost in
# its sector-aligned quick mode with the matching types, in the same run.
# In the timed runs both carvers list what they find and write no file
# (foremost -w keeps only its audit), so both do the same work. The image
# is random data (used space) with a real JPEG or PNG at a sector-aligned
# offset in every 8 MiB (256 objects, about 8% of the bytes). Before any
# timing, both must give exactly the planted files: each file Keldara
# carves, extracted, and each file foremost writes (in a run of its own)
# has the planted file's length and SHA-256 at its offset. FOREMOST names
# another foremost. Goals: at least 5 times foremost's throughput and at
# least half of cat's.
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
FOREMOST=${FOREMOST:-foremost}
for t in "$FOREMOST" cjpeg convert python3 sha256sum; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
img=$(carve_bench_image)
planted="$img.planted"
size=$(stat -c %s "$img")
cat "$img" > /dev/null  # into the page cache
fm_types=jpg,png,gif,bmp,pdf,zip,rar,avi,wav,mov

# Keldara: every carved object extracted through the candidate source.
extract="$BENCH_TMP/carve-extract"
out="$BENCH_TMP/carve-foremost"
trap 'rm -rf "$extract" "$out" "$BENCH_TMP/foremost.err" "$BENCH_TMP/carve-ours.jsonl"' EXIT
rm -rf "$extract"
"$KLD_INSPECT" carve "$img" --extract "$extract" > "$BENCH_TMP/carve-ours.jsonl" ||
  bench_fail "kld-inspect carve $img --extract $extract"
# "OFFSET LENGTH SHA256" for each carved object, in offset order: the length
# the listing gives, the digest of the extracted bytes.
ours=$(python3 - "$BENCH_TMP/carve-ours.jsonl" "$extract" <<'PY'
import hashlib, json, os, sys
lines = []
for text in open(sys.argv[1], encoding="utf-8"):
    row = json.loads(text)
    if "offset" not in row:
        continue
    data = open(os.path.join(sys.argv[2], f"{row['offset']}.{row['extension']}"), "rb").read()
    if len(data) != row["length"]:
        sys.exit(f"carved object at {row['offset']}: listed {row['length']} bytes, extracted {len(data)}")
    lines.append((row["offset"], f"{row['offset']} {row['length']} {hashlib.sha256(data).hexdigest()}"))
print("".join(l + "\n" for _, l in sorted(lines)), end="")
PY
) || bench_fail "reading Keldara's carved objects"
rm -rf "$extract"
truth=$(cat "$planted")
bench_agree "Keldara's carved objects against the planted files (count, digest of offset, length and SHA-256)" \
  "$(count_digest "$ours")" "$(count_digest "$truth")"

# foremost: the same listing from the files it writes, each named by its
# sector.
theirs=$(foremost_listing "$fm_types" "$img" "$out")
bench_agree "foremost's and Keldara's carved objects (count, digest of offset, length and SHA-256)" \
  "$(count_digest "$ours")" "$(count_digest "$theirs")"

cat_t=$(median_seconds "cat '$img' > /dev/null")
ours_t=$(median_seconds "'$KLD_INSPECT' carve '$img' > /dev/null")
fm_t=$(median_seconds "rm -rf '$out'; '$FOREMOST' -q -w -t $fm_types -i '$img' -o '$out'")
rm -rf "$out"
objects=$(printf '%s' "$ours" | awk 'END {print NR}')
mib() { awk -v s="$size" -v t="$1" 'BEGIN {printf "%.0f", (t > 0 ? s / t / 1048576 : 0)}'; }
echo "carve $((size >> 20)) MiB ($objects objects carved, $(nproc) cores): ours ${ours_t}s ($(mib "$ours_t") MiB/s), foremost -w ${fm_t}s ($(mib "$fm_t") MiB/s), cat ${cat_t}s ($(mib "$cat_t") MiB/s)"
echo "carve: throughput ours/foremost $(ratio "$fm_t" "$ours_t") (goal >= 5), ours/cat $(ratio "$cat_t" "$ours_t") (goal >= 0.5)"
