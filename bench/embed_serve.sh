#!/usr/bin/env bash
# The front end's files as the window serves them (each request looked up and
# decompressed from the program's table, as the scheme handler answers it)
# against `brotli -d` of the same files compressed at the same settings
# (quality 11, window 22), in the same run: ROUNDS rounds of every file, one
# process per file on each side (this brotli decompresses one file per
# process). Both sides' bytes must equal the built files'. Goal: at least
# 0.9 of brotli's bytes per second.
# Program side: kld-embed-serve-bench.
. "$(dirname "$0")/lib.sh"
ROUNDS=${EMBED_SERVE_ROUNDS:-$(bench_size 20 2)}
ensure_release_build
for t in brotli sha256sum python3; do
  command -v "$t" >/dev/null || bench_fail "$t is missing (run scripts/setup)"
done
BENCH_BIN=$(bench_driver kld-embed-serve-bench)
dist=$BUILD_DIR/app/window/dist
[ -f "$dist/index.html" ] || bench_fail "no built front end in $dist"
work="$BENCH_TMP/embed-serve"
rm -rf "$work" && mkdir -p "$work"
mapfile -t paths < <("$KLD_INSPECT" ui-files |
  python3 -c 'import json,sys
for line in sys.stdin:
    o = json.loads(line)
    if "path" in o: print(o["path"][1:])')
[ "${#paths[@]}" -gt 0 ] || bench_fail "ui-files listed no file"
compressed=() built=()
for p in "${paths[@]}"; do
  mkdir -p "$work/$(dirname "$p")"
  brotli -q 11 -w 22 -c "$dist/$p" > "$work/$p.br" || bench_fail "brotli of $p"
  compressed+=("$work/$p.br")
  built+=("$dist/$p")
done
for i in "${!paths[@]}"; do
  ours=$("$BENCH_BIN" 1 "${paths[$i]}" | sha256sum | cut -d' ' -f1) || bench_fail "serving ${paths[$i]}"
  theirs=$(brotli -d -c "${compressed[$i]}" | sha256sum | cut -d' ' -f1) ||
    bench_fail "brotli -d of ${paths[$i]}"
  bench_agree "${paths[$i]} (served, brotli -d)" "$ours" "$theirs"
  [ "$ours" = "$(sha256sum < "${built[$i]}" | cut -d' ' -f1)" ] ||
    bench_fail "${paths[$i]} served differs from the built file"
done
total=$(cat "${built[@]}" | wc -c)
serve_rounds() {
  local r p
  for ((r = 0; r < ROUNDS; r++)); do
    for p in "${paths[@]}"; do "$BENCH_BIN" 1 "$p" > /dev/null || return; done
  done
}
brotli_rounds() {
  local r f
  for ((r = 0; r < ROUNDS; r++)); do
    for f in "${compressed[@]}"; do brotli -d -c "$f" > /dev/null || return; done
  done
}
read -r ours theirs < <(median_seconds_alternating serve_rounds brotli_rounds)
echo "embed_serve: ${#paths[@]} files ($total bytes) x $ROUNDS: served in ${ours}s, brotli -d in ${theirs}s"
echo "bytes per second against brotli -d: $(ratio "$theirs" "$ours") (goal >= 0.9)"
rm -rf "$work"
