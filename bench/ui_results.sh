#!/usr/bin/env bash
# One change of the Results page's row list re-derived (tree, folder view,
# relations, filter and search, sort) at 250,000, 1,000,000 and 2,000,000
# synthetic rows, beside a bare loop over the same rows; goal: at most
# 150 ms at 250,000 rows and linear after. Prints the figures.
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
