#!/usr/bin/env bash
# Candidate previews and thumbnails through kld-inspect on a FAT image against
# the independent tools on the same files, in the same run:
# - 8192x4096 JPEG and PNG previews (decode, fit 1280x900, PNG, Base64)
#   against `convert F -resize 1280x900 png:- | base64 -w0` (goal: at most
#   1.0 of its time);
# - a 64 MiB MP4 passed whole against `base64 -w0` (goal: at least 0.8 of its
#   throughput);
# - thumbnails of 12 MiB JPEGs at edge 256 against `convert -thumbnail
#   256x256` (goal: at least 2x its rate); BENCH_THUMBS files (default 25,
#   the rate does not depend on the count);
# - an 80-slide presentation's text against `unzip -p` of the same parts
#   (goal: at most 2x its time).
# Each kld-inspect run is the one checked first, its whole reply printed (to
# /dev/null), opening the image and listing the volume included: nothing is
# taken off one side (the driver's fixed cost, its binary preview of the same
# row, is printed apart, for reading only).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in convert ffmpeg base64 unzip mkfs.fat mcopy mdel python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
export MTOOLS_SKIP_CHECK=1
thumbs=${BENCH_THUMBS:-25}
# The large picture, the clip's MiB, the photo's size and MiB (smaller on
# small inputs).
big=$(bench_size 8192x4096 1024x512)
clip_mib=$(bench_size 64 4)
photo=$(bench_size 2400x1800 600x450)
photo_mib=$(bench_size 12 1)
work="$BENCH_TMP/preview"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

convert -seed 9 -size "$big" plasma:fractal -quality 90 "$work/big.jpg"
convert "$work/big.jpg" "$work/big.png"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=1280x720:rate=30 -t $((clip_mib * 30 / 64 + 1)) -c:v mpeg4 \
  -b:v 40M "$work/clip.mp4"
truncate -s "${clip_mib}M" "$work/clip.mp4"
# A JPEG of photo_mib: noise at full quality, padded after its end marker.
convert -seed 3 -size "$photo" xc: +noise Random -quality 99 "$work/photo.jpg"
[ "$(stat -c %s "$work/photo.jpg")" -le $((photo_mib << 20)) ] || bench_fail "preview: photo.jpg past $photo_mib MiB"
truncate -s $((photo_mib << 20)) "$work/photo.jpg"
python3 - "$work/deck.pptx" <<'PY'
import sys, zipfile
A = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(1, 81):
        runs = "".join(f"<a:p><a:r><a:t>Slide {i} line {k} with some words</a:t></a:r></a:p>"
                       for k in range(40))
        z.writestr(f"ppt/slides/slide{i}.xml", f'<p:sld xmlns:p="p" {A}>{runs}</p:sld>')
PY

img="$work/bench.img"
truncate -s $(( (thumbs * photo_mib + 256) ))M "$img"
mkfs.fat -F 32 "$img" >/dev/null
for f in big.jpg big.png clip.mp4 deck.pptx; do mcopy -i "$img" "$work/$f" "::/$f"; done
for ((i = 0; i < thumbs; i++)); do mcopy -i "$img" "$work/photo.jpg" "::/p$i.jpg"; done
# Previews read deleted files (a live file needs a virtual partition scope).
for f in big.jpg big.png clip.mp4 deck.pptx; do mdel -i "$img" "::/$f"; done
for ((i = 0; i < thumbs; i++)); do mdel -i "$img" "::/p$i.jpg"; done
ids="$work/ids"
"$KLD_INSPECT" ls "$img" --deleted | python3 -c 'import json, sys
for l in sys.stdin:
    j = json.loads(l)
    print(j["original_name"][1:].lower(), j["id"])' > "$ids"
id_of() { awk -v n="${1:1}" '$1 == n { print $2 }' "$ids"; }
preview() { "$KLD_INSPECT" preview "$img" --id "$(id_of "$1")"; }
# Every timed run must have produced its rendering.
for f in big.jpg big.png clip.mp4 deck.pptx; do
  # grep -c into a pipe reads to the end: a reader that stopped at the first
  # match would leave the driver to die of a broken pipe under pipefail.
  [ "$(preview "$f" | grep -c '"kind":"[a-z]*","mime":[^,]*,"data":"[^"]')" -gt 0 ] || bench_fail "preview: $f gave no preview: $(preview "$f" | cut -c 1-300)"
done

for f in big.jpg big.png; do
  id=$(id_of "$f")
  ours=$(median_seconds "'$KLD_INSPECT' preview '$img' --id $id")
  ref=$(median_seconds "convert '$work/$f' -resize 1280x900 png:- | base64 -w0")
  echo "preview $big ${f#big.}: ours ${ours}s, convert | base64 ${ref}s, ratio ours/reference $(ratio "$ours" "$ref")  goal <= 1.0"
done
id=$(id_of clip.mp4)
ours=$(median_seconds "'$KLD_INSPECT' preview '$img' --id $id")
fixed=$(median_seconds "'$KLD_INSPECT' preview '$img' --id $id --binary")
ref=$(median_seconds "base64 -w0 '$work/clip.mp4'")
echo "preview $clip_mib MiB mp4: ours ${ours}s (of which the driver's fixed cost about ${fixed}s), base64 -w0 ${ref}s, throughput ratio ours/base64 $(ratio "$ref" "$ours")  goal >= 0.8"

list="$work/thumb-ids"
for ((i = 0; i < thumbs; i++)); do id_of "p$i.jpg"; done > "$list"
[ "$(wc -l < "$list")" -eq "$thumbs" ] || bench_fail "preview: thumbnail ids missing"
[ "$("$KLD_INSPECT" thumbnail "$img" --id "$(sed -n 1p "$list")" --edge 256 | grep -c '"mime":"image/jpeg"')" -gt 0 ] ||
  bench_fail "preview: no thumbnail"
# The first failing run of a loop ends it with its status.
our_thumbnails() {
  local id
  while read -r id; do "$KLD_INSPECT" thumbnail "$img" --id "$id" --edge 256 || return; done < "$list"
}
convert_thumbnails() {
  bench_repeat "$thumbs" "convert '$work/photo.jpg' -thumbnail 256x256 jpg:-"
}
ours=$(median_seconds our_thumbnails)
ref=$(median_seconds convert_thumbnails)
echo "thumbnails of $thumbs $photo_mib MiB JPEGs at 256: ours ${ours}s, convert -thumbnail ${ref}s, rate ratio ours/convert $(ratio "$ref" "$ours")  goal >= 2"

id=$(id_of deck.pptx)
ours=$(median_seconds "'$KLD_INSPECT' preview '$img' --id $id")
fixed=$(median_seconds "'$KLD_INSPECT' preview '$img' --id $id --binary")
ref=$(median_seconds "unzip -p '$work/deck.pptx' 'ppt/slides/*.xml'")
echo "preview 80-slide pptx text: ours ${ours}s (of which the driver's fixed cost about ${fixed}s), unzip -p ${ref}s, ratio ours/unzip $(ratio "$ours" "$ref")  goal <= 2.0"
