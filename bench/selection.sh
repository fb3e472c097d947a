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
. "$(dirname "$0")/lib.sh"
N=${SELECTION_BENCH_N:-2000000}
RUNS=${SELECTION_BENCH_RUNS:-25}
BENCH_BIN=$BUILD_DIR/bench/drivers/kld-selection-bench
if [ ! -x "$BENCH_BIN" ]; then
  KLD_BUILD_DIR=$BUILD_DIR "$BENCH_ROOT/scripts/build" release kld-selection-bench >/dev/null
fi
"$BENCH_BIN" "$N" "$RUNS" || bench_fail "$BENCH_BIN $N $RUNS"
