#!/usr/bin/env bash
# Imaging a 2 GiB page-cached RAW file with kld-inspect acquire (every 8 MiB
# block read, written, flushed and checkpointed before the next read; its
# digest taken while it is written) against dd bs=1M conv=fsync of the same
# file in the same run, the two taken in turn so a busy spell falls on both;
# goal: at least 0.9 of dd's bytes per second. The driver's own read-back of
# the image (its sha256_of_image, which dd has no counterpart of and the
# acquisition does not need) is left out of that figure and timed apart.
# ddrescue's figure is printed beside it. Every copy goes to the same folder,
# and a fake topology puts the two folders on two disks for the runner's fence.
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
MIB=${ACQUIRE_BENCH_MIB:-2048}
BENCH_RUNS=${BENCH_RUNS:-3}
root="$BENCH_TMP/acquire"
mkdir -p "$root/src" "$root/dst"
src="$root/src/source.img"
[ "$(stat -c %s "$src" 2>/dev/null || echo 0)" -eq $((MIB * 1048576)) ] ||
  head -c $((MIB * 1048576)) /dev/urandom > "$src"
cat "$src" > /dev/null
export KLD_INSPECT_TOPOLOGY="$root/src=1;$root/dst=2"

clean="rm -f '$root/dst/b.kld.img' '$root/dst/b.kld.img.kldmap'"
run_cmd="$clean && '$KLD_INSPECT' acquire '$src' '$root/dst/b.kld.img'"
ours_cmd="$run_cmd --no-image-digest"
dd_cmd="rm -f '$root/dst/dd.img' && dd if='$src' of='$root/dst/dd.img' bs=1M conv=fsync status=none"
rescue_cmd="rm -f '$root/dst/r.img' '$root/dst/r.map' && ddrescue -q '$src' '$root/dst/r.img' '$root/dst/r.map'"

# A run that does not end complete, with the source's digest, is no figure.
sh -c "$run_cmd" > "$root/last.txt"
want=$(sha256sum "$src" | cut -d' ' -f1)
grep -q "\"outcome\":\"complete\".*\"sha256_of_image\":\"$want\"" "$root/last.txt" ||
  bench_fail "acquire did not image the source: $(tail -1 "$root/last.txt")"
read -r ours dd < <(median_seconds_alternating "$ours_cmd" "$dd_cmd")
# The copies the last timed runs left: both hold the source, byte for byte.
dd_sha=$(sha256sum "$root/dst/dd.img" | cut -d' ' -f1)
bench_agree "SHA-256 of the images (acquire, dd)" "$(sha256sum "$root/dst/b.kld.img" | cut -d' ' -f1)" "$dd_sha"
[ "$dd_sha" = "$want" ] || bench_fail "the images are not the source's bytes"
with_read_back=$(median_seconds "$run_cmd")
echo "acquire ${MIB} MiB: ours ${ours}s, dd ${dd}s (load $(cut -d' ' -f1 /proc/loadavg))"
echo "acquire ratio (ours / dd bytes per second): $(ratio "$dd" "$ours")  goal >= 0.9"
echo "with the driver's read-back of the image: ${with_read_back}s"
if command -v ddrescue > /dev/null; then
  rescue=$(median_seconds "$rescue_cmd")
  echo "ddrescue ${rescue}s: ratio (ddrescue / dd bytes per second) $(ratio "$dd" "$rescue")"
fi
rm -rf "$root/dst" "$root/last.txt"
