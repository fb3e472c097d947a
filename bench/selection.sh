#!/usr/bin/env bash
# Folder pages, selection updates, the selection summary and the recovery
# selection over N synthetic rows (default 2,000,000): the root folder page,
# a page three levels down, a Branch and a Query update, a summary with 100
# children, and the recovery selection of 1,000,000 set bits with its copies.
# Measured against a floor, not a peer: each is printed beside the same rows
# read once in the same run (a bare loop reading the same row members, the
# least any implementation must do), whose counts each answer must match
# first. Goal: at most 3 times that floor, and every p99 under 500 ms (they
# run under the application lock).
# Program side: kld-selection-bench.
. "$(dirname "$0")/lib.sh"
N=${SELECTION_BENCH_N:-2000000}
RUNS=${SELECTION_BENCH_RUNS:-25}
BENCH_BIN=$(bench_driver kld-selection-bench)
out=$("$BENCH_BIN" "$N" "$RUNS") || bench_fail "$BENCH_BIN $N $RUNS"
# Every figure of the six, each after its agreement with the floor.
[ "$(grep -c '; ratio [0-9.]* (goal <= 3)$' <<< "$out")" -eq 6 ] && grep -qx "rows $N" <<< "$out" &&
  [ "$(grep -c '^agreement: ' <<< "$out")" -ge 7 ] ||
  bench_fail "$BENCH_BIN $N $RUNS printed not every figure: [$out]"
echo "$out"
