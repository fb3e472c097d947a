#!/usr/bin/env bash
# The page's poll loop loading a generated 200,000-row session in chromium
# (in-page fake program, the 500 ms waits run ahead: pages, strict row
# checks, appends and one published copy) against JSON.parse of the same
# page texts in the same page (timed before the page runs and again after,
# the faster kept; the median of BENCH_RUNS runs); goal: at least 0.5 of
# JSON.parse's rows per second. No figure unless the page holds every row
# served, in order, each column it decoded as JSON.parse reads it (read from
# what the Results page is handed).
# The front end is built into a temporary folder first. Program side: the
# page (UI_SYNC_REFUSED=1 serves rows its decoder refuses; UI_BENCH_LIMIT
# bounds the page's run, in seconds).
# Program side: the page.
. "$(dirname "$0")/lib.sh"
root=$BENCH_ROOT
ui=$root/ui
[ -x "$root/.cache/node/node_modules/node/bin/node" ] && export PATH=$root/.cache/node/node_modules/node/bin:$PATH
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$ui" && KLD_UI_OUT_DIR="$out/dist" npm run --silent build -- --bypass-lock >/dev/null)
bench_page_scripts "$out"/dist/assets/*.js
# The page must hold every row, column by column, before a figure is printed.
line=$(cd "$ui" && timeout "${UI_BENCH_LIMIT:-7200}" node tests/bench/ui-sync.mjs "$out/dist" "${UI_SYNC_ROWS:-200000}") ||
  bench_fail "node tests/bench/ui-sync.mjs $out/dist ${UI_SYNC_ROWS:-200000}: the page does not hold every row as served"
echo "$line"
ratio=$(printf '%s' "$line" | python3 -c 'import json,sys; print(json.load(sys.stdin)["ratio"])')
[ -n "$ratio" ] || bench_fail "the page printed no ratio: [$line]"
echo "ui_sync: rows per second against JSON.parse: $ratio (goal >= 0.5)"
