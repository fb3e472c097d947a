#!/usr/bin/env bash
# fixtures: deep
# kld-inspect scan --mode standard and --mode deep on the deep fixture's
# partitioned disk (FAT32 with files planted in free sectors, ext4 whose
# file is a JPEG) and on its RAW source: one carved row per planted file, its
# size the file's, and the image's bytes at the volume start plus the offset
# in the row's name hashing to the file's SHA-256; every offset foremost
# reports on the image is a row; nothing is written to the image.
. "$(dirname "$0")/testlib.sh"
dir="$KLD_FIXTURES/deep"
for t in foremost mmls python3 sha256sum dd; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# volume_start IMG LABEL: the byte offset of "Partition N" (mmls) or 0 for the
# RAW source.
volume_start() {
  if [ "$2" = "RAW source" ]; then echo 0; return; fi
  local n=${2#Partition }
  mmls "$1" | awk -v n="$n" '$2 ~ /^[0-9]+:[0-9]+$/ { split($2, a, ":"); if (a[2] + 1 == n) print $3 * 512 }'
}

# carved_rows FILE: "label<TAB>offset<TAB>size" of each carved row.
carved_rows() {
  python3 -c '
import json, re, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    if j.get("origin") == "carved":
        m = re.fullmatch(r"carved-(\d+)\.\w+", j["name"])
        if not m:
            sys.exit("carved row without an offset name: " + j["name"])
        print(j["volume"], int(m.group(1)), j["size"], sep="\t")' "$1"
}

# rows_match_truth IMG ROWS: every planted file is one row whose bytes in the
# image hash to the file's, and no row is left over.
rows_match_truth() {
  local img=$1 rows=$2 label off size start sha want_rows
  want_rows=$(awk -v i="$(basename "$img")" '$1 == i' "$dir/truth.tsv" | wc -l)
  [ "$want_rows" -gt 0 ] || echo "no planted files for $img"
  [ "$(wc -l < "$rows")" -eq "$want_rows" ] || echo "$(wc -l < "$rows") carved rows, $want_rows planted"
  while IFS=$'\t' read -r label off size; do
    start=$(volume_start "$img" "$label")
    [ -n "$start" ] || { echo "mmls has no $label"; continue; }
    sha=$(dd if="$img" bs=1M iflag=skip_bytes,count_bytes skip=$((start + off)) count="$size" status=none | sha_of)
    awk -F'\t' -v i="$(basename "$img")" -v s="$start" -v o="$off" -v z="$size" -v h="$sha" \
      '$1 == i && $2 == s && $3 == o && $5 == z && $6 == h { f = 1 } END { exit !f }' "$dir/truth.tsv" ||
      echo "$label row at $off ($size bytes, $sha) is no planted file"
  done < "$rows"
  echo "$KLD_COMPARED"
}

# foremost_in_rows IMG ROWS: each offset foremost carves is a row's.
foremost_in_rows() {
  local img=$1 rows=$2 out="$tmp/fm" label off size start
  rm -rf "$out"
  foremost -q -t jpg,png,pdf,zip -i "$img" -o "$out" > /dev/null 2>&1
  grep -q 'FILES EXTRACTED' "$out/audit.txt" || echo "foremost's audit is cut short"
  : > "$tmp/abs"
  while IFS=$'\t' read -r label off size; do
    start=$(volume_start "$img" "$label")
    echo $((start + off)) >> "$tmp/abs"
  done < "$rows"
  local found
  found=$(awk -F'\t' '$1 ~ /^[0-9]+:$/ { gsub(/ /, "", $4); print $4 }' "$out/audit.txt")
  [ -n "$found" ] || echo "foremost found nothing"
  for at in $found; do
    grep -qx "$at" "$tmp/abs" || echo "foremost found an object at $at that no row has"
  done
  echo "$KLD_COMPARED"
}

for img in disk.img raw.img; do
  before=$(sha_of < "$dir/$img")
  for mode in standard deep; do
    inspect_to "$tmp/$img.$mode" scan "$dir/$img" --mode "$mode"
    carved_rows "$tmp/$img.$mode" > "$tmp/$img.$mode.rows" || failed "$img $mode rows" "unreadable output"
    compare "$img $mode: rows are the planted files" rows_match_truth "$dir/$img" "$tmp/$img.$mode.rows"
    compare "$img $mode: foremost's objects are rows" foremost_in_rows "$dir/$img" "$tmp/$img.$mode.rows"
    check_eq "$img $mode: state" completed "$(scan_summary "$tmp/$img.$mode" state 2>/dev/null)"
  done
  check_oracle "$img: nothing written" "$before" "$(sha_of < "$dir/$img")"
done
ext_rows=$(awk -F'\t' '$1 == "Partition 2"' "$tmp/disk.img.deep.rows" | wc -l)
check_eq "the ext4 partition's JPEG is carved in deep mode" 1 "$ext_rows"
finish
