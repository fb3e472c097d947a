#!/usr/bin/env bash
# fixtures: carve2
# kld-inspect carve on the second carve image against its ground truth: every
# object (PNG, GIF, BMP, TIFF and camera RAW, PDF, ZIP and its packages,
# SQLite, 7-Zip, RAR, RIFF and ISO media) with its exact offset, length, type
# id and validation status, nothing else; the carved bytes, reopened through
# the candidate source (which re-identifies each object under its derived
# type), equal the originals and are read by the formats' own tools; and a
# signature selection carves only its own formats.
. "$(dirname "$0")/testlib.sh"
dir="$KLD_FIXTURES/carve2"
for t in python3 sha256sum unzip qpdf sqlite3 7z ffprobe identify; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# rows FILE: "offset type length status" of each candidate line, sorted.
rows() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    if "offset" in j:
        print(j["offset"], j["type"], j["length"], j["status"])' "$1" | sort -n
}
field() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    if j.get("offset") == int(sys.argv[2]):
        print(j[sys.argv[3]])' "$1" "$2" "$3"
}
report() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    if "report" in j:
        v = j["report"][sys.argv[2]]
        print(str(v).lower() if isinstance(v, bool) else v)' "$1" "$2"
}
# truth [AWK-CONDITION]: "offset type length status" of the ground truth.
truth() { awk -F'\t' "${1:-1}"' {print $1, $2, $3, $6}' "$dir/carve2.tsv" | sort -n; }

# 1. The default set over the whole image, sector-aligned positions.
"$KLD_INSPECT" carve "$dir/carve2.img" --extract "$tmp/x" > "$tmp/all.jsonl"
check_eq "every object, exact extent, type and status" "$(truth)" "$(rows "$tmp/all.jsonl")"
check_eq "complete search" "$(report "$tmp/all.jsonl" eligible)" \
  "$(report "$tmp/all.jsonl" bytes_searched)"
while IFS=$'\t' read -r off type len sha name status end; do
  ext=$(field "$tmp/all.jsonl" "$off" extension)
  check_eq "id of $name" "carved:$off:$type" "$(field "$tmp/all.jsonl" "$off" id)"
  check_eq "bytes of $name" "$sha" "$(sha_of < "$tmp/x/$off.$ext")"
  check_eq "end of $name" "$end" "$(field "$tmp/all.jsonl" "$off" end_found | tr A-Z a-z)"
done < "$dir/carve2.tsv"

# 2. The formats' own tools read the carved files.
oracle() { # oracle NAME COMMAND...: the command must succeed on the carved file
  local name=$1
  shift
  if "$@" >/dev/null 2>&1; then check_eq "$name read by $1" ok ok; else check_eq "$name read by $1" ok failed; fi
}
while IFS=$'\t' read -r off type len sha name status _; do
  f="$tmp/x/$off.$(field "$tmp/all.jsonl" "$off" extension)"
  case $type in
    zip | docx | xlsx | pptx | odf | jar) oracle "$name" unzip -tq "$f" ;;
    pdf) [ "$status" = valid ] && oracle "$name" qpdf --check "$f" ;;
    sqlite) oracle "$name" sqlite3 "$f" 'PRAGMA integrity_check;' ;;
    7z) oracle "$name" 7z t "$f" ;;
    wav | avi | webp | mp4 | mov | m4a) oracle "$name" ffprobe -v error "$f" ;;
    png | gif | bmp | tiff) oracle "$name" identify "$f" ;;
  esac
done < "$dir/carve2.tsv"
check_eq "linearized PDF" yes \
  "$(qpdf --check-linearization "$tmp/x/$(awk -F'\t' '$5 == "linearized.pdf" {print $1}' "$dir/carve2.tsv").pdf" >/dev/null && echo yes)"

# 3. Every byte tested: the same objects (hits inside objects with a trusted
# end are skipped, the rest refused).
"$KLD_INSPECT" carve "$dir/carve2.img" --step 1 > "$tmp/step1.jsonl"
check_eq "every byte tested" "$(truth)" "$(rows "$tmp/step1.jsonl")"

# 4. A selection carves only its formats: the two TIFF signatures give the
# TIFF files and the camera RAW layouts, named by their contents.
"$KLD_INSPECT" carve "$dir/carve2.img" --formats tiff-le,tiff-be > "$tmp/tiff.jsonl"
check_eq "TIFF signatures only" "$(truth '$2 ~ /^(tiff|cr2|dng|nef|arw)$/')" \
  "$(rows "$tmp/tiff.jsonl")"
"$KLD_INSPECT" carve "$dir/carve2.img" --formats zip,rar5 > "$tmp/zip.jsonl"
check_eq "ZIP and RAR 5 only" \
  "$(truth '$2 ~ /^(zip|docx|xlsx|pptx|odf|jar)$/ || $5 == "archive5.rar"')" \
  "$(rows "$tmp/zip.jsonl")"
finish
