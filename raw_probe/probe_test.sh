#!/usr/bin/env bash
# KldRawProbe's verdicts on real inputs, against LibRaw's own raw-identify.
set -euo pipefail
: "${KLD_RAW_PROBE:?}" "${KLD_SOURCE_DIR:?}"
# The decoder library is not built with the sanitizers; its own allocations
# are not ours to report.
export ASAN_OPTIONS=detect_leaks=0
command -v raw-identify >/dev/null || { echo "raw-identify missing (run scripts/setup)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gen="$KLD_SOURCE_DIR/raw_probe/make_dng.py"
passes=0 failures=0
check() {  # check NAME EXPECTED-REGEX ACTUAL
  if [[ "$3" =~ $2 ]]; then passes=$((passes + 1)); else
    failures=$((failures + 1)); echo "FAIL $1: [$3] does not match [$2]" >&2; fi
}
probe() { "$KLD_RAW_PROBE" < "$1"; }

python3 "$gen" 64 48 "$work/ok.dng"
size=$(raw-identify -v "$work/ok.dng" | sed -n 's/^Full size: *\([0-9]*\) x \([0-9]*\)$/\1 \2/p')
w=${size% *} h=${size#* }
out=$(probe "$work/ok.dng")
check "decodable" "^\\{\"status\":\"RAW Decodable\",\"width\":$w,\"height\":$h,\"data_errors\":0,\"layout_checked\":true,\"note\":\"TIFF directory/value/strip/tile/JPEG extents fit reconstructed bytes\\. LibRaw [^\"]*: sensor unpack returned 0; 0 data-error callbacks\\. Successful unpack does not establish original file length, historical identity or absence of pixel corruption\\.\"\\}$" "$out"

len=$(stat -c %s "$work/ok.dng")
head -c $((len - 10)) "$work/ok.dng" > "$work/cut.dng"
out=$(probe "$work/cut.dng")
check "truncated" "^\\{\"status\":\"RAW Decode failed\",\"width\":0,\"height\":0,\"data_errors\":0,\"layout_checked\":false,\"note\":\"Independent RAW structure check failed: TIFF reference ends at byte $len, beyond reconstructed length $((len - 10))\"\\}$" "$out"

head -c 65536 /dev/urandom | tr '\000-\377' '\100-\377\000-\077' > "$work/random.bin"
printf 'XXXXXXXX' | dd of="$work/random.bin" conv=notrunc status=none
out=$(probe "$work/random.bin")
check "random bytes" "^\\{\"status\":\"RAW Unverified\",\"width\":0,\"height\":0,\"data_errors\":0,\"layout_checked\":false,\"note\":\"LibRaw [^\"]*: open returned -2; unsupported camera or invalid input is possible\\.\"\\}$" "$out"

out=$("$KLD_RAW_PROBE" < /dev/null)
check "empty" '^\{"status":"RAW Unverified","width":0,"height":0,"data_errors":0,"layout_checked":false,"note":"RAW input exceeds 256 MiB or is empty"\}$' "$out"
out=$(head -c $((256 * 1024 * 1024 + 1)) /dev/zero | "$KLD_RAW_PROBE")
check "too large" '"note":"RAW input exceeds 256 MiB or is empty"' "$out"

python3 "$gen" 20001 8000 "$work/huge.dng" --data-bytes 4096
out=$(probe "$work/huge.dng")
check "sensor over limit" '^\{"status":"RAW Unverified","width":0,"height":0,"data_errors":0,"layout_checked":false,"note":"Sensor dimensions exceed decoder safety limit"\}$' "$out"
python3 "$gen" 20000 8000 "$work/limit.dng" --data-bytes 4096
out=$(probe "$work/limit.dng")
check "sensor at limit is unpacked" '"width":20000,"height":8000,.*sensor unpack returned' "$out"

# A tool folder whose library copy has one byte changed loads nothing.
mkdir "$work/tool"
cp "$KLD_RAW_PROBE" "$work/tool/KldRawProbe"
cp "$(dirname "$KLD_RAW_PROBE")/libraw.so" "$work/tool/libraw.so"
printf '\x55' | dd of="$work/tool/libraw.so" bs=1 seek=4096 conv=notrunc status=none
flipped=$(sha256sum "$work/tool/libraw.so" | cut -d' ' -f1)
out=$("$work/tool/KldRawProbe" < "$work/ok.dng")
check "flipped library" "^\\{\"status\":\"RAW Unverified\",\"width\":0,\"height\":0,\"data_errors\":0,\"layout_checked\":false,\"note\":\"LibRaw shared library hash mismatch: $flipped\"\\}$" "$out"
rm "$work/tool/libraw.so"
out=$("$work/tool/KldRawProbe" < "$work/ok.dng")
check "missing library" '"status":"RAW Unverified".*"note":"No such file or directory"' "$out"

# Loader variables from the parent do not reach the run: the probe starts
# itself again without them. A preloaded library notes its load and its
# unload at exit in a log; a probe that went on in the image the loader
# built (with the library in it) would leave both lines, the restarted one
# leaves the load only, and never loads it again.
command -v cc >/dev/null || { echo "cc missing (run scripts/setup)" >&2; exit 1; }
cat > "$work/marker.c" <<'C'
#include <stdio.h>
static void note(const char* what) {
  FILE* f = fopen(LOG, "a");
  if (f) { fprintf(f, "%s\n", what); fclose(f); }
}
__attribute__((constructor)) static void loaded(void) { note("loaded"); }
__attribute__((destructor)) static void unloaded(void) { note("unloaded"); }
C
cc -shared -fPIC -DLOG="\"$work/marker.log\"" -o "$work/marker.so" "$work/marker.c"
# The library itself works: a plain program started with it leaves both.
LD_PRELOAD="$work/marker.so" /bin/true
check "preloaded library notes itself" '^loaded
unloaded$' "$(cat "$work/marker.log")"
rm "$work/marker.log"
out=$(LD_PRELOAD="$work/marker.so" LD_LIBRARY_PATH="$work" LD_AUDIT=/nonexistent/audit.so \
  "$KLD_RAW_PROBE" < "$work/ok.dng" 2>/dev/null)
check "loader variables dropped: still decodes" '"status":"RAW Decodable"' "$out"
check "loader variables dropped: restarted without them" '^loaded$' "$(cat "$work/marker.log")"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
