#!/usr/bin/env bash
# fixtures: health
# kld-inspect health on sample files made by real tools: the detected type
# agrees with file(1), and intact versus damaged agrees with pngcheck,
# jpeginfo -c, qpdf --check and unzip -t; damaged files carry the reasons.
. "$(dirname "$0")/testlib.sh"
dir="$KLD_FIXTURES/health"
for t in file pngcheck jpeginfo qpdf unzip python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done

# field FILE EXPR: a value of the kld-inspect JSON (EXPR in Python over j).
field() {
  inspect health "$dir/$1" | python3 -c '
import json, sys
j = json.load(sys.stdin)
print(eval(sys.argv[1]))' "$2"
}
ours() {  # intact | damaged | unchecked
  field "$1" '{"valid": "intact", "damaged": "damaged", "invalid": "damaged"}.get((j["validation"] or {}).get("status"), "unchecked")'
}
oracle() {  # intact | damaged
  local f="$dir/$1" rc=0
  case $1 in
    *.jpg) jpeginfo -c "$f" >/dev/null 2>&1 || rc=$? ;;
    *.png) pngcheck -q "$f" >/dev/null 2>&1 || rc=$? ;;
    *.pdf) qpdf --check "$f" >/dev/null 2>&1 || rc=$? ;;
    *) unzip -tq "$f" >/dev/null 2>&1 || rc=$? ;;
  esac
  case $rc in
    0) echo intact ;;
    126 | 127) echo "not run (status $rc)" ;;
    *) echo damaged ;;
  esac
}
has_reason() {  # has_reason FILE TEXT: a negative reason with exactly TEXT
  REASON="$2" field "$1" 'any(r["text"] == __import__("os").environ["REASON"] and not r["positive"] for r in j["health"]["reasons"])'
}

# The table: sample, our verdict and the oracle's must both be this.
while read -r name want; do
  [ -n "$name" ] || continue
  check_eq "ours $name" "$want" "$(ours "$name")"
  check_oracle "oracle $name" "$want" "$(oracle "$name")"
done <<'TABLE'
photo.jpg intact
cjpeg.jpg intact
photo-truncated.jpg damaged
photo-zerofill.jpg damaged
photo-flipped.jpg damaged
image.png intact
image-truncated.png damaged
image-zeroed.png damaged
image-flipped.png damaged
doc.pdf intact
docstream.pdf intact
doc-note.pdf intact
doc-truncated.pdf damaged
doc-badxref.pdf damaged
stored.zip intact
deflated.zip intact
letter.docx intact
notes.odt intact
app.jar intact
stored-truncated.zip damaged
stored-zeroed.zip damaged
stored-flipped.zip damaged
TABLE

# Damaged samples carry the verdict's reasons with the checkers' texts.
while IFS='|' read -r name text; do
  [ -n "$name" ] || continue
  check_eq "reason $name: $text" True "$(has_reason "$name" "$text")"
done <<'REASONS'
photo-truncated.jpg|The reconstructed JPEG image structure is damaged
photo-truncated.jpg|EOI marker: missing; the file appears truncated or its tail was overwritten
photo-zerofill.jpg|80% of the sampled content is zero-filled, which a JPEG image cannot be; the clusters were probably discarded or reused even though the filesystem reports them as free
photo-flipped.jpg|Frame header: no SOF segment before scan data
photo-flipped.jpg|Segment sequence: no SOS marker found; header segments are broken or truncated
image-truncated.png|The reconstructed PNG image structure is damaged
image-truncated.png|IEND: missing; the file is truncated
image-flipped.png|Chunk CRC32: 1 chunks have CRC mismatches
doc-truncated.pdf|The reconstructed PDF document structure is damaged
doc-truncated.pdf|End-of-file marker: %%EOF not found in the last 2 KiB; the tail is missing
doc-truncated.pdf|Cross-reference: startxref not found
doc-badxref.pdf|Cross-reference: startxref 17 does not point at xref data
stored-truncated.zip|End of central directory: not found near the end of the file (truncated?)
stored-flipped.zip|Entry CRC32: 1 of 4 stored entries have CRC mismatches
photo-garbage.jpg|EOI marker: missing; the file appears truncated or its tail was overwritten
stored-garbage.zip|End of central directory: not found near the end of the file (truncated?)
REASONS
check_eq "truncated png offset" True \
  "$(field image-truncated.png '"Chunk sequence: chunk at offset " in " ".join(r["text"] for r in j["health"]["reasons"])')"

# Where the rules differ by design: the checkers want the end marker (or the
# end record's comment) to end the content, so trailing bytes count against a
# JPEG or a ZIP; the PNG walk stops at IEND and does not look past it.
check_eq "garbage jpeg: ours" damaged "$(ours photo-garbage.jpg)"
check_oracle "garbage jpeg: jpeginfo" intact "$(oracle photo-garbage.jpg)"
check_eq "garbage zip: ours" damaged "$(ours stored-garbage.zip)"
check_oracle "garbage zip: unzip" intact "$(oracle stored-garbage.zip)"
check_eq "garbage png: ours" intact "$(ours image-garbage.png)"
check_oracle "garbage png: pngcheck" damaged "$(oracle image-garbage.png)"

# Detected types against file(1) on the intact samples.
declare -A mime=(
  [image/jpeg]=jpeg [image/png]=png [application/pdf]=pdf [application/zip]="zip jar"
  [application/vnd.openxmlformats-officedocument.wordprocessingml.document]=docx
  [application/vnd.oasis.opendocument.text]=odf [image/gif]=gif [image/bmp]=bmp
  [image/x-ms-bmp]=bmp [image/tiff]=tiff [application/gzip]=gzip)
for name in photo.jpg cjpeg.jpg image.png doc.pdf docstream.pdf stored.zip deflated.zip \
  letter.docx notes.odt app.jar red.gif red.bmp red.tif part1.gz; do
  m=$(file -b --mime-type "$dir/$name")
  id=$(field "$name" '(j["detected_type"] or {}).get("id")') || id="(no answer)"
  ok=no
  for want in ${mime[$m]:-}; do [ "$want" = "$id" ] && ok=yes; done
  check_eq "type $name: file says $m, we say $id" yes "$ok"
done

# The whole object for one sample, as the inspection prints it.
check_eq "json photo.jpg" \
  '{"id":"jpeg","name":"JPEG image","extension":"jpg"} valid 100 72 excellent' \
  "$(field photo.jpg '" ".join([json.dumps(j["detected_type"], separators=(",", ":")), j["validation"]["status"], str(j["health"]["likelihood"]), str(j["health"]["confidence"]), j["health"]["category"]])')"
finish
