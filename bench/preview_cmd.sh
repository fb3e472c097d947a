#!/usr/bin/env bash
# The results pane's reads through the command driver's --serve, on a FAT
# image holding a 20 MiB JPEG and eight 3 MiB JPEGs as deleted files:
# - preview_candidate of the 20 MiB JPEG, one request of a running driver
#   (median of BENCH_RUNS), against the same builder through `kld-inspect
#   preview` (bench/preview.sh's road: a process that opens the image, lists
#   the volume and builds), same run; the two previews must be equal. Goal:
#   at most 1.05 of its time.
# - a thumbnail answered from the cache against a cold one of the same size
#   (a different file each time). Goal: at least 50 times faster.
# - the thumbnail cache's store and lookup at 4096 entries against 64. Goal:
#   at most 1.5 of the time per operation.
# Program side: kld-inspect, kld-thumbnail-cache-bench.
. "$(dirname "$0")/lib.sh"
ensure_release_build
cache_bench=$(bench_driver kld-thumbnail-cache-bench)
for t in convert cjpeg mkfs.fat mcopy mdel python3 identify; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
export MTOOLS_SKIP_CHECK=1
work="$BENCH_TMP/preview-cmd"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
# Disk reservations of its own: another Keldara of this user (a test, a
# benchmark beside this one) may hold the disk this image lies on.
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run

# Noise at full quality, padded after its end marker to the size.
convert -seed 5 -size 3000x2200 xc: +noise Random -quality 99 "$work/big.jpg"
[ "$(stat -c %s "$work/big.jpg")" -le 20971520 ] || bench_fail "big.jpg past 20 MiB"
truncate -s 20971520 "$work/big.jpg"
convert -seed 6 -size 1200x900 xc: +noise Random -quality 95 "$work/small.jpg"
img="$work/bench.img"
truncate -s 96M "$img"
mkfs.fat -F 32 "$img" >/dev/null
mcopy -i "$img" "$work/big.jpg" ::/big.jpg
for i in 0 1 2 3 4 5 6 7; do mcopy -i "$img" "$work/small.jpg" "::/s$i.jpg"; done
mdel -i "$img" ::/big.jpg
for i in 0 1 2 3 4 5 6 7; do mdel -i "$img" "::/s$i.jpg"; done
id=$("$KLD_INSPECT" ls "$img" --deleted | python3 -c 'import json, sys
for l in sys.stdin:
    j = json.loads(l)
    if j["original_name"][1:].lower() == "ig.jpg": print(j["id"])')
[ -n "$id" ] || bench_fail "no row of big.jpg"
reference="$work/reference.json"
"$KLD_INSPECT" preview "$img" --id "$id" > "$reference"
# With its data printed, as the served reply carries it.
ref=$(median_seconds "'$KLD_INSPECT' preview '$img' --id $id")

# One driver: the image opened and scanned once, then the timed requests.
read -r ours cold hit < <(python3 - "$KLD_INSPECT" "$img" "$reference" "$BENCH_RUNS" <<'PY'
import json, statistics, subprocess, sys, time
driver, img, reference, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
proc = subprocess.Popen([driver, "command", "--serve"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True, bufsize=1)
n = 0
def raw_ask(command, args):
    """The reply line of one request, unparsed (the driver answers one at a time here)."""
    global n
    n += 1
    rid = f"b{n}"
    proc.stdin.write(json.dumps({"id": rid, "command": command, "args": args}) + "\n")
    proc.stdin.flush()
    while True:
        line = proc.stdout.readline()
        if not line:
            sys.exit("the driver ended")
        # Events (a notification at the end of the scan, say) are lines of
        # their own between the replies.
        if not line.startswith('{"event":'):
            return rid, line
def reply_of(command, rid, line):
    r = json.loads(line)
    if r.get("id") != rid:
        sys.exit(f"{command}: a reply to another request: {line[:200]}")
    if not r["ok"]:
        sys.exit(f"{command}: {r['error']}")
    return r["reply"]
def ask(command, args):
    return reply_of(command, *raw_ask(command, args))
def timed(command, args):
    # From the request to its whole reply line; the line is read as JSON after.
    t0 = time.perf_counter()
    rid, line = raw_ask(command, args)
    t = time.perf_counter() - t0
    return t, reply_of(command, rid, line)
source = ask("open_disk_image", {"path": img})["source"]["id"]
session = ask("start_scan", {"sourceId": source, "mode": "quick"})
# The scan's end as the page waits for it: its automatic save has ended too.
while True:
    state = ask("get_scan_state", {})
    if state["state"] not in ("scanning", "paused", "cancelling") and not state["cache_busy"]:
        break
    time.sleep(0.2)
rows = ask("list_candidates", {"session": session, "start": 0, "limit": 4000})
by_name = {r["name"][1:].lower(): r["id"] for r in rows}
want = json.loads(open(reference).readline())
args = {"session": session, "id": by_name["ig.jpg"], "binary": False}
times = []
for _ in range(runs + 1):
    t, preview = timed("preview_candidate", args)
    times.append(t)
    got = {k: preview.get(k) for k in ("kind", "mime", "data", "truncated", "note")}
    if got != {k: want.get(k) for k in got}:
        sys.exit("the served preview differs from kld-inspect preview's")
times = times[1:]  # after a warm-up
cold, hit = [], []
for i in range(8):
    t, thumb = timed("thumbnail_candidate", {"session": session, "id": by_name[f"{i}.jpg"],
                                             "pixels": 256, "policy": "balanced",
                                             "cacheMb": 64, "request": f"c{i}"})
    if not thumb or thumb.get("mime") != "image/jpeg":
        sys.exit(f"no cold thumbnail: {thumb}")
    cold.append(t)
for i in range(50):
    t, again = timed("thumbnail_candidate", {"session": session, "id": by_name["0.jpg"],
                                             "pixels": 256, "policy": "balanced",
                                             "cacheMb": 64, "request": f"h{i}"})
    if not again or again.get("mime") != "image/jpeg":
        sys.exit("no cached thumbnail")
    hit.append(t)
proc.stdin.close()
if proc.wait(timeout=60) != 0:
    sys.exit("the driver failed")
print(f"{statistics.median(times):.6f} {statistics.median(cold):.6f} {statistics.median(hit):.6f}")
PY
) || bench_fail "the served previews"
[ -n "$hit" ] || bench_fail "the served previews gave no figures"
echo "preview_candidate of a 20 MiB JPEG through --serve: ${ours}s per request, kld-inspect preview ${ref}s, ratio ours/reference $(ratio "$ours" "$ref")  goal <= 1.05"
echo "thumbnail 256 from the cache: ${hit}s, cold ${cold}s, speed-up $(ratio "$cold" "$hit")  goal >= 50"

small=$("$cache_bench" 64 2000000 | awk '{print $2}') || bench_fail "the cache driver"
large=$("$cache_bench" 4096 2000000 | awk '{print $2}') || bench_fail "the cache driver"
[ -n "$small" ] && [ -n "$large" ] || bench_fail "the cache driver printed nothing"
echo "thumbnail cache store+lookup: ${large} ns at 4096 entries, ${small} ns at 64, ratio $(ratio "$large" "$small")  goal <= 1.5"
