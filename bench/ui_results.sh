#!/usr/bin/env bash
# The Results page with synthetic rows in the recorded rows' shape.
# 1. The page's derivation (tree, relations, loaded size, folder view,
#    filter and search, sort) at 250,000, 1,000,000 and 2,000,000 rows read
#    into the row store from their JSON, beside a bare loop over the same
#    rows: made anew from the whole list (goal: at most 150 ms at 250,000
#    rows and linear after), carried on from the list one loading tick
#    shorter, and after a filter change, a search and two sort changes;
#    every derivation's rows checked against a reference filter and a
#    reference stable sort written in the benchmark.
# 2. In chromium and in the real window (keldara-e2e through WebDriver, under
#    xvfb-run when there is no display), with UI_RESULTS_FRAME_ROWS rows
#    (default 2,000,000) loaded through the page's poll loop: frame times
#    while the list and the grid scroll, beside the same scroll of an empty
#    box of the grid's height in the same page, the row drawn at the box's
#    top at every place scrolled to checked against the rows' order (goals:
#    p95 at most the 16.7 ms frame of a 60 Hz display in chromium, and at
#    most 1.2 times the empty box's p95 in the window); the page's own time
#    in the loading tick that passed 250,000, 1,000,000 and 2,000,000 rows,
#    and its part in JSON.parse; the memory once every row is loaded (chromium: the JS heap;
#    the window: the web process's resident memory gained), beside the size
#    of the list replies' JSON (goal: at most 1.5 times); then the longest
#    task of the page while it derives a filter change (a state chosen in
#    the filter form), a search typed and a sort change (by name), each
#    until the list shows the rows it must (goal: at most 50 ms). The front
#    end is built into a temporary folder first; the window's program is the
#    release tree's.
# Program side: the page.
. "$(dirname "$0")/lib.sh"
root=$BENCH_ROOT
ui=$root/ui
[ -x "$root/.cache/node/node_modules/node/bin/node" ] && export PATH=$root/.cache/node/node_modules/node/bin:$PATH
command -v WebKitWebDriver >/dev/null || bench_fail "tool missing: WebKitWebDriver"
# Small inputs: 250,000 rows, the fewest at which the rows' sizes repeat, so ties are sorted too.
line=$(cd "$ui" && UI_RESULTS_ROWS=${UI_RESULTS_ROWS:-$(bench_size 250000,1000000,2000000 250000)} npx vitest run -c vitest.bench.config.ts 2>/dev/null | grep -a '"ui_results_derive"' | sed 's/^[^{]*//')
[ -n "$line" ] || bench_fail "the derivation benchmark printed nothing"
echo "$line"
LINE=$line python3 - <<'PY' || bench_fail "the derivation benchmark's figures are incomplete: [$line]"
import json, os
d = json.loads(os.environ["LINE"])["ui_results_derive"]
for n in sorted(d, key=int):
    r = d[n]
    print(f"ui_results: {int(n):,} rows: made anew {r['derive_ms']} ms (tree {r['tree_ms']}, relations {r['relations_ms']}, view {r['view_ms']}; "
          f"a bare loop {r['loop_ms']}), one tick of 16,000 rows added {r['tick_ms']} ms"
          + (" (goal <= 150 at 250,000)" if n == "250000" else ""))
    print(f"ui_results: {int(n):,} rows: after a search {r['search_ms']} ms, a state filter {r['status_ms']} ms, "
          f"a sort by name {r['sort_name_ms']} ms, by size {r['sort_size_ms']} ms")
PY

e2e=$BUILD_DIR/tests/tools/keldara-e2e
[ -x "$e2e" ] || KLD_BUILD_DIR=$BUILD_DIR "$root/scripts/build" release keldara-e2e >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$ui" && KLD_UI_OUT_DIR="$out/dist" npm run --silent build -- --bypass-lock >/dev/null)
bench_page_scripts "$out"/dist/assets/*.js
rows=${UI_RESULTS_FRAME_ROWS:-2000000}
chromium=$(cd "$ui" && timeout "${UI_BENCH_LIMIT:-7200}" node tests/bench/ui-results.mjs "$out/dist" "$rows" | grep -a '"ui_results_frames"') ||
  bench_fail "node tests/bench/ui-results.mjs $out/dist $rows printed no frame figures"
[ -n "$chromium" ] || bench_fail "the chromium run printed nothing"
echo "$chromium"
display=()
[ -n "${DISPLAY:-}" ] || display=(xvfb-run -a -s "-screen 0 1600x1000x24")
window=$(cd "$ui" && "${display[@]}" bash "$root/tests/tools/isolated_run.sh" node tests/bench/ui-results.mjs --window "$e2e" "$rows" | grep -a '"ui_results_frames"')
[ -n "$window" ] || bench_fail "the window run printed nothing"
echo "$window"
for frames in "$chromium" "$window"; do
  FRAMES=$frames python3 - <<'PY' || bench_fail "the frame benchmark's figures are incomplete: [$frames]"
import json, os, sys
f = json.loads(os.environ["FRAMES"])["ui_results_frames"]
for side in ("list", "grid", "empty"):
    if not f[side]["p95_ms"] > 0:
        sys.exit(f"no frame times for the {side}")
for side in ("list", "grid"):
    if not f[side]["drawn_checked"] > 0:
        sys.exit(f"no rows of the {side} checked where it scrolled")
if not (f["heap_bytes"] > 0 and f["replies_json_bytes"] > 0):
    sys.exit("no memory or reply size")
for what in ("filter", "search", "sort"):
    if not f["changes"][what]["longest_task_ms"] > 0:
        sys.exit(f"no task times for the {what} change")
engine, rows = f["engine"], f"{f['rows']:,}"
empty = f["empty"]["p95_ms"]
goal = f"goal <= {f['frame_ms']} ms" if engine == "chromium" else f"goal <= 1.2 x the empty box: {round(1.2 * empty, 1)} ms"
print(f"ui_results {engine}: scrolling {rows} rows, p95 frame: list {f['list']['p95_ms']} ms, grid {f['grid']['p95_ms']} ms, "
      f"empty box {empty} ms ({goal}; list {f['list']['p95_ms'] / empty:.2f}, grid {f['grid']['p95_ms'] / empty:.2f} of the empty box)")
for what, c in f["changes"].items():
    seen = f", the engine's longest task report {c['reported_long_task_ms']} ms" if engine == "chromium" else ""
    print(f"ui_results {engine}: a {what} change at {rows} rows: shown after {c['ms']} ms, longest task {c['longest_task_ms']} ms{seen} (goal <= 50)")
for n, t in sorted(f["ticks"].items(), key=lambda kv: int(kv[0])):
    print(f"ui_results {engine}: a loading tick of 16,000 rows at {t['rows']:,} rows: {t['page_ms']} ms in the page, "
          f"{t['parse_ms']} ms of it in JSON.parse, {t['own_ms']} ms its own (median of five ticks)")
what = "JS heap" if engine == "chromium" else "web process memory gained"
print(f"ui_results {engine}: {what} at {rows} rows: {f['heap_bytes'] / 2**20:.0f} MiB for {f['replies_json_bytes'] / 2**20:.0f} MiB "
      f"of reply JSON ({f['heap_per_json_byte']} bytes per JSON byte, goal <= 1.5)")
PY
done
