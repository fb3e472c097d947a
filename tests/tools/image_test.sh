#!/usr/bin/env bash
# fixtures: images
# kld-inspect image on pictures made by the real tools, against the
# independent readers: sizes equal identify's; the decoded pixels, written as
# PNG, equal PIL's decoding (and djpeg's for JPEG, dwebp's for WebP) in mean
# sample difference, so a swapped channel or a flipped picture fails; every
# PNG written passes pngcheck; the callers' fitted, thumbnail and reduced
# sizes; the thumbnail JPEG is quality 75 RGB by identify; the seven
# unsupported signatures give code 255; each caller's limits refuse with its
# own text.
. "$(dirname "$0")/testlib.sh"
PIL=/usr/bin/python3
for t in identify djpeg dwebp pngcheck python3 "$PIL"; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
"$PIL" -c 'import PIL' || { echo "missing python3-pil (run scripts/setup)" >&2; exit 1; }
dir="$KLD_FIXTURES/images"
oracle="$(dirname "$0")/image_oracle.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ -s "$dir/MANIFEST" ] || { echo "missing $dir/MANIFEST" >&2; exit 1; }

# json_get JSON KEY...: the values of the driver's line, space-separated.
json_get() {
  python3 -c '
import json, sys
j = json.loads(sys.argv[1])
print(" ".join(str(j[k]) for k in sys.argv[2:]))' "$@"
}
# The largest entry identify lists (icons hold several), else the first frame.
identify_size() {
  case $1 in
    *.ico) identify -format '%w %h\n' "$1" | awk '{ a = $1 * $2; if (a > best) { best = a; s = $0 } } END { print s }' ;;
    *) identify -format '%w %h' "$1[0]" ;;
  esac
}

# size_agrees NAME: our size and colour, and identify's size.
size_agrees() {
  local name=$1 colour=$2 line ours theirs
  line=$(inspect image "$dir/$name")
  ours=$(json_get "$line" width height)
  theirs=$(identify_size "$dir/$name")
  [ -n "$theirs" ] || echo "identify printed nothing for $name"
  [ "$ours" == "$theirs" ] || echo "size $ours, identify $theirs"
  [ "$(json_get "$line" colour)" == "$colour" ] || echo "colour $(json_get "$line" colour), want $colour"
  echo "$KLD_COMPARED"
}
# pixels_agree NAME: our decoding written as PNG, against PIL and the
# format's own reference decoder.
pixels_agree() {
  local name=$1 out="$tmp/$1.png"
  inspect image "$dir/$name" --out "$out" > /dev/null
  pngcheck -q "$out" > /dev/null || echo "pngcheck refused our PNG of $name"
  "$PIL" "$oracle" "$dir/$name" "$out" | sed '$d'
  case $name in
    *.jpg)
      djpeg -pnm "$dir/$name" > "$tmp/$name.pnm"
      "$PIL" "$oracle" "$tmp/$name.pnm" "$out" | sed 's/^/djpeg: /; $d' ;;
    *.webp)
      dwebp -quiet "$dir/$name" -o "$tmp/$name.ref.png"
      "$PIL" "$oracle" "$tmp/$name.ref.png" "$out" | sed 's/^/dwebp: /; $d' ;;
  esac
  echo "$KLD_COMPARED"
}

while read -r name colour; do
  compare "size $name" size_agrees "$name" "$colour"
  compare "pixels $name" pixels_agree "$name"
done < "$dir/MANIFEST"

# The callers' sizes: the preview box (enlarging), thumbnails, the
# reconstruction preview's reduction; each written picture checked by the
# independent readers.
sized() {  # sized WANT FILE ARGS...: driver and identify agree on WANT
  local want=$1 file=$2 out="$tmp/sized.png" line
  shift 2
  line=$(inspect image "$dir/$file" "$@" --out "$out")
  [ "$(json_get "$line" width height)" == "$want" ] || echo "driver says $(json_get "$line" width height)"
  [ "$(identify -format '%w %h' "$out")" == "$want" ] || echo "identify says $(identify -format '%w %h' "$out")"
  pngcheck -q "$out" > /dev/null || echo "pngcheck refused the picture"
  echo "$KLD_COMPARED"
}
while read -r want_w want_h file args; do
  # shellcheck disable=SC2086
  compare "sized $file $args" sized "$want_w $want_h" "$file" $args
done <<'SIZES'
1280 640 size-100x50.png --fit 1280x900
1200 900 size-4000x3000.jpg --fit 1280x900
256 128 size-100x50.png --thumbnail 256
160 120 size-4000x3000.jpg --thumbnail 160
640 100 size-641x100.png --reduce 640
640 200 size-640x200.png --reduce 640
1200 900 jpeg-baseline.jpg --fit 1280x900
SIZES
# A fitted picture is still the picture: PIL's own resize of the original to
# the same size is the reference.
fitted_agrees() {
  inspect image "$dir/png-rgb.png" --fit 1280x900 --out "$tmp/fit.png" > /dev/null
  "$PIL" -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).resize((1200, 900), Image.BOX).save(sys.argv[2])' \
    "$dir/png-rgb.png" "$tmp/fit-ref.png"
  "$PIL" "$oracle" "$tmp/fit-ref.png" "$tmp/fit.png" 2
}
compare "fitted pixels" fitted_agrees

# The thumbnail's JPEG: quality 75, 8-bit RGB, by identify.
thumbnail_jpeg() {
  local file=$1 want=$2
  inspect image "$dir/$file" --thumbnail 256 --out "$tmp/thumb.jpg" > /dev/null
  local got
  got=$(identify -format '%m %w %h %Q %[colorspace] %z' "$tmp/thumb.jpg")
  [ "$got" == "$want" ] || echo "identify says [$got], want [$want]"
  echo "$KLD_COMPARED"
}
compare "thumbnail jpeg of RGBA" thumbnail_jpeg png-rgba.png "JPEG 256 192 75 sRGB 8"
compare "thumbnail jpeg of grey" thumbnail_jpeg jpeg-gray.jpg "JPEG 256 192 75 sRGB 8"

# Signatures of formats that are not decoded: code 255, a refusal.
unsupported() {  # unsupported FILE FORMAT
  local line
  line=$("$KLD_INSPECT" image "$dir/$1" 2> /dev/null || true)
  [ -n "$line" ] || echo "no line printed"
  [ "$(json_get "$line" format code width)" == "$2 255 None" ] || echo "got $line"
  echo "$KLD_COMPARED"
}
while read -r file format; do
  compare "unsupported $file" unsupported "$file" "$format"
  check_eq "unsupported $file refused" "Image signature not found" "$(refusal image "$dir/$file")"
done <<'OTHER'
other.dds dds
other.hdr radiance
other.avif avif
other.exr openexr
other.qoi qoi
other.ppm pnm
other.ff farbfeld
OTHER

# Each caller's limits: a picture that decodes gives its size; a refusal
# gives the caller's own text.
PREVIEW_TEXT="Image signature found, but decoding failed. The file may be damaged, overwritten or exceed the decoded-image limit. Use Hex to inspect bytes."
decodes() {  # decodes WANT FILE ARGS...
  local want=$1 file=$2 line
  shift 2
  line=$(inspect image "$dir/$file" "$@")
  [ "$(json_get "$line" width height)" == "$want" ] || echo "got $line"
  echo "$KLD_COMPARED"
}
while read -r want_w want_h file args; do
  # shellcheck disable=SC2086
  compare "decodes $file $args" decodes "$want_w $want_h" "$file" $args
done <<'DECODES'
8192 1 size-8192x1.png
8192 1 size-8192x1.jpg
8192 5461 size-8192x5461.png
8192 4096 size-8192x4096.png
20000 100 size-20000x100.png --limits export
4096 1 size-4096x1.png --limits recon-png
4096 16 size-4096x16.jpg --limits recon-jpeg --size 4096x16
320 240 jpeg-cut-eoi.jpg
320 240 jpeg-scans-400.jpg
DECODES
while IFS='|' read -r text file args; do
  # shellcheck disable=SC2086
  check_eq "refuses $file $args" "$text" "$(refusal image "$dir/$file" $args)"
done <<REFUSALS
$PREVIEW_TEXT|size-8193x1.png|
$PREVIEW_TEXT|size-8193x1.jpg|
$PREVIEW_TEXT|size-8192x5462.png|
$PREVIEW_TEXT|size-20000x100.png|
$PREVIEW_TEXT|jpeg-cut.jpg|
$PREVIEW_TEXT|jpeg-scans-526.jpg|
Image could not be decoded|size-8193x1.png|--thumbnail 160
No complete decodable referenced JPEG within extraction limits|size-20001x1.png|--limits export
Reconstruction decode revalidation failed|size-4097x1.png|--limits recon-png
Reconstruction decode revalidation failed|size-4097x1.jpg|--limits recon-jpeg --size 4097x1
Reconstruction decode revalidation failed|size-4096x1.png|--limits recon-png --size 4096x2
Reconstruction decode revalidation failed|size-4096x16.jpg|--limits recon-png --size 4096x16
Preview time budget exceeded|size-8192x5461.png|--budget-ms 1
REFUSALS
# The JPEG of 526 scans and the cut one with FF D9 back are pictures to the
# independent decoder too (djpeg warns and decodes; it also decodes a cut
# JPEG by supplying an end marker, which our reader never does).
djpeg_size() { djpeg -pnm "$1" 2> /dev/null | identify -format '%w %h' - 2> /dev/null || true; }
check_oracle "djpeg decodes the cut JPEG with FF D9" "320 240" "$(djpeg_size "$dir/jpeg-cut-eoi.jpg")"
check_oracle "djpeg decodes 526 scans" "320 240" "$(djpeg_size "$dir/jpeg-scans-526.jpg")"
finish
