#!/usr/bin/env bash
# The RAW probe client on a 64 MiB DNG made by raw_probe/make_dng.py (one
# confined child run fed from the client's writer thread: open, sensor
# unpack and the data-error count) against LibRaw's own tools from
# libraw-bin on the same file, each a whole process: `unprocessed_raw -q`
# (open and unpack, then the sensor data written out as a PGM beside the
# file) and `raw-identify -v` (open and identify only, a floor). The client
# must answer "RAW Decodable" with the size raw-identify reports and the
# PGM's header holds. Prints the references' times as fractions of the
# client's (goal against unprocessed_raw: at least 0.9, the confinement
# and the client add little to the decode).
# Program side: kld-raw-probe-bench.
. "$(dirname "$0")/lib.sh"
tool="$BUILD_DIR/raw_probe/KldRawProbe"
if [ ! -x "$tool" ]; then
  KLD_BUILD_DIR=$BUILD_DIR "$BENCH_ROOT/scripts/build" release KldRawProbe >/dev/null
fi
client=$(bench_driver kld-raw-probe-bench)
UNPROCESSED_RAW=${UNPROCESSED_RAW:-unprocessed_raw}
RAW_IDENTIFY=${RAW_IDENTIFY:-raw-identify}
for t in python3 "$UNPROCESSED_RAW" "$RAW_IDENTIFY"; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
# RAW_BENCH_SIZE="W H" makes a smaller file (the broken-tool check).
read -r dng_w dng_h <<< "${RAW_BENCH_SIZE:-4096 8192}"
dng="$BENCH_TMP/raw-${dng_w}x${dng_h}.dng"
[ -f "$dng" ] || python3 "$BENCH_ROOT/raw_probe/make_dng.py" "$dng_w" "$dng_h" "$dng"
ours=$("$client" "$tool" "$dng") || bench_fail "$client $tool $dng"
[[ "$ours" == "RAW Decodable "* ]] || bench_fail "the client does not decode $dng: $ours"
ours_size=$(awk '{print $3}' <<< "$ours")
identified=$("$RAW_IDENTIFY" -v "$dng") || bench_fail "$RAW_IDENTIFY -v $dng"
bench_agree "sensor size (client, raw-identify)" "$ours_size" \
  "$(sed -n 's/^Full size: *\([0-9]*\) x \([0-9]*\)$/\1x\2/p' <<< "$identified")"
rm -f "$dng.pgm"
"$UNPROCESSED_RAW" -q "$dng" || bench_fail "$UNPROCESSED_RAW -q $dng"
bench_agree "sensor size (client, unprocessed_raw's PGM)" "$ours_size" \
  "$(head -c 64 "$dng.pgm" | python3 -c 'import sys; p = sys.stdin.buffer.read().split(); print(f"{int(p[1])}x{int(p[2])}" if p[:1] == [b"P5"] else "")')"
# Each pair alternates: a run takes a quarter of a second, and a slow spell
# of the machine would otherwise fall on one side only.
read -r ours_s unpack_s <<< "$(median_seconds_alternating "'$client' '$tool' '$dng'" "'$UNPROCESSED_RAW' -q '$dng'")"
read -r ours_i identify_s <<< "$(median_seconds_alternating "'$client' '$tool' '$dng'" "'$RAW_IDENTIFY' -v '$dng'")"
rm -f "$dng.pgm"
echo "$(($(stat -c %s "$dng") >> 20)) MiB DNG: client ${ours_s}s, unprocessed_raw -q ${unpack_s}s; client ${ours_i}s, raw-identify -v ${identify_s}s"
echo "speed ratio (unprocessed_raw / client): $(ratio "$unpack_s" "$ours_s")  goal >= 0.9"
echo "speed ratio (raw-identify / client): $(ratio "$identify_s" "$ours_i")  (open and identify only: a floor)"
