#!/usr/bin/env bash
# Listing the saved sessions of a folder of 20,000 entries (600 sessions among
# other files), the 500 newest, against find | sort -rn | head -500 over the
# same folder in the same run; goal: at most 1x its time. Both sides must list
# the same 500 files in the same order (the session times are whole and
# distinct, so the two orders agree).
# Program side: kld-saved-sessions-bench.
. "$(dirname "$0")/lib.sh"
BENCH_BIN=$(bench_driver kld-saved-sessions-bench)
dir="$BENCH_TMP/saved-sessions"
if [ "$(find "$dir" -maxdepth 1 -type f 2>/dev/null | wc -l)" -ne 20000 ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  (
    cd "$dir"
    for i in $(seq 1 600); do
      n=$(((i * 37) % 600))
      head -c $((i * 3)) /dev/zero > "scan-s$n.kldscan"
      touch -d @$((1600000000 + i * 11)) "scan-s$n.kldscan"
    done
    seq -f 'other-%g.bin' 1 19400 | xargs touch
  )
fi

ours_cmd="'$BENCH_BIN' '$dir'"
find_cmd="find '$dir' -maxdepth 1 -iname '*.kldscan' -printf '%T@ %s %f\n' | sort -rn | head -500"
ours_out=$(eval "$ours_cmd") || bench_fail "the listing failed"
# head may leave sort to a broken pipe (status 141), which is no failure of
# the listing.
find_out=$(eval "$find_cmd" | sed 's/^\([0-9]*\)\.0* /\1 /') || [ $? -eq 141 ] || bench_fail "find failed"
[ "$(wc -l <<< "$ours_out")" -eq 500 ] || bench_fail "the listing gave $(wc -l <<< "$ours_out") lines"
[ "$ours_out" = "$find_out" ] || {
  diff <(echo "$ours_out") <(echo "$find_out") | head >&2
  bench_fail "the listing ($ours_cmd) and find disagree"
}
# head leaves sort to a broken pipe now and then, an exit status that would end
# the timing loop; both sides were checked above.
read -r ours find_s < <(median_seconds_alternating "$ours_cmd" "$find_cmd || :")
echo "saved sessions (20,000 entries, 500 listed): ours ${ours}s, find|sort|head ${find_s}s"
echo "saved sessions ratio (ours / find pipeline time): $(ratio "$ours" "$find_s")  goal <= 1"
