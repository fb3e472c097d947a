#!/usr/bin/env bash
# KldRawProbe and the shipped libraw.so lie beside every program the tree
# builds that looks for them (Keldara, keldara-e2e, kld-inspect), the same
# bytes as built; the test driver's own lookup finds them; and `cmake
# --install` lays out the same folder, whose probe decodes a DNG that
# make_dng.py wrote (its library copy is the one it accepts).
set -euo pipefail
: "${KLD_BUILD_DIR:?}" "${KLD_SOURCE_DIR:?}"
export ASAN_OPTIONS=detect_leaks=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0 failures=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then passes=$((passes + 1)); else
    failures=$((failures + 1)); echo "FAIL $1" >&2; fi
}
same() { [ -s "$1" ] && [ -s "$2" ] && cmp -s "$1" "$2"; }

built=$KLD_BUILD_DIR/raw_probe
for program in app/Keldara tests/tools/keldara-e2e tests/tools/kld-inspect; do
  dir=$(dirname "$KLD_BUILD_DIR/$program")
  check "$program is built" test -x "$KLD_BUILD_DIR/$program"
  for file in KldRawProbe libraw.so; do
    check "$file beside $program" same "$built/$file" "$dir/$file"
  done
done
check "KldRawProbe beside the programs can be run" test -x "$KLD_BUILD_DIR/app/KldRawProbe"

reply=$("$KLD_BUILD_DIR/tests/tools/kld-inspect" command raw_decoder_available '{}')
check "the driver finds the decoder beside itself ($reply)" \
  test "$reply" = '{"command":"raw_decoder_available","ok":true,"reply":true}'

# Stripped, as an install would be: the sanitizer tree's program is large.
cmake --install "$KLD_BUILD_DIR" --prefix "$work/prefix" --strip >"$work/install.log"
installed=$work/prefix/lib/keldara
check "the installed folder holds the program and the decoder ($(ls "$installed" | tr '\n' ' '))" \
  test "$(ls "$installed" | tr '\n' ' ')" = "Keldara KldRawProbe libraw.so "
check "the installed program can be run" test -x "$installed/Keldara"
check "the installed library is the shipped copy" same "$built/libraw.so" "$installed/libraw.so"
python3 "$KLD_SOURCE_DIR/raw_probe/make_dng.py" 64 48 "$work/ok.dng"
out=$("$installed/KldRawProbe" <"$work/ok.dng")
check "the installed probe decodes a DNG ($out)" \
  grep -q '^{"status":"RAW Decodable","width":64,"height":48,"data_errors":0,"layout_checked":true,' <<<"$out"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
