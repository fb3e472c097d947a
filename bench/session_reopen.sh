#!/usr/bin/env bash
# Reopening a saved quick scan of a FAT32 volume of 100,000 files (the image
# of bench/fat_list.sh, made by one mcopy -s, with every file then deleted by
# mdel, so that the quick scan has a row for each): kld-inspect session with
# the image unchanged (the source proven and every entry rebuilt on its
# volume), the same session of a copy whose mtime was moved (refused by the
# image's stamp: the metadata-only import), a fresh kld-inspect scan --mode
# quick and fls -r -p, all in the same run. Goals: the revalidated reopen at
# most half the fresh scan's time, and at most 3x the metadata-only import.
# Usage: bench/session_reopen.sh [RUNS]
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
BENCH_RUNS=${1:-$BENCH_RUNS}
ensure_release_build
for t in mdel fls python3 touch; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
# bench/fat_list.sh's image: 100 folders of 999 files (4 on small inputs).
folders=$(bench_size 100 4)
fat_base=$BENCH_TMP/fat32-${folders}x999.img
[ -f "$fat_base" ] || KLD_BUILD_DIR=$BUILD_DIR BENCH_RUNS=1 bash "$BENCH_ROOT/bench/fat_list.sh" >/dev/null
dir=$(mktemp -d "$BENCH_TMP/session-reopen.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/caches" "$dir/run"
chmod 700 "$dir/run"
# The caches live on "another disk"; the reservations stay this run's own.
export KLD_INSPECT_TOPOLOGY="$dir/caches=4000000"
export XDG_RUNTIME_DIR=$dir/run

img=$dir/deleted.img
cp "$fat_base" "$img"
for ((d = 0; d < folders; d++)); do
  MTOOLS_SKIP_CHECK=1 mdel -i "$img" "::/Folder $(printf %03d "$d")/*"
done
cp -p "$img" "$dir/moved.img"
"$KLD_INSPECT" scan "$img" --mode quick --save "$dir/caches/live.kldscan" > "$dir/live.scan"
"$KLD_INSPECT" scan "$dir/moved.img" --mode quick --save "$dir/caches/moved.kldscan" > /dev/null
touch -d '-1 hour' "$dir/moved.img"

# Both sessions give every scanned row; only the unchanged one is proven.
"$KLD_INSPECT" session "$dir/caches/live.kldscan" > "$dir/live.session"
"$KLD_INSPECT" session "$dir/caches/moved.kldscan" > "$dir/moved.session"
python3 - "$dir/live.scan" "$dir/live.session" "$dir/moved.session" "$((folders * 990))" <<'PY'
import json, sys
def lines(p):
    return [json.loads(l) for l in open(p).read().splitlines() if l.strip()]
scan, live, moved = (lines(p) for p in sys.argv[1:4])
ids = [l["id"] for l in scan if "id" in l]
tail = lambda ls: [l["session"] for l in ls if "session" in l][-1]
problems = []
if len(ids) < int(sys.argv[4]):
    problems.append(f"the quick scan gave {len(ids)} rows")
if [l["id"] for l in live if "id" in l] != ids or tail(live)["metadata_only"] is not False:
    problems.append(f"the unchanged reopen is not proven: {tail(live)}")
if len([l for l in moved if "id" in l]) != len(ids) or tail(moved)["metadata_only"] is not True:
    problems.append(f"the moved reopen is not metadata-only: {tail(moved)}")
if problems:
    sys.exit("; ".join(problems))
print(f"{len(ids)} rows saved; the unchanged reopen is proven, the moved one metadata-only "
      f"({tail(moved)['note']})")
PY

read -r reopen meta < <(median_seconds_alternating \
  "'$KLD_INSPECT' session '$dir/caches/live.kldscan' > /dev/null" \
  "'$KLD_INSPECT' session '$dir/caches/moved.kldscan' > /dev/null")
read -r scan fls < <(median_seconds_alternating \
  "'$KLD_INSPECT' scan '$img' --mode quick > /dev/null" "fls -r -p '$img' > /dev/null")
echo "median of $BENCH_RUNS runs: revalidated reopen ${reopen}s, metadata-only reopen ${meta}s," \
  "fresh quick scan ${scan}s, fls -r -p ${fls}s"
echo "reopen / fresh scan: $(ratio "$reopen" "$scan")  goal <= 0.5"
echo "reopen / metadata-only import: $(ratio "$reopen" "$meta")  goal <= 3"
echo "fresh scan / fls -r -p: $(ratio "$scan" "$fls")"
