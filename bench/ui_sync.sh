#!/usr/bin/env bash
# The page's poll loop loading a generated 200,000-row session in chromium
# (in-page fake program, the 500 ms waits run ahead: pages, strict row
# checks, appends and one published copy) against JSON.parse of the same
# page texts in the same page (timed before the page runs and again after,
# the faster kept; the median of BENCH_RUNS runs); goal: at least 0.5 of
# JSON.parse's rows per second. The front end is built into a temporary
# folder first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ui=$root/ui
[ -x "$root/.cache/node/node_modules/node/bin/node" ] && export PATH=$root/.cache/node/node_modules/node/bin:$PATH
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$ui" && KLD_UI_OUT_DIR="$out/dist" npm run --silent build >/dev/null)
line=$(cd "$ui" && node tests/bench/ui-sync.mjs "$out/dist" "${UI_SYNC_ROWS:-200000}")
echo "$line"
ratio=$(printf '%s' "$line" | python3 -c 'import json,sys; print(json.load(sys.stdin)["ratio"])')
python3 -c "import sys; sys.exit(0 if float('$ratio') >= 0.5 else 1)" || { echo "ui_sync: goal 0.5 missed (ratio $ratio)"; exit 1; }
