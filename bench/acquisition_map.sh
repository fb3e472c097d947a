#!/usr/bin/env bash
# The acquisition map: reading and verifying a 2,000,000-record map (two
# entries each, ~290 MB), and verify_rescued_image_bytes over a 4 GiB image
# whose map declares every byte rescued, each against sha256sum of the same
# file in the same run (goals: at least 0.25 and 0.9 of its bytes per second).
# Program side: kld-acquisition-map-bench.
. "$(dirname "$0")/lib.sh"
RECORDS=${MAP_BENCH_RECORDS:-2000000}
IMAGE_MIB=${MAP_BENCH_IMAGE_MIB:-4096}
BENCH_BIN=$(bench_driver kld-acquisition-map-bench)

map="$BENCH_TMP/acquisition-$RECORDS.kldmap"
[ -f "$map" ] || "$BENCH_BIN" make-map "$map" "$RECORDS" >/dev/null
read_line=$("$BENCH_BIN" read "$map") || bench_fail "the map reader refused $map"
bench_agree "records (map reader, written)" "$(awk '{print $2}' <<< "$read_line")" "$RECORDS"
bytes=$(stat -c %s "$map")
cat "$map" > /dev/null
ours=$(median_seconds "'$BENCH_BIN' read '$map'")
ref=$(median_seconds "sha256sum '$map'")
echo "map read: $RECORDS records, $bytes bytes: ours ${ours}s, sha256sum ${ref}s"
echo "map read ratio (ours / sha256sum bytes per second): $(ratio "$ref" "$ours")  goal >= 0.25"

image="$BENCH_TMP/acquisition-${IMAGE_MIB}m.kld.img"
if [ ! -f "$image.kldmap" ]; then
  head -c $((IMAGE_MIB * 1024 * 1024)) /dev/urandom > "$image"
  "$BENCH_BIN" map-image "$image"
fi
cat "$image" > /dev/null
verified=$("$BENCH_BIN" verify "$image" | awk '{print $2}') || bench_fail "the verification refused $image"
bench_agree "rescued bytes verified (map, image size)" "$verified" "$(stat -c %s "$image")"
ours=$(median_seconds "'$BENCH_BIN' verify '$image'")
ref=$(median_seconds "sha256sum '$image'")
echo "verify: ${IMAGE_MIB} MiB rescued: ours ${ours}s, sha256sum ${ref}s"
echo "verify ratio (ours / sha256sum bytes per second): $(ratio "$ref" "$ours")  goal >= 0.9"
