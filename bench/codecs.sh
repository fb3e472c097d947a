#!/usr/bin/env bash
# The codec layer against ImageMagick and coreutils on the same files, in the
# same run: 4000x3000 JPEG, PNG, WebP and TIFF decoded against `convert F
# rgb:/dev/null` (goal: at most 1.0 of its time); an 8192x4096 JPEG fitted to
# 1280x900, encoded as PNG and Base64'd against `convert F -resize 1280x900
# png:- | base64 -w0` (goal: at most 0.5); Base64 of 64 MiB against `base64
# -w0` (goal: at least 0.9 of its throughput).
# Program side: kld-codecs-bench.
. "$(dirname "$0")/lib.sh"
BENCH_BIN=$(bench_driver kld-codecs-bench)
# The photo, the large picture (2:1, so its preview is 1280x640) and the
# Base64 input's MiB, smaller on small inputs.
photo_size=$(bench_size 4000x3000 800x600)
big_size=$(bench_size 8192x4096 2048x1024)
blob_mib=$(bench_size 64 4)
for t in convert cwebp base64 python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
photo="$BENCH_TMP/codecs-$photo_size.ppm"
[ -f "$photo" ] || convert -seed 5 -size "$photo_size" plasma:fractal -depth 8 "$photo"
[ -f "$BENCH_TMP/codecs-$photo_size.jpg" ] || convert "$photo" -quality 90 "$BENCH_TMP/codecs-$photo_size.jpg"
[ -f "$BENCH_TMP/codecs-$photo_size.png" ] || convert "$photo" PNG24:"$BENCH_TMP/codecs-$photo_size.png"
[ -f "$BENCH_TMP/codecs-$photo_size.webp" ] ||
  cwebp -quiet -q 90 "$BENCH_TMP/codecs-$photo_size.png" -o "$BENCH_TMP/codecs-$photo_size.webp"
[ -f "$BENCH_TMP/codecs-$photo_size.tif" ] || convert "$photo" -compress lzw "$BENCH_TMP/codecs-$photo_size.tif"
big="$BENCH_TMP/codecs-$big_size.jpg"
[ -f "$big" ] || convert -seed 9 -size "$big_size" plasma:fractal -quality 90 "$big"
blob="$BENCH_TMP/codecs-${blob_mib}m.bin"
[ -f "$blob" ] || python3 -c "import random,sys; sys.stdout.buffer.write(random.Random(4).randbytes(int(sys.argv[1]) << 20))" "$blob_mib" > "$blob"

for ext in jpg png webp tif; do
  f="$BENCH_TMP/codecs-$photo_size.$ext"
  [ "$("$BENCH_BIN" decode "$f")" == "${photo_size/x/ }" ] || bench_fail "codecs: $f did not decode"
  ours=$(median_seconds "'$BENCH_BIN' decode '$f'")
  ref=$(median_seconds "convert '$f' rgb:/dev/null")
  echo "codecs decode $photo_size $ext: ours ${ours}s, convert ${ref}s, ratio ours/convert $(ratio "$ours" "$ref")  goal <= 1.0"
done

"$BENCH_BIN" preview "$big" | base64 -d | identify -format '%w %h' - | grep -qx '1280 640' ||
  bench_fail "codecs: the preview of $big is not a 1280x640 PNG"
ours=$(median_seconds "'$BENCH_BIN' preview '$big' > /dev/null")
ref=$(median_seconds "convert '$big' -resize 1280x900 png:- | base64 -w0 > /dev/null")
echo "codecs preview $big_size jpg (decode, fit 1280x900, PNG, Base64): ours ${ours}s, convert | base64 ${ref}s, ratio ours/reference $(ratio "$ours" "$ref")  goal <= 0.5"

cmp -s <("$BENCH_BIN" base64 "$blob") <(base64 -w0 "$blob") || bench_fail "codecs: Base64 differs from base64 -w0"
ours=$(median_seconds "'$BENCH_BIN' base64 '$blob' > /dev/null")
ref=$(median_seconds "base64 -w0 '$blob' > /dev/null")
cat_t=$(median_seconds "cat '$blob' > /dev/null")
echo "codecs base64 $blob_mib MiB: ours ${ours}s, base64 -w0 ${ref}s, cat ${cat_t}s, throughput ratio ours/base64 $(ratio "$ref" "$ours")  goal >= 0.9"
