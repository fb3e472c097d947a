#!/usr/bin/env bash
# A quick scan through the shell's scan start and scan thread against
# kld-inspect scan --mode quick on the same image in the same run (goal: at
# most 1.05x its time), then with the automatic save against kld-inspect scan
# --save (goal: at most 1.05x). The image is bench/fat_list.sh's FAT32 volume
# of 100,000 entries with the files of ten of its folders deleted (mtools),
# so the scans have rows to publish and save; both sides must find the same
# number.
. "$(dirname "$0")/lib.sh"
ensure_release_build
BENCH_BIN=$BUILD_DIR/bench/drivers/kld-shell-scan-bench
if [ ! -x "$BENCH_BIN" ]; then
  KLD_BUILD_DIR=$BUILD_DIR "$BENCH_ROOT/scripts/build" release kld-shell-scan-bench >/dev/null
fi
command -v mdel >/dev/null || { echo "mdel missing (run scripts/setup)" >&2; exit 1; }
base="$BENCH_TMP/fat32-100k.img"
[ -f "$base" ] || "$(dirname "$0")/fat_list.sh" >/dev/null || { echo "fat_list.sh failed" >&2; exit 1; }
img="$BENCH_TMP/fat32-100k-deleted.img"
if [ ! -f "$img" ]; then
  cp --sparse=always "$base" "$img.tmp"
  for d in $(seq 10 19); do MTOOLS_SKIP_CHECK=1 mdel -i "$img.tmp" "::/Folder 0$d/*"; done
  mv "$img.tmp" "$img"
fi
cache="$BENCH_TMP/shell-scan-cache"
mkdir -p "$cache"

ours_n=$("$BENCH_BIN" "$img" | awk '$1 == "found" {print $2}') || { echo "the shell scan failed" >&2; exit 1; }
ref_n=$("$KLD_INSPECT" scan "$img" --mode quick | python3 -c '
import json, sys
print(json.loads(sys.stdin.read().splitlines()[-1])["summary"]["candidates"])') ||
  { echo "kld-inspect scan failed" >&2; exit 1; }
[ -n "$ours_n" ] && [ "$ours_n" -gt 0 ] && [ "$ours_n" = "$ref_n" ] ||
  { echo "candidate counts differ: $ours_n vs $ref_n" >&2; exit 1; }

read -r ours ref < <(median_seconds_alternating "'$BENCH_BIN' '$img' > /dev/null" \
  "'$KLD_INSPECT' scan '$img' --mode quick > /dev/null")
echo "quick scan, $ours_n candidates: shell ${ours}s, kld-inspect scan ${ref}s"
echo "time ratio (shell / kld-inspect): $(ratio "$ours" "$ref")  goal <= 1.05"

# Each timed save starts from an empty folder.
ours_save() { rm -f "$cache"/*.kldscan; "$BENCH_BIN" "$img" "$cache" > /dev/null; }
ref_save() {
  rm -f "$cache"/*.kldscan
  # The driver tool is told the cache folder is on a disk of its own too.
  KLD_INSPECT_TOPOLOGY="$cache=9001" "$KLD_INSPECT" scan "$img" --mode quick \
    --save "$cache/ref.kldscan" > /dev/null
}
ours_save || { echo "the shell scan with its save failed" >&2; exit 1; }
ref_save || { echo "kld-inspect scan --save failed" >&2; exit 1; }
read -r ours ref < <(median_seconds_alternating ours_save ref_save)
echo "with the save: shell ${ours}s, kld-inspect scan --save ${ref}s"
echo "time ratio (shell / kld-inspect): $(ratio "$ours" "$ref")  goal <= 1.05"
rm -rf "$cache"
