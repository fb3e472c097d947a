#!/usr/bin/env bash
# bench/broken_tools.sh: a benchmark never prints a ratio for a side that
# failed. Every bench/*.sh run with a driver that exits 1 without a word
# (KLD_INSPECT=false) ends non-zero with a "benchmark failed:" line; the
# timing library ends a benchmark whose timed run fails wherever a benchmark
# times (inside $(...), inside <(...), in the main shell, in a loop); and
# the benchmarks that take a reference tool by name end the same way when
# it is `false`, on a small input. KLD_BUILD_DIR names the tree whose
# driver and benchmark drivers those runs use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KLD_BUILD_DIR:-$root/build/release}
false_tool=$(command -v false)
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
# Every benchmark with a driver that does not run, before it builds its input.
for script in "$root"/bench/*.sh; do
  case $(basename "$script") in lib.sh | broken_tools.sh) continue ;; esac
  ends_clearly "$(basename "$script") with KLD_INSPECT=false" \
    "benchmark failed: the driver $false_tool does not run (status 1)" \
    env KLD_INSPECT="$false_tool" KLD_BUILD_DIR="$build" BENCH_TMP="$work/tmp" TMPDIR="$work" \
    bash "$script"
done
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
