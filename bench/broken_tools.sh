#!/usr/bin/env bash
# bench/broken_tools.sh: a benchmark never prints a ratio for a side that
# failed or did no work. Every bench/*.sh names its program side in its
# header ("# Program side: kld-inspect, kld-selection-bench, the page"), and
# is run once with each of them broken, on small inputs:
#   kld-inspect      KLD_INSPECT=false, a driver that exits 1 without a word;
#   kld-*-bench      KLD_BENCH_DRIVER=false, and =true: a program that does
#                    no work (exits 0, prints nothing);
#   the page         KLD_UI_BROKEN=1: the page's scripts do nothing (and for
#                    ui_sync.sh, UI_SYNC_REFUSED=1: every row is one the
#                    page's decoder refuses).
# Each such run ends non-zero with "benchmark failed:" as its last line (a
# benchmark of one side prints no ratio either); the line is printed here.
# The timing library ends a benchmark whose timed run fails wherever a
# benchmark times (inside $(...), inside <(...), in the main shell, in a
# loop), and the benchmarks that take a reference tool by name end the same
# way when it is `false`. KLD_BUILD_DIR names the tree whose driver and
# benchmark drivers those runs use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KLD_BUILD_DIR:-$root/build/release}
false_tool=$(command -v false)
true_tool=$(command -v true)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0 failures=0
# ends_clearly NAME LINE COMMAND...: COMMAND ends non-zero and its error
# output holds LINE (a fixed text) and printed no ratio.
ends_clearly() {
  local name=$1 line=$2 rc=0
  shift 2
  "$@" > "$work/out" 2> "$work/err" < /dev/null || rc=$?
  if [ "$rc" -ne 0 ] && grep -qF -- "$line" "$work/err" && ! grep -qi 'ratio' "$work/out"; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAIL $name: status $rc, no [$line] in: $(head -c 600 "$work/err") / out: $(head -c 300 "$work/out")" >&2
  fi
}

# The library: a failed timed run in each place a benchmark times it.
cat > "$work/timed.sh" <<'SH'
. "$BENCH_LIB"
BENCH_RUNS=2
loop() { bench_repeat 3 "ls /nonexistent-kld-path"; }
case $1 in
  word) echo "took $(median_seconds "ls /nonexistent-kld-path")"; echo "ratio" ;;
  process) read -r a b < <(median_seconds_alternating true "ls /nonexistent-kld-path"); echo "ratio $a $b" ;;
  here) read -r a b <<< "$(median_seconds_alternating "ls /nonexistent-kld-path" true)"; echo "ratio $a $b" ;;
  main) bench_timed "ls /nonexistent-kld-path"; echo "ratio" ;;
  loop) t=$(median_seconds loop); echo "ratio $t" ;;
  disagree) bench_agree "digests" a b; echo "ratio" ;;
  empty) bench_agree "digests" "" ""; echo "ratio" ;;
esac
SH
for place in word process here main loop; do
  ends_clearly "timed run failing ($place)" "benchmark failed: exit status 2 of: " \
    env BENCH_LIB="$root/bench/lib.sh" BENCH_TMP="$work/tmp" KLD_INSPECT= bash "$work/timed.sh" "$place"
done
ends_clearly "answers that differ" "benchmark failed: digests differ: ours [a], reference [b]" \
  env BENCH_LIB="$root/bench/lib.sh" BENCH_TMP="$work/tmp" KLD_INSPECT= bash "$work/timed.sh" disagree
ends_clearly "empty answers" "benchmark failed: digests: an empty answer" \
  env BENCH_LIB="$root/bench/lib.sh" BENCH_TMP="$work/tmp" KLD_INSPECT= bash "$work/timed.sh" empty
# ends_broken NAME SIDES COMMAND...: COMMAND ends non-zero, its last line on
# standard error is a "benchmark failed:" line (printed here), and a
# benchmark of one side printed no ratio.
ends_broken() {
  local name=$1 sides=$2 rc=0 last
  shift 2
  local t0=$SECONDS
  "$@" > "$work/out" 2> "$work/err" < /dev/null || rc=$?
  last=$(grep -v '^$' "$work/err" | tail -n 1 || true)
  if [ "$rc" -ne 0 ] && [[ "$last" == "benchmark failed:"* ]] &&
    { [[ "$sides" == *,* ]] || ! grep -qi 'ratio' "$work/out"; }; then
    passes=$((passes + 1))
    echo "broken $name ($((SECONDS - t0)) s): ${last:0:300}"
  else
    failures=$((failures + 1))
    echo "FAIL $name: status $rc, last line [$last]; out: $(tail -c 400 "$work/out")" >&2
  fi
}
# Small inputs wherever a benchmark takes a size, one run of each timing.
small=(BENCH_RUNS=1 BENCH_THUMBS=2 BENCH_RUNS_INVENTORY=2 BENCH_DISPATCH_REQUESTS=100 BRIDGE_BENCH_RUNS=1
  CACHE_DOCUMENT_BENCH_N=1000 CACHE_DOCUMENT_BENCH_PY_RUNS=1 EXT_REPLY_BENCH_N=2 HEALTH_CANCEL_RUNS=5
  MAP_BENCH_IMAGE_MIB=4 MAP_BENCH_RECORDS=1000 QUERY_BENCH_N=1000 QUERY_BENCH_RUNS=2 RECORDS_BENCH_N=1000
  RECORDS_BENCH_PY_RUNS=1 REPLY_BENCH_N=2 SELECTION_BENCH_N=1000 SELECTION_BENCH_RUNS=2
  SESSION_CACHE_BENCH_N=1000 UI_RESULTS_FRAME_ROWS=1000 UI_SYNC_ROWS=8000 UI_BENCH_LIMIT=60
  RAW_BENCH_SIZE="64 48" RECONSTRUCT_BENCH_EDGE=256 ACQUIRE_BENCH_MIB=4 EWF_BENCH_MIB=4)
# Every benchmark with each of its program sides broken.
for script in "$root"/bench/*.sh; do
  name=$(basename "$script")
  case $name in lib.sh | broken_tools.sh) continue ;; esac
  sides=$(sed -n 's/^# Program side: \(.*\)\.$/\1/p' "$script")
  if [ -z "$sides" ]; then
    failures=$((failures + 1))
    echo "FAIL $name names no program side" >&2
    continue
  fi
  IFS=, read -ra list <<< "$sides"
  for side in "${list[@]}"; do
    side=${side# }
    case $side in
      kld-inspect)
        ends_clearly "$name with KLD_INSPECT=false" \
          "benchmark failed: the driver $false_tool does not run (status 1)" \
          env KLD_INSPECT="$false_tool" KLD_BUILD_DIR="$build" BENCH_TMP="$work/tmp" TMPDIR="$work" \
          bash "$script"
        echo "broken $name (kld-inspect): $(grep -v '^$' "$work/err" | tail -n 1)"
        ;;
      kld-*-bench)
        for stand_in in "$false_tool" "$true_tool"; do
          ends_broken "$name with $side as $(basename "$stand_in")" "$sides" \
            env -u KLD_INSPECT KLD_BENCH_DRIVER="$stand_in" KLD_BUILD_DIR="$build" BENCH_TMP="$work/tmp" \
            TMPDIR="$work" "${small[@]}" bash "$script"
        done
        ;;
      "the page")
        ends_broken "$name with the page's scripts doing nothing" "$sides" \
          env -u KLD_INSPECT KLD_UI_BROKEN=1 KLD_BUILD_DIR="$build" BENCH_TMP="$work/tmp" TMPDIR="$work" \
          "${small[@]}" bash "$script"
        ;;
      *)
        failures=$((failures + 1))
        echo "FAIL $name: no way to break its program side [$side]" >&2
        ;;
    esac
  done
done
ends_broken "ui_sync.sh with every row refused by the page's decoder" "the page" \
  env -u KLD_INSPECT UI_SYNC_REFUSED=1 KLD_BUILD_DIR="$build" BENCH_TMP="$work/tmp" TMPDIR="$work" \
  "${small[@]}" bash "$root/bench/ui_sync.sh"
# A reference tool replaced by false, on a small input, with the real driver.
ends_clearly "raw_probe.sh with raw-identify false" "benchmark failed: $false_tool -v " \
  env KLD_BUILD_DIR="$build" BENCH_TMP="$work/tmp" RAW_BENCH_SIZE="64 48" RAW_IDENTIFY="$false_tool" \
  bash "$root/bench/raw_probe.sh"
ends_clearly "raw_probe.sh with unprocessed_raw false" "benchmark failed: $false_tool -q " \
  env KLD_BUILD_DIR="$build" BENCH_TMP="$work/tmp" RAW_BENCH_SIZE="64 48" UNPROCESSED_RAW="$false_tool" \
  bash "$root/bench/raw_probe.sh"
ends_clearly "reconstruct.sh with djpeg false" "benchmark failed: $false_tool refused " \
  env KLD_BUILD_DIR="$build" BENCH_TMP="$work/tmp" RECONSTRUCT_BENCH_EDGE=256 DJPEG="$false_tool" \
  bash "$root/bench/reconstruct.sh"
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ] && [ "$passes" -gt 0 ]
