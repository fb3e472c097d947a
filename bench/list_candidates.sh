#!/usr/bin/env bash
# The candidate list and the source list through `kld-inspect command
# --serve`, as the front end calls them, in the same run as the reference
# tools:
# - a quick scan of a FAT32 volume of 200,000 deleted files (mcopy -s, then
#   mdel), paged by list_candidates 4000 rows at a time: reply bytes per
#   second against jq -c . re-emitting the same replies (both must give the
#   same JSON values); goal: at least jq's bytes per second. With each page a
#   state poll is sent at once: its longest wait bounds how long a page holds
#   the state lock (goal below 10 ms).
# - list_sources per call against lsblk -J -b -O per run; goal: at most 1.5x.
# Usage: bench/list_candidates.sh [RUNS]
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
BENCH_RUNS=${1:-$BENCH_RUNS}
ensure_release_build
for t in mkfs.fat mcopy mdel jq lsblk python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
# Folders of 1,000 deleted files: 200 (2 on small inputs).
folders=$(bench_size 200 2)
img=$BENCH_TMP/fat32-${folders}x1000-deleted.img
if [ ! -f "$img" ]; then
  src=$(mktemp -d "$BENCH_TMP/files.XXXXXX")
  python3 - "$src" "$folders" <<'PY'
import os, sys
for d in range(int(sys.argv[2])):
    folder = os.path.join(sys.argv[1], f"F{d:03d}")
    os.makedirs(folder)
    for i in range(1000):
        with open(os.path.join(folder, f"N{i:04d}.TXT"), "w") as f:
            f.write(f"{d} {i}\n")
PY
  truncate -s 256M "$img.part"
  mkfs.fat -F 32 -s 1 -S 512 -n BENCH200K "$img.part" >/dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$img.part" "$src"/F* ::
  for ((d = 0; d < folders; d++)); do MTOOLS_SKIP_CHECK=1 mdel -i "$img.part" "::/F$(printf %03d "$d")/*"; done
  rm -rf "$src"
  mv "$img.part" "$img"
fi
dir=$(mktemp -d "$BENCH_TMP/list-candidates.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/run"
export XDG_RUNTIME_DIR=$dir/run

python3 - "$KLD_INSPECT" "$img" "$dir" "$BENCH_RUNS" "$((folders * 1000))" <<'PY' || bench_fail "the paging run"
import json, statistics, subprocess, sys, threading, time

driver, img, work, runs, files = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
proc = subprocess.Popen([driver, "command", "--serve"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE)
arrived, lines, cv = {}, {}, threading.Condition()
ended = []


def reader():
    for line in proc.stdout:
        t = time.perf_counter()
        rid = json.loads(line[: line.index(b",")] + b"}").get("id")
        with cv:
            arrived[rid], lines[rid] = t, line
            cv.notify_all()
    # A driver that ended answers nothing more: the waits end now.
    with cv:
        ended.append(True)
        cv.notify_all()


threading.Thread(target=reader, daemon=True).start()
next_id = [0]


def send(command, args=None):
    next_id[0] += 1
    rid = next_id[0]
    proc.stdin.write(json.dumps({"id": rid, "command": command, "args": args or {}}).encode() + b"\n")
    proc.stdin.flush()
    return rid, time.perf_counter()


def wait(rid):
    with cv:
        cv.wait_for(lambda: rid in lines or ended, timeout=600)
        if rid not in lines:
            sys.exit(f"no reply to request {rid}" + (" (the driver ended)" if ended else ""))
        return arrived[rid], lines.pop(rid)


def ok(command, args=None):
    rid, _ = send(command, args)
    _, line = wait(rid)
    reply = json.loads(line)
    if not reply["ok"]:
        sys.exit(f"{command}: {reply['error']}")
    return reply["reply"]


source = ok("open_disk_image", {"path": img})["source"]["id"]
session = ok("start_scan", {"sourceId": source, "mode": "quick"})
# The scan's end as the page waits for it: its automatic save has ended too.
while True:
    state = ok("get_scan_state")
    if state["state"] not in ("scanning", "paused", "cancelling") and not state["cache_busy"]:
        break
    time.sleep(0.2)
state = ok("get_scan_state")
if state["state"] != "completed" or state["available"] < files:
    sys.exit(f"the scan ended {state['state']} with {state['available']} rows")

passes, waits, replies = [], [], []
for run in range(runs + 1):
    start, t0, pages = 0, time.perf_counter(), []
    while True:
        rid, _ = send("list_candidates", {"session": session, "start": start, "limit": 4000})
        poll, sent = send("get_scan_state")
        _, line = wait(rid)
        at, _ = wait(poll)
        waits.append(at - sent)
        # The reply value is what the front end reads: the line minus the
        # driver's envelope.
        value = line[line.index(b'"reply":') + 8: -2]
        n = value.count(b'"id":')
        if n == 0:
            break
        pages.append(value)
        start += n
    elapsed = time.perf_counter() - t0
    if start != state["available"]:
        sys.exit(f"paged {start} rows of {state['available']}")
    if run:  # the first pass warms up
        passes.append(elapsed)
    replies = pages
proc.stdin.close()
proc.wait()

pages_file = f"{work}/pages.jsonl"
with open(pages_file, "wb") as f:
    f.write(b"\n".join(replies) + b"\n")
size = sum(len(p) for p in replies)
# jq re-emits the same values: both sides must agree.
jq = subprocess.run(["jq", "-c", "."], stdin=open(pages_file, "rb"), capture_output=True, check=True)
ours = [json.loads(p) for p in replies]
theirs = [json.loads(l) for l in jq.stdout.splitlines()]
if ours != theirs:
    sys.exit("jq's re-emitted pages differ from ours")
jq_times = []
for _ in range(runs):
    t0 = time.perf_counter()
    subprocess.run(["jq", "-c", "."], stdin=open(pages_file, "rb"), stdout=subprocess.DEVNULL,
                   check=True)
    jq_times.append(time.perf_counter() - t0)
o, j = statistics.median(passes), statistics.median(jq_times)
print(f"{state['available']} rows in {len(replies)} pages, {size} bytes: through --serve "
      f"{o:.3f}s ({size / o / 1e6:.1f} MB/s), jq -c . {j:.3f}s ({size / j / 1e6:.1f} MB/s)")
print(f"bytes/s ratio (ours / jq): {j / o:.3f}  goal >= 1")
print(f"lock hold: a state poll sent with a page waited at most {max(waits) * 1000:.2f} ms "
      f"(median {statistics.median(waits) * 1000:.2f} ms)  goal < 10 ms")
PY

# list_sources per call through one serving driver, lsblk per run.
python3 - "$KLD_INSPECT" "$BENCH_RUNS" > "$dir/sources.txt" <<'PY' || bench_fail "the list_sources run"
import json, statistics, subprocess, sys, time
driver, runs = sys.argv[1], max(int(sys.argv[2]), 5) * 4
proc = subprocess.Popen([driver, "command", "--serve"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True)
times = []
for i in range(runs + 1):
    t0 = time.perf_counter()
    proc.stdin.write(json.dumps({"id": i, "command": "list_sources", "args": {}}) + "\n")
    proc.stdin.flush()
    reply = json.loads(proc.stdout.readline())
    if not reply["ok"] or not reply["reply"]:
        sys.exit(f"list_sources: {reply}")
    if i:
        times.append(time.perf_counter() - t0)
proc.stdin.close()
proc.wait()
print(f"{statistics.median(times):.6f} {len(reply['reply'])}")
PY
read -r ours rows < "$dir/sources.txt"
ref_runs=()
for ((i = 0; i <= BENCH_RUNS * 4; i++)); do
  bench_timed "lsblk -J -b -O"
  [ "$i" -eq 0 ] || ref_runs+=("$_bench_us")
done
ref=$(printf '%s\n' "${ref_runs[@]}" | median_text)
echo "list_sources: ${ours}s per call ($rows rows), lsblk -J -b -O ${ref}s"
echo "time ratio (ours / lsblk): $(ratio "$ours" "$ref")  goal <= 1.5"
