#!/usr/bin/env bash
# Replies through the window's command bridge (the real window, under a
# virtual display when there is none): replies of 0.1, 1, 4 and 16 MB, from
# postMessage to the parsed object in the page, against JSON.parse of the
# same text in the same page, same run. Both sides must parse to the same
# array (its length and a checksum of its values). Goal: at most 2 times
# JSON.parse alone.
# Program side: kld-bridge-reply-bench.
. "$(dirname "$0")/lib.sh"
RUNS=${BRIDGE_BENCH_RUNS:-7}
BENCH_BIN=$(bench_driver kld-bridge-reply-bench)
display=()
[ -n "${DISPLAY:-}" ] || display=(xvfb-run -a)
# In a sanitizer tree the toolkit's caches are not this program's leaks.
out=$(ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" "${display[@]}" "$BENCH_BIN" "$RUNS" 100000 1000000 4000000 16000000) ||
  bench_fail "the bridge driver failed"
[ "$(wc -l <<< "$out")" -eq 4 ] || bench_fail "the bridge driver printed [$out]"
while read -r bytes bridge parse n_bridge n_parse sum_bridge sum_parse; do
  bench_agree "elements and checksum of $bytes bytes (bridge, JSON.parse)" \
    "$n_bridge $sum_bridge" "$n_parse $sum_parse"
  echo "bridge_reply $bytes bytes: postMessage to object ${bridge} ms, JSON.parse ${parse} ms, ratio $(ratio "$bridge" "$parse") (goal <= 2)"
done <<< "$out"
