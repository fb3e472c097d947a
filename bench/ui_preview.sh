#!/usr/bin/env bash
# The preview pane's two heavy roads against the public tools doing the same
# work on the same input in the same run:
#  - a 32 MiB MP4 (ffmpeg, H.264) as a preview reply, Base64 in its JSON
#    text, to the player's metadata loaded from its blob address in
#    chromium (the stand-alone preview page, a fake program), against
#    `base64 -d` of the same text; goal: at most 3 times as long, and a JS
#    heap of at most 4 times the payload;
#  - a 10 MB PDF (one page: a noise picture, written by python3 and qpdf)
#    deleted from a FAT image, its first page drawn in the real window (keldara-e2e
#    through WebDriver, under xvfb-run when there is no display), against
#    `pdftoppm -f 1 -l 1 -r 96`; goal: at most 3 times as long.
# Both sides must succeed and agree: the player's duration is ffprobe's,
# the window's page count is pdfinfo's. KLD_E2E_BIN names the window's
# program (the release tree's keldara-e2e by default).
# Program side: the page, keldara-e2e.
. "$(dirname "$0")/lib.sh"
root=$BENCH_ROOT
ui=$root/ui
[ -x "$root/.cache/node/node_modules/node/bin/node" ] && export PATH=$root/.cache/node/node_modules/node/bin:$PATH
for t in ffmpeg ffprobe base64 pdftoppm pdfinfo qpdf convert mkfs.fat mcopy mdel python3 WebKitWebDriver; do
  command -v "$t" >/dev/null || bench_fail "tool missing: $t"
done
e2e=${KLD_E2E_BIN:-$BUILD_DIR/tests/tools/keldara-e2e}
if [ ! -x "$e2e" ]; then
  KLD_BUILD_DIR=$BUILD_DIR "$root/scripts/build" release keldara-e2e >/dev/null
fi
out=$(mktemp -d "$BENCH_TMP/ui-preview.XXXXXX")
trap 'rm -rf "$out"' EXIT

# The MP4: H.264 noise at a rate that passes 32 MiB, cut there by the muxer,
# then filled to exactly 32 MiB with a trailing free box.
ffmpeg -nostdin -loglevel error -y -f lavfi -i "nullsrc=s=1280x720:r=30,geq=random(1)*255:128:128" -t 30 \
  -c:v libx264 -preset ultrafast -b:v 40M -fs 22000000 -pix_fmt yuv420p -movflags +faststart "$out/clip.mp4"
python3 - "$out/clip.mp4" <<'PY'
import os, struct, sys
path = sys.argv[1]
gap = 32 * 1024 * 1024 - os.path.getsize(path)
assert gap >= 8, gap
with open(path, "ab") as f:
    f.write(struct.pack(">I", gap) + b"free" + b"\0" * (gap - 8))
PY
base64 -w0 "$out/clip.mp4" > "$out/clip.b64"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out/clip.mp4")

# Into a folder of its own, beside a build of the same pages by the page
# suites (Vite refuses a second build of a configuration unless told).
(cd "$ui" && npx vite build --config vite.harness.config.ts --bypass-lock --outDir "$out/harness" --logLevel warn >/dev/null) ||
  bench_fail "the preview page did not build"
bench_page_scripts "$out"/harness/assets/*.js
media=$(cd "$ui" && node tests/bench/ui-preview.mjs media "$out/harness" "$out/clip.b64" "$BENCH_RUNS") ||
  bench_fail "the page's media run failed: $media"
echo "media: $media"
ref=$(median_seconds "base64 -d '$out/clip.b64' > /dev/null")
field() { printf '%s' "$1" | python3 -c "import json,sys; print(json.load(sys.stdin)[sys.argv[1]])" "$2"; }
bench_agree "the video's duration (ms)" "$(python3 -c "print(round(float('$(field "$media" duration)') * 1000))")" \
  "$(python3 -c "print(round(float('$duration') * 1000))")"
ours=$(awk -v ms="$(field "$media" ms)" 'BEGIN {printf "%.6f", ms / 1000}')
echo "ui_preview media: blob address playable in ${ours}s, base64 -d ${ref}s: $(ratio "$ours" "$ref")x (goal <= 3)"
echo "ui_preview media: JS heap $(field "$media" heap_bytes) bytes: $(awk -v r="$(field "$media" heap_ratio)" 'BEGIN {printf "%.2f", r}')x the payload (goal <= 4)"

# The PDF: one page of a 2400 x 2400 noise picture (about 9 MB as JPEG).
convert -seed 4 -size 2400x2400 xc:white +noise Random -quality 92 "$out/page.jpg"
python3 - "$out/page.jpg" "$out/raw.pdf" "$BENCH_ROOT/tests/fixtures" <<'PY'
import sys
sys.path.insert(0, sys.argv[3])
from pdf_writer import write_pdf
jpeg = open(sys.argv[1], "rb").read()
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 612] /Resources << /XObject << /I 5 0 R >> >> /Contents 4 0 R >>"]
draw = b"q 612 0 0 612 0 0 cm /I Do Q"
objs.append(b"<< /Length %d >>\nstream\n" % len(draw) + draw + b"\nendstream")
objs.append(b"<< /Type /XObject /Subtype /Image /Width 2400 /Height 2400 /ColorSpace /DeviceRGB "
            b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % len(jpeg) + jpeg + b"\nendstream")
write_pdf(sys.argv[2], objs)
PY
qpdf "$out/raw.pdf" "$out/big.pdf"
pages=$(pdfinfo "$out/big.pdf" | awk '$1 == "Pages:" {print $2}')
printf 'a small text beside the PDF\n' > "$out/note.txt"
truncate -s 64M "$out/pdf.img"
mkfs.fat -F 32 -n PDFBENCH "$out/pdf.img" >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -i "$out/pdf.img" "$out/big.pdf" ::/big.pdf
MTOOLS_SKIP_CHECK=1 mcopy -i "$out/pdf.img" "$out/note.txt" ::/note.txt
# A quick scan lists what was deleted.
MTOOLS_SKIP_CHECK=1 mdel -i "$out/pdf.img" ::/big.pdf ::/note.txt
display=()
[ -n "${DISPLAY:-}" ] || display=(xvfb-run -a)
window=$(cd "$ui" && "${display[@]}" bash "$root/tests/tools/isolated_run.sh" \
  node tests/bench/ui-preview.mjs pdf "$e2e" "$out/pdf.img" "$BENCH_RUNS" | tail -n 1) ||
  bench_fail "the window's PDF run failed: $window"
echo "pdf: $window ($(stat -c %s "$out/big.pdf") bytes)"
bench_agree "the PDF's page count" "$(field "$window" pages)" "1 / $pages"
ref=$(median_seconds "pdftoppm -f 1 -l 1 -r 96 '$out/big.pdf' '$out/ref'")
ours=$(awk -v ms="$(field "$window" ms)" 'BEGIN {printf "%.6f", ms / 1000}')
echo "ui_preview pdf: first page in the window ${ours}s, pdftoppm ${ref}s: $(ratio "$ours" "$ref")x (goal <= 3)"
