#!/usr/bin/env bash
# bench/broken_tools.sh: a benchmark never prints a ratio for a side that
# failed or did no work. Every bench/*.sh names its program side in its
# header ("# Program side: kld-inspect, kld-selection-bench, the page"). Each
# is run on small inputs (BENCH_SMALL=1 and the sizes below), first
# unbroken: that run must end with status 0 and its figures, or its broken
# runs prove nothing and it fails here. Then once with each side broken:
#   kld-inspect      KLD_INSPECT=false, a driver that exits 1 without a word
#                    (lib.sh's start-up check ends the benchmark), and a
#                    driver that answers its usage and then does nothing
#                    (exits 0, prints nothing): the benchmark's own checks of
#                    the driver's answers must end it;
#   kld-*-bench      KLD_BENCH_DRIVER=false, and =true: a program that does
#                    no work (exits 0, prints nothing);
#   keldara-e2e      KLD_E2E_BIN=true: a window program that does nothing;
#   the page         KLD_UI_BROKEN=1: the page's scripts do nothing (and for
#                    ui_sync.sh, UI_SYNC_REFUSED=1: every row is one the
#                    page's decoder refuses).
# Each such run ends non-zero with a "benchmark failed:" line (a benchmark of
# one side prints no ratio either); the line is printed here.
# The timing library ends a benchmark whose timed run fails wherever a
# benchmark times (inside $(...), inside <(...), in the main shell, in a
# loop), and the benchmarks that take a reference tool by name end the same
# way when it is `false`. KLD_BUILD_DIR names the tree whose driver and
# benchmark drivers those runs use. BROKEN_TOOLS_SHARD=K/N runs only every
# Nth benchmark from the Kth (and the timing library's checks with K=1), so
# N runs side by side cover them all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KLD_BUILD_DIR:-$root/build/release}
shard=${BROKEN_TOOLS_SHARD:-1/1}
shard_k=${shard%/*}
shard_n=${shard#*/}
if ! [[ $shard_k =~ ^[1-9][0-9]*$ && $shard_n =~ ^[1-9][0-9]*$ ]] || [ "$shard_k" -gt "$shard_n" ]; then
  echo "BROKEN_TOOLS_SHARD must be K/N with 1 <= K <= N, not [$shard]" >&2
  exit 2
fi
false_tool=$(type -P false)
true_tool=$(type -P true)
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
    echo "broken $name: $(grep -F -- "$line" "$work/err" | tail -n 1 | cut -c 1-300)"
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
if [ "$shard_k" -eq 1 ]; then
  for place in word process here main loop; do
    ends_clearly "timed run failing ($place)" "benchmark failed: exit status 2 of: " \
      env BENCH_LIB="$root/bench/lib.sh" BENCH_TMP="$work/tmp" KLD_INSPECT= bash "$work/timed.sh" "$place"
  done
  ends_clearly "answers that differ" "benchmark failed: digests differ: ours [a], reference [b]" \
    env BENCH_LIB="$root/bench/lib.sh" BENCH_TMP="$work/tmp" KLD_INSPECT= bash "$work/timed.sh" disagree
  ends_clearly "empty answers" "benchmark failed: digests: an empty answer" \
    env BENCH_LIB="$root/bench/lib.sh" BENCH_TMP="$work/tmp" KLD_INSPECT= bash "$work/timed.sh" empty
fi
# ends_broken NAME SIDES COMMAND...: COMMAND ends non-zero with a
# "benchmark failed:" line on standard error (printed here), and a benchmark
# of one side printed no ratio.
ends_broken() {
  local name=$1 sides=$2 rc=0 last
  shift 2
  local t0=$SECONDS
  "$@" > "$work/out" 2> "$work/err" < /dev/null || rc=$?
  last=$(grep '^benchmark failed:' "$work/err" | tail -n 1 || true)
  if [ "$rc" -ne 0 ] && [ -n "$last" ] &&
    { [[ "$sides" == *,* ]] || ! grep -qi 'ratio' "$work/out"; }; then
    passes=$((passes + 1))
    echo "broken $name ($((SECONDS - t0)) s): ${last:0:300}"
  else
    failures=$((failures + 1))
    echo "FAIL $name: status $rc, last line [$(grep -v '^$' "$work/err" | tail -n 1)]; out: $(tail -c 400 "$work/out")" >&2
  fi
}
# Small inputs: BENCH_SMALL=1 (each benchmark's own small sizes) and small
# values of the sizes a benchmark takes by name, one run of each timing.
small=(BENCH_SMALL=1 BENCH_RUNS=1 BENCH_THUMBS=2 BENCH_RUNS_INVENTORY=2 BENCH_DISPATCH_REQUESTS=100 BRIDGE_BENCH_RUNS=1
  CACHE_DOCUMENT_BENCH_N=1000 CACHE_DOCUMENT_BENCH_PY_RUNS=1 EXT_REPLY_BENCH_N=2 HEALTH_CANCEL_RUNS=5 HEALTH_READS=5
  HEALTH_CANCELS=2 MAP_BENCH_IMAGE_MIB=4 MAP_BENCH_RECORDS=1000 QUERY_BENCH_N=1000 QUERY_BENCH_RUNS=2 RECORDS_BENCH_N=1000
  RECORDS_BENCH_PY_RUNS=1 REPLY_BENCH_N=2 SELECTION_BENCH_N=1000 SELECTION_BENCH_RUNS=2
  SESSION_CACHE_BENCH_N=1000 UI_RESULTS_FRAME_ROWS=1000 UI_SYNC_ROWS=8000 UI_BENCH_LIMIT=120
  RAW_BENCH_SIZE="64 48" RECONSTRUCT_BENCH_EDGE=256 ACQUIRE_BENCH_MIB=4 EWF_BENCH_MIB=4)
# A driver that answers its usage as kld-inspect does (so the benchmark
# starts) and then does nothing: it exits 0 and prints nothing, so each
# benchmark's own checks of what the driver answered must end it.
idle_driver=$work/idle-kld-inspect
cat > "$idle_driver" <<'SH'
#!/bin/sh
if [ "$#" -eq 0 ]; then
  echo "usage: kld-inspect COMMAND [ARGS...]" >&2
  exit 2
fi
exit 0
SH
chmod +x "$idle_driver"
# run SCRIPT VARIABLES...: the benchmark SCRIPT on small inputs with the
# VARIABLES (NAME=VALUE) set, in the folder of its inputs: the unbroken run
# makes them, the broken runs reuse them.
run() {
  local script=$1
  shift
  env -u KLD_INSPECT "$@" KLD_BUILD_DIR="$build" BENCH_TMP="$inputs/tmp" TMPDIR="$inputs" "${small[@]}" bash "$script"
}
# control NAME SCRIPT: the benchmark unbroken on its small inputs ends with
# status 0, a figure and no "benchmark failed:" line; its broken cases count
# only when it does (a benchmark that fails unbroken fails whatever is broken).
control() {
  local name=$1 script=$2 rc=0 t0=$SECONDS
  run "$script" > "$work/out" 2> "$work/err" < /dev/null || rc=$?
  if [ "$rc" -eq 0 ] && [ -s "$work/out" ] && ! grep -q '^benchmark failed:' "$work/err"; then
    passes=$((passes + 1))
    echo "unbroken $name ($((SECONDS - t0)) s): $(grep -v '^$' "$work/out" | tail -n 1 | cut -c 1-200)"
    return 0
  fi
  failures=$((failures + 1))
  echo "FAIL $name unbroken: status $rc, the end of its errors: [$(grep -v '^$' "$work/err" | tail -n 8 | cut -c 1-300)]; out: $(tail -c 400 "$work/out")" >&2
  return 1
}
inputs=$work/inputs
# Every benchmark unbroken, then with each of its program sides broken.
index=0
for script in "$root"/bench/*.sh; do
  name=$(basename "$script")
  case $name in lib.sh | broken_tools.sh) continue ;; esac
  index=$((index + 1))
  [ $(((index - 1) % shard_n)) -eq $((shard_k - 1)) ] || continue
  sides=$(sed -n 's/^# Program side: \(.*\)\.$/\1/p' "$script")
  if [ -z "$sides" ]; then
    failures=$((failures + 1))
    echo "FAIL $name names no program side" >&2
    continue
  fi
  rm -rf "$inputs"
  mkdir -p "$inputs/tmp"
  control "$name" "$script" || continue
  IFS=, read -ra list <<< "$sides"
  for side in "${list[@]}"; do
    side=${side# }
    case $side in
      kld-inspect)
        ends_clearly "$name with KLD_INSPECT=false" \
          "benchmark failed: the driver $false_tool does not run (status 1)" \
          env KLD_INSPECT="$false_tool" KLD_BUILD_DIR="$build" BENCH_TMP="$inputs/tmp" TMPDIR="$inputs" \
          bash "$script"
        ends_broken "$name with a kld-inspect that does nothing" "$sides" run "$script" KLD_INSPECT="$idle_driver"
        ;;
      kld-*-bench)
        for stand_in in "$false_tool" "$true_tool"; do
          ends_broken "$name with $side as $(basename "$stand_in")" "$sides" run "$script" KLD_BENCH_DRIVER="$stand_in"
        done
        ;;
      keldara-e2e)
        ends_broken "$name with a window program that does nothing" "$sides" run "$script" KLD_E2E_BIN="$true_tool"
        ;;
      "the page")
        ends_broken "$name with the page's scripts doing nothing" "$sides" run "$script" KLD_UI_BROKEN=1
        ;;
      *)
        failures=$((failures + 1))
        echo "FAIL $name: no way to break its program side [$side]" >&2
        ;;
    esac
  done
  # A reference tool replaced by false, with the real driver.
  case $name in
    ui_sync.sh)
      ends_broken "ui_sync.sh with every row refused by the page's decoder" "the page" run "$script" UI_SYNC_REFUSED=1
      ;;
    raw_probe.sh)
      ends_clearly "raw_probe.sh with raw-identify false" "benchmark failed: $false_tool -v " run "$script" RAW_IDENTIFY="$false_tool"
      ends_clearly "raw_probe.sh with unprocessed_raw false" "benchmark failed: $false_tool -q " run "$script" UNPROCESSED_RAW="$false_tool"
      ;;
    reconstruct.sh)
      ends_clearly "reconstruct.sh with djpeg false" "benchmark failed: $false_tool refused " run "$script" DJPEG="$false_tool"
      ;;
  esac
done
rm -rf "$inputs"
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ] && [ "$passes" -gt 0 ]
