#!/usr/bin/env bash
# Imaging a 2 GiB page-cached RAW file with kld-inspect acquire (every 8 MiB
# block hashed, written, flushed and checkpointed before the next read)
# against dd bs=1M conv=fsync of the same file in the same run; goal: at
# least 0.9 of dd's bytes per second. ddrescue's figure is printed beside it.
# A fake topology puts the two folders on two disks for the runner's fence.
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

ours_cmd="rm -f '$root/dst/b.kld.img' '$root/dst/b.kld.img.kldmap' && '$KLD_INSPECT' acquire '$src' '$root/dst/b.kld.img'"
dd_cmd="rm -f '$root/dst/dd.img' && dd if='$src' of='$root/dst/dd.img' bs=1M conv=fsync status=none"
rescue_cmd="rm -f '$root/dst/r.img' '$root/dst/r.map' && ddrescue -q '$src' '$root/dst/r.img' '$root/dst/r.map'"

sh -c "$ours_cmd" | tail -1
ours=$(median_seconds "$ours_cmd")
dd=$(median_seconds "$dd_cmd")
echo "acquire ${MIB} MiB: ours ${ours}s, dd ${dd}s"
echo "acquire ratio (ours / dd bytes per second): $(ratio "$dd" "$ours")  goal >= 0.9"
if command -v ddrescue > /dev/null; then
  rescue=$(median_seconds "$rescue_cmd")
  echo "ddrescue ${rescue}s: ratio (ddrescue / dd bytes per second) $(ratio "$dd" "$rescue")"
fi
rm -rf "$root/dst"
