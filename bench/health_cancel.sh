#!/usr/bin/env bash
# A stop of a health request that never completes: 500 stops, each timed from
# the stop to the query's return, against the wait step of 50 ms that bounds
# it. Prints the 99th percentile as a fraction of the step (goal: at most 1.2).
. "$(dirname "$0")/lib.sh"
driver="$BUILD_DIR/bench/drivers/kld-health-cancel-bench"
if [ ! -x "$driver" ]; then
  "$BENCH_ROOT/scripts/build" release kld-health-cancel-bench >/dev/null
fi
read -r p50 p99 max < <("$driver" "${HEALTH_CANCEL_RUNS:-500}")
[ -n "${p99:-}" ] || { echo "the driver printed nothing" >&2; exit 1; }
echo "stop to return over ${HEALTH_CANCEL_RUNS:-500} stops: p50 ${p50} us, p99 ${p99} us, max ${max} us"
echo "p99 / wait step (50000 us): $(ratio "$p99" 50000)  goal <= 1.2"
