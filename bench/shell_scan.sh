#!/usr/bin/env bash
# A quick scan through the shell's scan start and scan thread against
# kld-inspect scan --mode quick on the same image in the same run (goal: at
# most 1.05x its time), then with the automatic save against kld-inspect scan
# --save (goal: at most 1.05x). The image is bench/fat_list.sh's FAT32 volume
# of 100,000 entries with the files of ten of its folders deleted (mtools),
# so the scans have rows to publish and save; both sides must find the same
# number, and each side's saved .kldscan, reopened by kld-inspect session,
# must give that number of proven rows.
# Program side: kld-shell-scan-bench.
. "$(dirname "$0")/lib.sh"
ensure_release_build
BENCH_BIN=$(bench_driver kld-shell-scan-bench)
command -v mdel >/dev/null || bench_fail "mdel missing (run scripts/setup)"
# bench/fat_list.sh's image: 100 folders of 999 files (4 on small inputs),
# a tenth of them (at least one) deleted.
folders=$(bench_size 100 4)
base="$BENCH_TMP/fat32-${folders}x999.img"
[ -f "$base" ] || "$(dirname "$0")/fat_list.sh" >/dev/null || bench_fail "fat_list.sh failed"
img="$BENCH_TMP/fat32-${folders}x999-deleted.img"
if [ ! -f "$img" ]; then
  cp --sparse=always "$base" "$img.tmp"
  first=$((folders / 10)) gone=$((folders >= 10 ? folders / 10 : 1))
  for ((d = first; d < first + gone; d++)); do MTOOLS_SKIP_CHECK=1 mdel -i "$img.tmp" "::/Folder $(printf %03d "$d")/*"; done
  mv "$img.tmp" "$img"
fi
cache="$BENCH_TMP/shell-scan-cache"
mkdir -p "$cache"

ours_n=$("$BENCH_BIN" "$img" | awk '$1 == "found" {print $2}') || bench_fail "$BENCH_BIN $img: the shell scan failed"
[[ "$ours_n" =~ ^[1-9][0-9]*$ ]] || bench_fail "$BENCH_BIN $img found no rows [$ours_n]"
ref_n=$("$KLD_INSPECT" scan "$img" --mode quick | python3 -c '
import json, sys
print(json.loads(sys.stdin.read().splitlines()[-1])["summary"]["candidates"])') ||
  bench_fail "kld-inspect scan failed"
[ -n "$ours_n" ] && [ "$ours_n" -gt 0 ] && [ "$ours_n" = "$ref_n" ] ||
  bench_fail "candidate counts differ: $BENCH_BIN $img $ours_n, kld-inspect scan $ref_n"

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
# saved_rows: the rows of the one session file in the cache folder, as
# kld-inspect session reopens it (proven, not metadata only).
saved_rows() {
  local files=("$cache"/*.kldscan)
  [ "${#files[@]}" -eq 1 ] && [ -f "${files[0]}" ] || bench_fail "$1 left no one .kldscan in $cache"
  KLD_INSPECT_TOPOLOGY="$cache=9001" "$KLD_INSPECT" session "${files[0]}" | python3 -c '
import json, sys
s = json.loads(sys.stdin.read().splitlines()[-1])["session"]
print(s["rows"] if not s["metadata_only"] and s["note"] is None else f"unproven: {s}")' ||
    bench_fail "$KLD_INSPECT session ${files[0]} (saved by $1)"
}
check_saved() {  # check_saved WHAT: the cache folder holds what WHAT saved, all rows proven
  local rows
  rows=$(saved_rows "$1")
  [ "$rows" = "$ours_n" ] || bench_fail "$KLD_INSPECT session of what $1 saved: [$rows] rows, not $ours_n"
}
ours_save || bench_fail "$BENCH_BIN $img $cache: the shell scan with its save failed"
check_saved "$BENCH_BIN $img $cache"
ref_save || bench_fail "kld-inspect scan --save failed"
check_saved "$KLD_INSPECT scan $img --save"
read -r ours ref < <(median_seconds_alternating ours_save ref_save)
ours_save
check_saved "$BENCH_BIN $img $cache"
echo "with the save: shell ${ours}s, kld-inspect scan --save ${ref}s"
echo "time ratio (shell / kld-inspect): $(ratio "$ours" "$ref")  goal <= 1.05"
rm -rf "$cache"
