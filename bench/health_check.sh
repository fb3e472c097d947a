#!/usr/bin/env bash
# Content checking of large samples: kld-inspect health (detection, the ZIP or
# PNG checker with its CRCs, zero sampling, the verdict) against the
# independent checker on the same file in the same run: `unzip -tq` on a
# 48 MiB stored ZIP and `pngcheck -q` on a large PNG; cat shows the read
# ceiling. Prints our time as a fraction of the reference's (goal: at most 1.0).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in zip unzip pngcheck convert python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
zipf="$BENCH_TMP/health-stored-48m.zip"
pngf="$BENCH_TMP/health-large.png"
if [ ! -f "$zipf" ]; then
  d=$(mktemp -d)
  for i in 1 2 3; do
    python3 -c "import random,sys; sys.stdout.buffer.write(random.Random($i).randbytes(16 << 20))" > "$d/part$i.bin"
  done
  (cd "$d" && zip -q -X -0 "$zipf" part1.bin part2.bin part3.bin)
  rm -rf "$d"
fi
[ -f "$pngf" ] || convert -seed 3 -size 3000x2000 plasma:fractal "$pngf"

# Both sides give the same verdict before anything is timed: every stored
# entry verified (unzip -t's count of tested entries), the PNG valid
# (pngcheck's "OK").
ours_zip=$("$KLD_INSPECT" health "$zipf" | sed -n 's/.*"detail":"\([0-9]*\) stored entries verified".*/\1/p')
ref_zip=$(unzip -t "$zipf" | grep -c '^ *testing: .* OK$') || bench_fail "unzip -t refused the ZIP"
bench_agree "ZIP entries verified (ours, unzip -t)" "$ours_zip" "$ref_zip"
ours_png=$("$KLD_INSPECT" health "$pngf" | grep -q '"status":"valid"' && echo valid)
ref_png=$(pngcheck -q "$pngf" >/dev/null && echo valid) || bench_fail "pngcheck refused the PNG"
bench_agree "PNG verdict (ours, pngcheck)" "$ours_png" "$ref_png"

for f in "$zipf" "$pngf"; do
  size=$(stat -c %s "$f")
  cat_t=$(median_seconds "cat '$f' > /dev/null")
  ours_t=$(median_seconds "'$KLD_INSPECT' health '$f'")
  case $f in
    *.zip) ref=unzip; ref_t=$(median_seconds "unzip -tq '$f'") ;;
    *) ref=pngcheck; ref_t=$(median_seconds "pngcheck -q '$f'") ;;
  esac
  echo "health_check $(basename "$f") ($size bytes): ours ${ours_t}s, $ref ${ref_t}s, cat ${cat_t}s"
  echo "health_check $(basename "$f"): ratio ours/$ref $(ratio "$ours_t" "$ref_t")"
done
