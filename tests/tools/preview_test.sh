#!/usr/bin/env bash
# fixtures: preview
# kld-inspect preview and thumbnail on the deleted files of preview.img
# against the planted files and the independent tools (preview_oracle.py):
# media and PDF pass whole (base64 -d | cmp, ffprobe's format_name, pdfinfo),
# pictures fit the 1280x900 box and thumbnails their edge (identify), texts
# and Office documents give their expected text, the hex dump holds the
# file's first 4 KiB; the ZIP directory guard agrees with zipinfo on entry
# count and directory offset and refuses each damaged directory.
. "$(dirname "$0")/testlib.sh"
for t in ffprobe pdfinfo identify zipinfo base64 cmp python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
dir="$KLD_FIXTURES/preview"
img="$dir/preview.img"
oracle="$(dirname "$0")/preview_oracle.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ -s "$img" ] || { echo "missing $img" >&2; exit 1; }

# The deleted entries' ids, by name without its first letter.
inspect_to "$tmp/ls.jsonl" ls "$img" --deleted
id_of() { python3 "$(dirname "$0")/deleted_id.py" "$tmp/ls.jsonl" "$1"; }
previewed() {  # previewed MODE NAME [--binary|--salvage] -- ARG...
  local mode=$1 name=$2 flags=() id line
  shift 2
  while [ "$1" != -- ]; do flags+=("$1"); shift; done
  shift
  id=$(id_of "$name")
  line=$(inspect preview "$img" --id "$id" "${flags[@]}")
  python3 "$oracle" "$mode" "$line" "$dir/$name" "$@"
}
thumbnailed() {  # thumbnailed MODE NAME EDGE -- ARG...
  local mode=$1 name=$2 edge=$3 id line
  shift 4
  id=$(id_of "$name")
  line=$(inspect thumbnail "$img" --id "$id" --edge "$edge")
  python3 "$oracle" "$mode" "$line" "$dir/$name" "$@"
}

# Media and PDF: kind, mime and ffprobe's format name.
while read -r name kind mime format; do
  compare "preview $name" previewed media "$name" -- "$kind" "$mime" "$format"
done <<'ROWS'
clip.mp4 video video/mp4 mov,mp4,m4a,3gp,3g2,mj2
clip.mov video video/mp4 mov,mp4,m4a,3gp,3g2,mj2
tone.m4a audio audio/mp4 mov,mp4,m4a,3gp,3g2,mj2
clip.avi video video/x-msvideo avi
tone.wav audio audio/wav wav
tone.flac audio audio/flac flac
tone.mp3 audio audio/mpeg mp3
bare.mp3 audio audio/mpeg mp3
tone.ogg audio audio/ogg ogg
clip.webm video video/webm matroska,webm
clip.mkv video video/x-matroska matroska,webm
doc.pdf pdf application/pdf -
ROWS
check_oracle "bare.mp3 has no ID3" "no" "$(head -c 3 "$dir/bare.mp3" | grep -q ID3 && echo yes || echo no)"

# Pictures against identify of the original; the RAW route's picture
# against its manifest's preview.
size_of() { identify -format '%w %h' "$1[0]"; }
for name in wide.png wide.jpg tall.gif tall.webp tall.bmp icon.ico twin.tif; do
  read -r w h <<< "$(size_of "$dir/$name")"
  compare "preview $name" previewed image "$name" -- "$w" "$h" false
done
# The preview a RAW file's walk tries first: the shortest of 24 KiB or more.
pick_size() { python3 -c 'import json, sys
r = min((r for r in json.load(open(sys.argv[1])) if r["length"] >= 24576), key=lambda r: r["length"])
print(r["width"], r["height"], r["offset"])' "$1"; }
raw_preview_agrees() {  # raw_preview_agrees NAME
  local name=$1 id line w h offset
  read -r w h offset <<< "$(pick_size "$dir/$name.json")"
  id=$(id_of "$name")
  line=$(inspect preview "$img" --id "$id")
  python3 - "$line" "$offset" <<'PY' | sed '$d'
import json, os, sys
j = json.loads(sys.argv[1])
want = f"Embedded RAW JPEG at logical byte {sys.argv[2]}; original sensor data not verified. "
if "error" not in j and not j["note"].startswith(want):
    print(f"note {j['note']!r} does not start {want!r}")
print(os.environ["KLD_COMPARED"])
PY
  python3 "$oracle" image "$line" "$dir/$name" "$w" "$h" true
}
for name in BIG_0001.nef IMG_0002.dng; do compare "preview $name" raw_preview_agrees "$name"; done
compare "preview twin.nef (RAW route)" previewed error twin.nef -- \
  "TIFF-based RAW header found, but no decodable embedded JPEG. Full RAW sensor decoding is not implemented."
read -r w h <<< "$(size_of "$dir/wide.jpg")"
compare "salvage preview cut.jpg" previewed image cut.jpg --salvage -- "$w" "$h" true

# Texts.
compare "preview bom.txt" previewed text bom.txt -- <(printf 'Marked UTF-8 text\n')
compare "preview u16le.txt" previewed text u16le.txt -- <(printf 'Little endian text Привет\n')
compare "preview u16be.txt" previewed text u16be.txt -- <(printf 'Big endian text\n')
compare "preview ctl101.txt" previewed text ctl101.txt -- "$dir/ctl101.txt"
compare "preview cyrillic.txt" previewed text cyrillic.txt -- "$dir/cyrillic.txt"
for name in ctl100.txt noise.bin; do
  compare "preview $name" previewed error "$name" -- "No supported content signature was found for $(python3 -c '
import json, sys
for l in open(sys.argv[1]):
    j = json.loads(l)
    if j["original_name"][1:].lower() == sys.argv[2][1:].lower(): print(j["original_name"]); break' "$tmp/ls.jsonl" "$name"). The file may be overwritten, incomplete or a format without a preview decoder. Switch to Hex to inspect the actual bytes."
done
compare "preview zeros.bin" previewed error zeros.bin -- \
  "The reconstructed data starts with zero-filled bytes. It may have been discarded by TRIM, overwritten or be sparse. Use Hex to inspect the bytes."
compare "hex zeros.bin" previewed hex zeros.bin --binary --
compare "hex wide.jpg" previewed hex wide.jpg --binary --

# Office documents.
while read -r name truncated; do
  compare "preview $name" previewed office "$name" -- "$dir/$name.golden" "$truncated"
done <<'ROWS'
report.docx false
budget.xlsx false
deck.pptx false
bigpart.xlsx true
ROWS
compare "preview doctype.docx" previewed error doctype.docx -- "Office XML document types are not supported"
for name in zip64.docx shared.docx overlap.docx comment.docx many10001.docx; do
  compare "preview $name" previewed error "$name" -- "Unsupported or damaged Office ZIP directory"
done
compare "preview many10000.docx" previewed office many10000.docx -- \
  <(printf -- '--- word/document.xml ---\nmany\n') false

# The guard against zipinfo: entry count and directory offset.
guard_agrees() {  # guard_agrees FILE
  local line
  line=$(inspect office-zip "$1")
  python3 - "$line" "$(zipinfo -v "$1" | sed -n 1,30p)" <<'PY'
import json, os, re, sys
j = json.loads(sys.argv[1])
info = sys.argv[2]
n = int(re.search(r"central directory contains (\d+) entr", info).group(1))
d = int(re.search(r"beginning of the zipfile\s+is (\d+)", info).group(1))
if (j.get("entries"), j.get("directory_offset")) != (n, d):
    print(f"guard {j} != zipinfo entries {n}, offset {d}")
print(os.environ["KLD_COMPARED"])
PY
}
for name in report.docx budget.xlsx deck.pptx bigpart.xlsx many10000.docx; do
  compare "guard $name" guard_agrees "$dir/$name"
done

# Thumbnails.
read -r w h <<< "$(size_of "$dir/wide.jpg")"
compare "thumbnail wide.jpg 160" thumbnailed thumb wide.jpg 160 -- "$w" "$h" 160 false
read -r w h <<< "$(size_of "$dir/tall.webp")"
compare "thumbnail tall.webp 512" thumbnailed thumb tall.webp 512 -- "$w" "$h" 512 false
check_oracle "BIG_0001.nef is past 12 MiB" "yes" \
  "$([ "$(stat -c %s "$dir/BIG_0001.nef")" -gt 12582912 ] && echo yes || echo no)"
read -r w h _ <<< "$(pick_size "$dir/BIG_0001.nef.json")"
compare "thumbnail BIG_0001.nef 256" thumbnailed thumb BIG_0001.nef 256 -- "$w" "$h" 256 true
compare "thumbnail of audio" thumbnailed error tone.wav 256 -- "Thumbnail not available"
compare "thumbnail edge 128" thumbnailed error wide.jpg 128 -- "Unsupported thumbnail size"
finish
