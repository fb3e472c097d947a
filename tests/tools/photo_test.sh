#!/usr/bin/env bash
# fixtures: photo
# kld-inspect exif, embedded and photo on the photo fixtures against
# exiftool: every photo's record equals the one exiftool's values give under
# the reader's rules (photo_oracle.py); the RAW files' references equal their
# manifests and IFD1's thumbnail equals exiftool's ThumbnailImage; the export
# is the manifest's largest-pixel JPEG (more bytes on a tie) byte for byte,
# its size identify's; a .nef dated only in its preview gets the container's
# make and the preview's date through the photo lane.
. "$(dirname "$0")/testlib.sh"
for t in exiftool identify sha256sum python3 dd; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
dir="$KLD_FIXTURES/photo"
oracle="$(dirname "$0")/photo_oracle.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ -s "$dir/photos.img" ] || { echo "missing $dir/photos.img" >&2; exit 1; }

# json_get JSON KEY: one value of a line.
json_get() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$@"; }

exif_agrees() {  # exif_agrees FILE
  inspect exif "$1" > "$tmp/ours.json"
  exiftool -j -n "$1" > "$tmp/tool.json"
  python3 "$oracle" "$tmp/ours.json" "$tmp/tool.json"
}
for f in tagged.jpg leap.jpg month13.jpg plain.jpg two-app1.jpg cut.jpg tagged.tif strip-jpeg.tif \
  IMG_0001.nef IMG_0002.cr2 IMG_0003.dng IMG_0004.tif IMG_0005.nef; do
  compare "exif $f" exif_agrees "$dir/$f"
done
# Beyond the 128 KiB head: exiftool finds the date, the stream reader does not.
check_oracle "late APP1 dated" "2024:05:06 07:08:09" \
  "$(exiftool -s3 -DateTimeOriginal "$dir/late-exif.jpg")"
check_eq "late APP1 not read" "not found within limits" \
  "$(json_get "$(inspect exif "$dir/late-exif.jpg")" status)"

# The references in the walk's order (by offset) against the manifest.
refs_agree() {  # refs_agree RAW
  inspect embedded "$1" > "$tmp/refs.jsonl"
  python3 - "$tmp/refs.jsonl" "$1.json" <<'PY'
import json, os, sys
ours = [json.loads(l) for l in open(sys.argv[1])]
want = sorted(({"offset": j["offset"], "length": j["length"]} for j in json.load(open(sys.argv[2]))),
              key=lambda r: (r["offset"], r["length"]))
if not want:
    print("empty manifest")
if ours != want:
    print(f"references {ours} != manifest {want}")
print(os.environ["KLD_COMPARED"])
PY
}
export_agrees() {  # export_agrees RAW
  inspect embedded "$1" --export "$tmp/export.jpg" | tail -n 1 > "$tmp/export.json"
  python3 - "$tmp/export.json" "$1.json" "$tmp/export.jpg" <<'PY'
import hashlib, json, os, subprocess, sys
line = json.loads(open(sys.argv[1]).read())["export"]
rows = json.load(open(sys.argv[2]))
best = max(rows, key=lambda j: (j["width"] * j["height"], j["length"]))
got = hashlib.sha256(open(sys.argv[3], "rb").read()).hexdigest()
if got != best["sha256"]:
    print(f"export sha256 {got} != manifest's largest {best['sha256']}")
if line["offset"] != best["offset"]:
    print(f"export offset {line['offset']} != {best['offset']}")
w, h = subprocess.run(["identify", "-format", "%w %h", sys.argv[3]], check=True,
                      capture_output=True, text=True).stdout.split()
if (int(w), int(h)) != (line["width"], line["height"]):
    print(f"identify says {w}x{h}, the export {line['width']}x{line['height']}")
print(os.environ["KLD_COMPARED"])
PY
}
for f in IMG_0001.nef IMG_0002.cr2 IMG_0003.dng IMG_0004.tif IMG_0005.nef; do
  compare "embedded $f" refs_agree "$dir/$f"
done
for f in IMG_0001.nef IMG_0002.cr2 IMG_0003.dng IMG_0005.nef; do
  compare "export $f" export_agrees "$dir/$f"
done
# IFD1's thumbnail is where exiftool finds it.
thumb_agrees() {
  local line off len
  line=$(inspect embedded "$dir/IMG_0001.nef" | tail -n 1)
  off=$(json_get "$line" offset)
  len=$(json_get "$line" length)
  local ours theirs
  ours=$(dd if="$dir/IMG_0001.nef" bs=1 skip="$off" count="$len" status=none | sha_of)
  theirs=$(exiftool -b -ThumbnailImage "$dir/IMG_0001.nef" | sha_of)
  if [ "$ours" != "$theirs" ]; then echo "thumbnail $ours != exiftool's $theirs"; fi
  echo "$KLD_COMPARED"
}
compare "IFD1 thumbnail" thumb_agrees
# .tif is no camera RAW name; the name is checked before any read.
for f in IMG_0004.tif tagged.jpg; do
  check_eq "export of $f" "Embedded JPEG export requires a RAW candidate" \
    "$(refusal embedded "$dir/$f" --export "$tmp/none.jpg")"
done

# The photo lane on the FAT volume: the .nef dated only in its preview.
id_of() {  # id_of NAME-WITHOUT-FIRST-LETTER
  inspect ls "$dir/photos.img" --deleted |
    python3 -c 'import json, sys
for l in sys.stdin:
    j = json.loads(l)
    if j["original_name"][1:].lower() == sys.argv[1].lower(): print(j["id"])' "$1"
}
nef_agrees() {
  local id line preview
  id=$(id_of MG_0001.NEF)
  [ -n "$id" ] || { echo "no deleted IMG_0001.NEF"; echo "$KLD_COMPARED"; return; }
  line=$(inspect photo "$dir/photos.img" --id "$id")
  preview=$(python3 -c 'import json, sys
rows = json.load(open(sys.argv[1]))
sub = [r for r in rows if r["role"] == "sub"][0]
print(sub["offset"], sub["length"])' "$dir/IMG_0001.nef.json")
  dd if="$dir/IMG_0001.nef" of="$tmp/preview.jpg" bs=1 skip="${preview% *}" count="${preview#* }" status=none
  python3 - "$line" "$(exiftool -s3 -Make "$dir/IMG_0001.nef")" \
    "$(exiftool -s3 -DateTimeOriginal "$tmp/preview.jpg")" "$(exiftool -s3 -DateTimeOriginal "$dir/IMG_0001.nef")" <<'PY'
import json, os, sys
j = json.loads(sys.argv[1])
make, date, container_date = sys.argv[2], sys.argv[3], sys.argv[4]
if container_date:
    print(f"the container is dated ({container_date})")
want = {"make": make, "date_taken": date.replace(":", "-", 2).replace(" ", "T"),
        "date_source": "Embedded JPEG EXIF", "source": "TIFF/RAW EXIF", "status": "found"}
for k, v in want.items():
    if j.get(k) != v:
        print(f"{k}: {j.get(k)!r} != {v!r}")
print(os.environ["KLD_COMPARED"])
PY
}
compare "photo nef dated by its preview" nef_agrees
check_eq "photo of a PDF" "Photo metadata unavailable for this candidate" \
  "$(json_get "$(inspect photo "$dir/photos.img" --id "$(id_of EPORT.PDF)")" error)"
finish
