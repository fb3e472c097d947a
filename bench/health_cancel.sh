#!/usr/bin/env bash
# A stop of a health request that never completes: 500 stops, each timed from
# the stop to the query's return, against the wait step of 50 ms that bounds
# it. Prints the 99th percentile as a fraction of the step (goal: at most 1.2).
# Program side: kld-health-cancel-bench.
. "$(dirname "$0")/lib.sh"
driver=$(bench_driver kld-health-cancel-bench)
runs=${HEALTH_CANCEL_RUNS:-500}
out=$("$driver" "$runs") || bench_fail "$driver $runs"
read -r p50 p99 max <<< "$out"
[[ "${p50:-}" =~ ^[0-9]+$ && "${p99:-}" =~ ^[0-9]+$ && "${max:-}" =~ ^[0-9]+$ ]] ||
  bench_fail "$driver $runs printed no figures: [$out]"
echo "stop to return over ${HEALTH_CANCEL_RUNS:-500} stops: p50 ${p50} us, p99 ${p99} us, max ${max} us"
echo "p99 / wait step (50000 us): $(ratio "$p99" 50000)  goal <= 1.2"
