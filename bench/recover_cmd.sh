#!/usr/bin/env bash
# recover_files through the command driver against the writer alone: 1,000
# deleted files (1 GiB) in 10 folders of a FAT32 image made by mkfs.fat and
# mcopy, recovered flat onto a second disk (the fake topology over a folder
# of the benchmark's own). Ours: the time of the one recover_files request
# of a `kld-inspect command --serve` session (open, quick scan and listing
# come before the clock starts). Reference: `kld-inspect recover IMG --all`
# into the same place, the writer with no admission or progress (its own
# listing included). Both must write the 1,000 files with the same digests.
# Printed beside: mcopy -s of the same files from the image before their
# deletion, then sha256sum of the copies. Goal: ours / writer <= 1.05.
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in mkfs.fat mmd mcopy mdel sha256sum python3 truncate; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
BENCH_RUNS=${BENCH_RUNS:-3}
# Disk locks of its own: a session of another user of this machine holding
# the same disk must not refuse (or slow) a run.
export XDG_RUNTIME_DIR="$BENCH_TMP/recover-cmd-runtime"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
export MTOOLS_SKIP_CHECK=1
# Folders of 100 files and each file's KiB (2 and 16 on small inputs).
folders=$(bench_size 10 2)
file_kib=$(bench_size 1024 16)
count=$((folders * 100))
live="$BENCH_TMP/recover-cmd-live-$folders-$file_kib.img"
img="$BENCH_TMP/recover-cmd-deleted-$folders-$file_kib.img"
if [ ! -f "$img" ] || [ ! -f "$live" ]; then
  files="$BENCH_TMP/recover-cmd-files"
  rm -rf "$files" && mkdir -p "$files"
  python3 - "$files" "$folders" "$file_kib" <<'PY'
import os, random, sys
r = random.Random(11)
for d in range(int(sys.argv[2])):
    os.makedirs(f"{sys.argv[1]}/Folder {d}")
    for i in range(100):
        open(f"{sys.argv[1]}/Folder {d}/File {i:03d}.bin", "wb").write(r.randbytes(int(sys.argv[3]) << 10))
PY
  truncate -s 1200M "$live.tmp"
  mkfs.fat -F 32 "$live.tmp" > /dev/null
  for d in "$files"/*; do mcopy -s -i "$live.tmp" "$d" ::/; done
  cp --sparse=always "$live.tmp" "$img.tmp"
  for ((d = 0; d < folders; d++)); do
    for i in $(seq -w 0 99); do printf '::/Folder %s/File %03d.bin\n' "$d" "$((10#$i))"; done
  done | tr '\n' '\0' | xargs -0 mdel -i "$img.tmp"
  rm -rf "$files"
  mv "$live.tmp" "$live"
  mv "$img.tmp" "$img"
fi
second="$BENCH_TMP/recover-cmd-second"
mkdir -p "$second"
export KLD_INSPECT_TOPOLOGY="$second=4000000"
ours_out="$second/ours"
ref_out="$second/writer"
copy_out="$second/mcopy"

# One serve session: open, scan quick, list, then the timed recover_files.
driver="$BENCH_TMP/recover_cmd_serve.py"
cat > "$driver" <<'PY'
import json, os, subprocess, sys, time
kld, data, img, out = sys.argv[1:5]
p = subprocess.Popen([kld, "command", "--data", data, "--serve"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, text=True)
n = 0
def call(command, args):
    global n
    n += 1
    p.stdin.write(json.dumps({"id": n, "command": command, "args": args}) + "\n")
    p.stdin.flush()
    for line in p.stdout:
        m = json.loads(line)
        if m.get("id") == n:
            if not m["ok"]:
                sys.exit(f"{command}: {m['error']}")
            return m["reply"]
    sys.exit(f"{command}: no reply")
src = call("open_disk_image", {"path": img})["source"]["id"]
session = call("start_scan", {"sourceId": src, "mode": "quick"})
# The scan's end as the page waits for it: its automatic save has ended too,
# or recover_files would be refused as another operation.
while True:
    state = call("get_scan_state", {})
    if state["state"] not in ("idle", "scanning", "paused", "cancelling") and not state["cache_busy"]:
        break
    time.sleep(0.05)
rows = call("list_candidates", {"session": session, "start": 0, "limit": 4000})
ids = [r["id"] for r in rows if not r["directory"]]
t0 = time.monotonic()
s = call("recover_files", {"session": session, "ids": ids, "destination": out, "preserve": False,
                           "allowSameDisk": False, "mode": None, "policy": None,
                           "request": "bench"})
took = time.monotonic() - t0
p.stdin.close()
p.wait()
if s["written"] != len(ids) or s["failed"] != 0:
    sys.exit(f"recover_files wrote {s['written']} of {len(ids)}: {s['messages'][:3]}")
print(f"{took:.6f}")
PY

digests() { (cd "$1" && find . -type f -name '*.bin' -exec sha256sum {} + | cut -d' ' -f1 | sort); }
ours_cmd() {
  rm -rf "$ours_out" "$second/data" && mkdir -p "$ours_out" "$second/data"
  python3 "$driver" "$KLD_INSPECT" "$second/data" "$img" "$ours_out"
}
ref_cmd="rm -rf '$ref_out' && mkdir -p '$ref_out' && '$KLD_INSPECT' recover '$img' --all --out '$ref_out'"
copy_cmd="rm -rf '$copy_out' && mkdir -p '$copy_out' && mcopy -s -n -i '$live' ::/ '$copy_out' && find '$copy_out' -type f -exec sha256sum {} + > /dev/null"

# Both sides once, compared: every file with the same digests.
ours_once=$(ours_cmd) || bench_fail "the command side did not recover the files"
sh -c "$ref_cmd" > /dev/null || bench_fail "the writer side failed"
a=$(digests "$ours_out")
b=$(digests "$ref_out")
[ "$(printf '%s\n' "$a" | grep -c .)" = "$count" ] || bench_fail "the command side wrote $(printf '%s\n' "$a" | grep -c .) files"
[ "$a" = "$b" ] || bench_fail "the two sides wrote different files"

ours_times=()
ref_times=()
for ((run = 0; run < BENCH_RUNS; run++)); do
  t=$(ours_cmd) || bench_fail "the command side failed"
  ours_times+=("$t")
  bench_timed "$ref_cmd"
  ref_times+=("$(awk -v us="$_bench_us" 'BEGIN {printf "%.6f", us / 1e6}')")
done
ours=$(printf '%s\n' "${ours_times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
ref=$(printf '%s\n' "${ref_times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
copy=$(median_seconds "$copy_cmd")
rm -rf "$ours_out" "$ref_out" "$copy_out" "$second/data"
echo "$count deleted files of $file_kib KiB: recover_files ${ours}s, kld-inspect recover ${ref}s, mcopy -s + sha256sum ${copy}s"
echo "time ratio (recover_files / writer alone): $(ratio "$ours" "$ref")  goal <= 1.05"
