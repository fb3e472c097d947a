#!/usr/bin/env bash
# The RAW probe client on a 64 MiB DNG made by raw_probe/make_dng.py: one
# confined child run fed from the client's writer thread, against the tool
# fed straight from the file (KldRawProbe < file). Both must answer "RAW
# Decodable". Prints the tool's own time as a fraction of the client's
# (goal: at least 0.9, the client adds little to the decode).
. "$(dirname "$0")/lib.sh"
tool="$BUILD_DIR/raw_probe/KldRawProbe"
client="$BUILD_DIR/bench/drivers/kld-raw-probe-bench"
if [ ! -x "$tool" ] || [ ! -x "$client" ]; then
  "$BENCH_ROOT/scripts/build" release KldRawProbe kld-raw-probe-bench >/dev/null
fi
command -v python3 >/dev/null || { echo "python3 missing (run scripts/setup)" >&2; exit 1; }
dng="$BENCH_TMP/raw-64m.dng"
[ -f "$dng" ] || python3 "$BENCH_ROOT/raw_probe/make_dng.py" 4096 8192 "$dng"
"$tool" < "$dng" | grep -q '"status":"RAW Decodable"' || { echo "the tool does not decode $dng" >&2; exit 1; }
"$client" "$tool" "$dng" | grep -q '^RAW Decodable ' || { echo "the client does not decode $dng" >&2; exit 1; }
# The two runs alternate: each takes a quarter of a second, and a slow spell
# of the machine would otherwise fall on one side only.
read -r ours ref < <(median_seconds_alternating "'$client' '$tool' '$dng'" "'$tool' < '$dng'")
echo "64 MiB DNG: client ${ours}s, KldRawProbe < file ${ref}s"
echo "speed ratio (tool alone / client): $(ratio "$ref" "$ours")  goal >= 0.9"
