#!/usr/bin/env bash
# A 2 MiB baseline JPEG deleted from a FAT16 volume where mtools laid it out
# in two runs around a live cluster (as tests/fixtures/build-reconstruct.sh
# lays out its pictures): the whole kld-inspect reconstruct process (the
# volume opened, the row found, the two-run search with the exact structure
# walk and the digest of each hypothesis) against the whole djpeg process
# decoding the same picture to /dev/null, in the same run (goal: at most 0.5
# of its time). The one hypothesis must have the picture's SHA-256 first.
# Then the search over its worst scope (512-byte clusters, 4 MiB all free, a
# trailer in every cluster) must be ended by its budgets, not by its clock.
# Program side: kld-inspect, kld-reconstruct-bench.
. "$(dirname "$0")/lib.sh"
ensure_release_build
BENCH_BIN=$(bench_driver kld-reconstruct-bench)
DJPEG=${DJPEG:-djpeg}
for t in convert cjpeg "$DJPEG" mkfs.fat mcopy mdel python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
export MTOOLS_SKIP_CHECK=1
# RECONSTRUCT_BENCH_EDGE makes a smaller picture (the broken-tool check).
edge=${RECONSTRUCT_BENCH_EDGE:-2048}
photo="$BENCH_TMP/reconstruct-$edge.ppm"
jpeg="$BENCH_TMP/reconstruct-$edge-2mib.jpg"
[ -f "$photo" ] || convert -seed 21 -size "${edge}x${edge}" plasma:fractal -depth 8 "$photo"
if [ ! -f "$jpeg" ]; then
  # The highest quality whose file stays within 2 MiB.
  for q in 98 96 94 92 90 85 80; do
    cjpeg -baseline -quality "$q" "$photo" > "$jpeg"
    [ "$(stat -c %s "$jpeg")" -le 2097152 ] && break
  done
fi
work=$(mktemp -d "$BENCH_TMP/reconstruct-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The picture fills X's three clusters, skips Y's and goes on in Z's.
img=$work/split.img
truncate -s 32M "$img"
mkfs.fat -F 16 -s 4 -S 512 -n RECON "$img" >/dev/null
head -c $((2 << 20)) /dev/zero | tr '\0' 'f' > "$work/filler"
head -c 6144 /dev/zero | tr '\0' 'x' > "$work/x"
head -c 2048 /dev/zero | tr '\0' 'y' > "$work/y"
head -c $((4 << 20)) /dev/zero > "$work/z"
mcopy -i "$img" "$work/filler" ::/FILLER.BIN
mcopy -i "$img" "$work/x" ::/X.BIN
mcopy -i "$img" "$work/y" ::/Y.BIN
mcopy -i "$img" "$work/z" ::/Z.BIN
mdel -i "$img" ::/X.BIN ::/Z.BIN
mcopy -i "$img" "$jpeg" ::/T.JPG
mdel -i "$img" ::/T.JPG
size=$(stat -c %s "$jpeg")
id=$("$KLD_INSPECT" ls "$img" --deleted | python3 -c '
import json, sys
ids = [r["id"] for r in map(json.loads, sys.stdin) if r["deleted"] and r["logical_size"] == int(sys.argv[1])]
print(ids[0] if len(ids) == 1 else "")' "$size") || bench_fail "kld-inspect ls $img --deleted"
[ -n "$id" ] || bench_fail "no one deleted row of $size bytes in $img"
found=$("$KLD_INSPECT" reconstruct "$img" --id "$id" | sed -n 1p | python3 -c '
import json, sys
r = json.loads(sys.stdin.readline())["report"]
print(r["hypotheses"][0]["sha256"] if len(r["hypotheses"]) == 1 else "%d hypotheses, %s" % (len(r["hypotheses"]), r["stop_reason"]))') ||
  bench_fail "kld-inspect reconstruct $img --id $id"
bench_agree "SHA-256 of the one hypothesis and of the picture" "$found" "$(sha256sum < "$jpeg" | cut -d' ' -f1)"
"$DJPEG" -outfile /dev/null "$jpeg" || bench_fail "$DJPEG refused $jpeg"
read -r ours ref <<< "$(median_seconds_alternating "'$KLD_INSPECT' reconstruct '$img' --id '$id'" \
  "'$DJPEG' -outfile /dev/null '$jpeg'")"
echo "reconstruct of a $size-byte baseline JPEG in two runs: kld-inspect reconstruct ${ours}s, djpeg ${ref}s (whole processes), ratio ours/djpeg $(ratio "$ours" "$ref")  goal <= 0.5"

out=$("$BENCH_BIN" worst "$jpeg") || bench_fail "$BENCH_BIN worst $jpeg"
IFS=$'\t' read -r reason seconds counts <<< "$out"
[ -n "$reason" ] && [[ "$seconds" =~ ^[0-9.]+$ ]] || bench_fail "$BENCH_BIN worst $jpeg printed no figure: [$out]"
[ "$reason" != "Cancelled or time budget reached" ] ||
  bench_fail "reconstruct: the worst case ran into the deadline ($counts)"
echo "reconstruct worst scope (512-byte clusters, 4 MiB free, a trailer per cluster): ${seconds}s, stopped by \"$reason\" ($counts)"
