#!/usr/bin/env bash
# fixtures: carve-formats
# kld-inspect carve on the image of the other carved formats against its
# ground truth: every object (PNG, GIF, BMP, TIFF and camera RAW, PDF, ZIP and its packages,
# SQLite, 7-Zip, RAR, RIFF and ISO media) with its exact offset, length, type
# id and validation status, nothing else; the carved bytes, reopened through
# the candidate source (which re-identifies each object under its derived
# type), equal the originals and are read by the formats' own tools; and a
# signature selection carves only its own formats.
. "$(dirname "$0")/testlib.sh"
dir="$KLD_FIXTURES/carve-formats"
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
# truth [AWK-CONDITION]: "offset type length status" of the ground truth.
truth() { awk -F'\t' "${1:-1}"' {print $1, $2, $3, $6}' "$dir/carve-formats.tsv" | sort -n; }

# 1. The default set over the whole image, sector-aligned positions.
inspect_to "$tmp/all.jsonl" carve "$dir/carve-formats.img" --extract "$tmp/x"
check_out "every object, exact extent, type and status" "$(truth)" rows "$tmp/all.jsonl"
check_same "complete search" report_member "$tmp/all.jsonl" eligible -- report_member "$tmp/all.jsonl" bytes_searched
while IFS=$'\t' read -r off type len sha name status end; do
  ext=$(candidate_member "$tmp/all.jsonl" "$off" extension) || ext="(no candidate)"
  check_eq "id of $name" "carved:$off:$type" "$(candidate_member "$tmp/all.jsonl" "$off" id)"
  check_eq "bytes of $name" "$sha" "$(sha_of < "$tmp/x/$off.$ext")"
  check_eq "end of $name" "$end" "$(candidate_member "$tmp/all.jsonl" "$off" end_found | tr A-Z a-z)"
done < "$dir/carve-formats.tsv"

# 2. The formats' own tools read the carved files.
oracle() { # oracle NAME FILE COMMAND...: FILE was carved and the command succeeds on it
  local name=$1 file=$2
  shift 2
  if [ -s "$file" ] && "$@" >/dev/null 2>&1; then
    check_eq "$name read by $1" ok ok
  else
    check_eq "$name read by $1" ok failed
  fi
}
while IFS=$'\t' read -r off type len sha name status _; do
  ext=$(candidate_member "$tmp/all.jsonl" "$off" extension) || ext="(no candidate)"
  f="$tmp/x/$off.$ext"
  case $type in
    zip | docx | xlsx | pptx | odf | jar) oracle "$name" "$f" unzip -tq "$f" ;;
    pdf) [ "$status" = valid ] && oracle "$name" "$f" qpdf --check "$f" ;;
    sqlite) oracle "$name" "$f" sqlite3 "$f" 'PRAGMA integrity_check;' ;;
    7z) oracle "$name" "$f" 7z t "$f" ;;
    wav | avi | webp | mp4 | mov | m4a) oracle "$name" "$f" ffprobe -v error "$f" ;;
    png | gif | bmp | tiff) oracle "$name" "$f" identify "$f" ;;
  esac
done < "$dir/carve-formats.tsv"
check_eq "linearized PDF" yes \
  "$(qpdf --check-linearization "$tmp/x/$(awk -F'\t' '$5 == "linearized.pdf" {print $1}' "$dir/carve-formats.tsv").pdf" >/dev/null && echo yes)"

# 3. Every byte tested: the same objects (hits inside objects with a trusted
# end are skipped, the rest refused).
inspect_to "$tmp/step1.jsonl" carve "$dir/carve-formats.img" --step 1
check_out "every byte tested" "$(truth)" rows "$tmp/step1.jsonl"

# 4. A selection carves only its formats: the two TIFF signatures give the
# TIFF files and the camera RAW layouts, named by their contents.
inspect_to "$tmp/tiff.jsonl" carve "$dir/carve-formats.img" --formats tiff-le,tiff-be
check_out "TIFF signatures only" "$(truth '$2 ~ /^(tiff|cr2|dng|nef|arw)$/')" rows "$tmp/tiff.jsonl"
inspect_to "$tmp/zip.jsonl" carve "$dir/carve-formats.img" --formats zip,rar5
check_out "ZIP and RAR 5 only" \
  "$(truth '$2 ~ /^(zip|docx|xlsx|pptx|odf|jar)$/ || $5 == "archive5.rar"')" \
  rows "$tmp/zip.jsonl"
finish
