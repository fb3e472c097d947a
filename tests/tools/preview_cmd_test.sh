#!/usr/bin/env bash
# fixtures: reconstruct
# The results pane's reads through `kld-inspect command --serve`
# (preview_cmd_flow.py plays the front end): on a FAT volume that mcopy fills
# with a PNG, an exiftool-tagged JPEG, a text, a DNG (make_dng.py), the JPEG
# renamed .nef, a DOCX of zipfile and its copy whose last directory entry
# leads the archive reader to a second directory (office_decoy.py), all
# deleted by mdel, the PNG's preview is a PNG of identify's size and its
# second thumbnail comes from the cache; the DOCX previews the text zipfile
# reads in it, and its copy is refused as another directory; the photo
# batch gives exiftool's date one revision up, and the updates carry it; the
# DNG decodes, the renamed JPEG fails and a PNG is refused; the JPEG's
# inspection has its size and header, its comparison with itself sha256sum's
# digest twice; a comparison during a deep scan waits. On the split PNG of
# build-reconstruct.sh the search finds T's digest, its preview has T's size,
# and after the discard a preview is refused. Neither image changes.
. "$(dirname "$0")/testlib.sh"
for t in python3 identify exiftool convert cjpeg mkfs.fat mcopy mdel sha256sum truncate; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
recon="$KLD_FIXTURES/reconstruct/split-png.img"
[ -s "$recon" ] || { echo "missing $recon" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8

convert -size 320x200 gradient:navy-orange -fill white -draw "circle 160,100 160,50" \
  -depth 8 "$work/pic.png"
convert -size 640x480 gradient:green-yellow -depth 8 ppm:- | cjpeg -quality 85 > "$work/photo.jpg"
exiftool -q -overwrite_original -DateTimeOriginal='2021:03:04 05:06:07' -Make=Keld \
  -Model=Bench "$work/photo.jpg"
printf 'plain text\n' > "$work/note.txt"
python3 "$KLD_SOURCE_DIR/raw_probe/make_dng.py" 64 48 "$work/shot.dng"
cp "$work/photo.jpg" "$work/fake.nef"
python3 "$KLD_SOURCE_DIR/tests/fixtures/office_decoy.py" "$work"
truncate -s 16M "$work/fat.img"
mkfs.fat -F 16 -n PREVIEW "$work/fat.img" >/dev/null
# All copied before any is deleted, so none reuses another's entry or clusters.
files="pic.png photo.jpg note.txt shot.dng fake.nef twin.docx decoy.docx"
for f in $files; do mcopy -i "$work/fat.img" "$work/$f" "::/$f"; done
for f in $files; do mdel -i "$work/fat.img" "::/$f"; done
# Long enough that a deep scan of it is still running when asked.
truncate -s 512M "$work/big.img"
mkfs.fat -F 32 -n BIG "$work/big.img" >/dev/null

# The driver finds KldRawProbe and its library beside itself, where the
# build placed them.
compare "results pane through --serve" python3 "$here/preview_cmd_flow.py" "$KLD_INSPECT" "$work" "$recon"
finish
