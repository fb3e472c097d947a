#!/usr/bin/env bash
# The Results page with synthetic rows in the recorded rows' shape.
# 1. One change of the row list re-derived (tree, folder view, relations,
#    filter and search, sort) at 250,000, 1,000,000 and 2,000,000 rows,
#    beside a bare loop over the same rows; goal: at most 150 ms at 250,000
#    rows and linear after.
# 2. In chromium with UI_RESULTS_FRAME_ROWS rows (default 2,000,000): frame times
#    while the list and the grid scroll, beside the same scroll of an empty
#    box of the grid's height in the same page, against the 16.7 ms frame of
#    a 60 Hz display; goal: p95 at most one frame. Then the JS heap once
#    every row is loaded, beside the size of the list replies' JSON
#    (printed). The front end is built into a temporary folder first.
# Program side: the page.
. "$(dirname "$0")/lib.sh"
root=$BENCH_ROOT
ui=$root/ui
[ -x "$root/.cache/node/node_modules/node/bin/node" ] && export PATH=$root/.cache/node/node_modules/node/bin:$PATH
line=$(cd "$ui" && npx vitest run -c vitest.bench.config.ts 2>/dev/null | grep -a '"ui_results_derive"' | sed 's/^[^{]*//')
[ -n "$line" ] || bench_fail "the derivation benchmark printed nothing"
echo "$line"
ms=$(printf '%s' "$line" | python3 -c 'import json,sys; print(json.load(sys.stdin)["ui_results_derive"]["250000"]["derive_ms"])')
[ -n "$ms" ] || bench_fail "no figure for 250,000 rows: [$line]"
echo "ui_results: re-derivation at 250,000 rows: $ms ms (goal <= 150)"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$ui" && KLD_UI_OUT_DIR="$out/dist" npm run --silent build >/dev/null)
bench_page_scripts "$out"/dist/assets/*.js
frames=$(cd "$ui" && timeout "${UI_BENCH_LIMIT:-7200}" node tests/bench/ui-results.mjs "$out/dist" "${UI_RESULTS_FRAME_ROWS:-2000000}" | grep -a '"ui_results_frames"') ||
  bench_fail "node tests/bench/ui-results.mjs $out/dist ${UI_RESULTS_FRAME_ROWS:-2000000} printed no frame figures"
[ -n "$frames" ] || bench_fail "the frame benchmark printed nothing"
echo "$frames"
FRAMES=$frames python3 - <<'PY' || bench_fail "the frame benchmark's figures are incomplete: [$frames]"
import json, os, sys
f = json.loads(os.environ["FRAMES"])["ui_results_frames"]
for side in ("list", "grid", "empty"):
    if not f[side]["p95_ms"] > 0:
        sys.exit(f"no frame times for the {side}")
if not (f["heap_bytes"] > 0 and f["replies_json_bytes"] > 0):
    sys.exit("no heap or reply size")
rows = f"{f['rows']:,}"
print(f"ui_results: scrolling {rows} rows, p95 frame: list {f['list']['p95_ms']} ms, grid {f['grid']['p95_ms']} ms, "
      f"empty box {f['empty']['p95_ms']} ms (goal <= {f['frame_ms']} ms)")
print(f"ui_results: JS heap at {rows} rows: {f['heap_bytes'] / 2**20:.0f} MiB for {f['replies_json_bytes'] / 2**20:.0f} MiB "
      f"of reply JSON ({f['heap_per_json_byte']} heap bytes per JSON byte)")
PY
