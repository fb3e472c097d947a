#!/usr/bin/env bash
# Photo metadata per candidate against exiftool on the same files, in the
# same run: 1,000 exiftool-tagged JPEGs and 50 synthetic 40 MiB .nef files
# (dated only in their JPEG preview) as deleted files of a FAT image, read by
# `kld-inspect photo IMG --all` (each candidate in its own photo lane run),
# against `exiftool -fast2 -j` over the same files as plain files. Prints the
# candidates per second of both and their ratio (goal: at least 5), and the
# bytes read per RAW file.
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in exiftool cjpeg convert mkfs.fat mcopy mdel python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
export MTOOLS_SKIP_CHECK=1
# The JPEGs, the RAW files and their sensor MiB (20, 2 and 4 on small inputs).
jpegs=$(bench_size 1000 20)
raws=$(bench_size 50 2)
sensor_mib=$(bench_size 40 4)
work="$BENCH_TMP/photo-$jpegs-$raws-$sensor_mib"
files="$work/files"
img="$work/photos.img"
if [ ! -f "$work/.done" ]; then
  rm -rf "$work"
  mkdir -p "$files"
  convert -size 640x480 gradient:navy-orange -depth 8 "ppm:$work/p.ppm"
  cjpeg -quality 85 "$work/p.ppm" > "$work/p.jpg"
  convert -size 1600x1200 gradient:orange-navy -depth 8 "ppm:$work/l.ppm"
  cjpeg -quality 90 "$work/l.ppm" > "$work/l.jpg"
  exiftool -q -overwrite_original -DateTimeOriginal='2024:05:06 07:08:09' -Make=Acme -Model=X \
    -FNumber=2.8 -ExposureTime=1/250 -ISO=400 "$work/p.jpg"
  exiftool -q -overwrite_original -DateTimeOriginal='2022:08:15 16:30:00' "$work/l.jpg"
  for i in $(seq -w 1 "$jpegs"); do cp "$work/p.jpg" "$files/P$i.JPG"; done
  python3 "$BENCH_ROOT/tests/fixtures/make_tiff_raw.py" "$work/r.nef" --make NIKON --model D \
    --jpeg ifd1:"$work/p.jpg" --jpeg sub:"$work/l.jpg" --sensor $((sensor_mib << 20))
  for i in $(seq -w 1 "$raws"); do cp "$work/r.nef" "$files/R$i.NEF"; done
  truncate -s $((jpegs / 10 + raws * (sensor_mib + 1) + 300))M "$img"
  mkfs.fat -F 32 "$img" >/dev/null
  mcopy -i "$img" "$files"/* ::/
  for f in "$files"/*; do echo "::/$(basename "$f")"; done | xargs mdel -i "$img"
  touch "$work/.done"
fi
count=$(ls "$files" | wc -l)
"$KLD_INSPECT" photo "$img" --all > "$work/ours.jsonl"
lines=$(wc -l < "$work/ours.jsonl")
dated=$(grep -c '"date_taken":"20' "$work/ours.jsonl" || true)
[ "$lines" -eq "$count" ] && [ "$dated" -eq "$count" ] ||
  bench_fail "photo: $lines lines, $dated dated, of $count candidates"
ours=$(median_seconds "'$KLD_INSPECT' photo '$img' --all")
theirs=$(median_seconds "exiftool -fast2 -j '$files' > /dev/null")
ours_rate=$(awk -v n="$count" -v t="$ours" 'BEGIN {printf "%.1f", n / t}')
theirs_rate=$(awk -v n="$count" -v t="$theirs" 'BEGIN {printf "%.1f", n / t}')
per_raw=$(python3 - "$work/ours.jsonl" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
raw = [r for r in rows if r["name"].upper().endswith(".NEF")]
size = sum(r["read_bytes"] for r in raw) // len(raw)
reads = sum(r["reads"] for r in raw) / len(raw)
print(f"{size} bytes in {reads:.1f} reads")
PY
)
echo "photo metadata: $count candidates; ours $ours_rate/s, exiftool -fast2 $theirs_rate/s;" \
  "ratio $(ratio "$theirs" "$ours") (goal >= 5); per RAW ($sensor_mib MiB): $per_raw"
