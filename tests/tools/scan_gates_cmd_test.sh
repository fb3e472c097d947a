#!/usr/bin/env bash
# A managed image with missing ranges, the same image whole, and a continued
# quick scan, through `kld-inspect command --serve` as the front end calls
# them (scan_gates_flow.py). A FAT16 volume made by mkfs.fat and mtools
# holds deleted files: one fragmented around a live file by the allocator,
# one whole, two JPEGs made by ImageMagick and seventy small notes (enough
# for the walk to report its records). kld-inspect acquire images
# it twice onto the machine's own disk, once with read failures injected at
# the whole file's first sector, in the fragmented file's second fragment,
# inside the larger JPEG (fls and istat place them) and at the start of the
# volume's second half, free space, where so many reads fail that the
# imaging leaves the rest untried; once without. The
# independent map reader (kldmap_check.py) gives the missing bytes; the
# recovered bytes are compared by sha256sum with the files written. The
# volume and the images never change.
. "$(dirname "$0")/testlib.sh"
for t in mkfs.fat mmd mcopy mdel convert fls istat sha256sum python3 truncate; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
here=$(dirname "$0")
# On the build tree's file system, which stands on a block device: the
# images' disk is the machine's own.
W=$(mktemp -d "$(dirname "$KLD_FIXTURES")/scan-gates.XXXXXX")
trap '[ -n "${KLD_KEEP:-}" ] || rm -rf "$W"' EXIT
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
mkdir -p "$W/src" "$W/dst" "$W/out" "$W/files"
img=$W/src/gates.img
truncate -s 16M "$img"
mkfs.fat -F 16 -s 4 -n GATES "$img" >/dev/null
python3 - "$W/files" <<'PY'
import random, sys
for name, size, seed in (("Spacer.bin", 2048, 1), ("Live Keeper.bin", 2048, 2),
                         ("Split Letter.bin", 6000, 3), ("Whole Report.bin", 20000, 4)):
    open(f"{sys.argv[1]}/{name}", "wb").write(random.Random(seed).randbytes(size))
for n in range(70):
    open(f"{sys.argv[1]}/Note {n:02}.txt", "w").write(f"note {n}\n" * 10)
PY
convert -size 120x90 xc: +noise Random -quality 90 "$W/files/Noisy Photo.jpg"
convert -size 64x48 gradient:red-blue "$W/files/Small Photo.jpg"
# The notes first, in a folder of their own, so that they take no directory
# entry of the others; the spacer's cluster freed before the next files, so
# the first of them is split around the live one.
mmd -i "$img" ::/Notes
mcopy -i "$img" "$W/files/Note "*.txt ::/Notes/
mdel -i "$img" "::/Notes/Note *.txt"
mcopy -i "$img" "$W/files/Spacer.bin" "$W/files/Live Keeper.bin" ::/
mdel -i "$img" "::/Spacer.bin"
mcopy -i "$img" "$W/files/Split Letter.bin" "$W/files/Whole Report.bin" \
  "$W/files/Noisy Photo.jpg" "$W/files/Small Photo.jpg" ::/
mdel -i "$img" "::/Split Letter.bin" "::/Whole Report.bin" "::/Noisy Photo.jpg" \
  "::/Small Photo.jpg"
img_sha=$(sha_of < "$img")

# The deleted files as istat places them (sectors of 512 bytes), and the
# sectors to fail: the whole file's first, the first of the split file's
# second fragment, the larger JPEG's ninth, and 128 KiB from 8 MiB on.
python3 - "$img" "$W/files" "$W/placed.json" <<'PY'
import hashlib, json, os, re, subprocess, sys
img, files, out = sys.argv[1:4]
placed = {}
for line in subprocess.run(["fls", "-r", "-d", img], capture_output=True, text=True,
                           check=True).stdout.splitlines():
    m = re.match(r"r/r \* (\d+):\t(.+)$", line)
    if not m or m.group(2) not in os.listdir(files):
        continue
    istat = subprocess.run(["istat", img, m.group(1)], capture_output=True, text=True,
                           check=True).stdout
    sectors = [int(s) for s in istat.split("Sectors:", 1)[1].split() if s != "0"]
    data = open(os.path.join(files, m.group(2)), "rb").read()
    placed[m.group(2)] = {"sectors": sectors, "size": len(data),
                          "sha256": hashlib.sha256(data).hexdigest()}
split = placed["Split Letter.bin"]["sectors"]
second = next(s for a, s in zip(split, split[1:]) if s != a + 1)
bad = [placed["Whole Report.bin"]["sectors"][0], second, placed["Noisy Photo.jpg"]["sectors"][8]]
bad = [(s * 512, 512) for s in bad] + [(8 << 20, 128 << 10)]
json.dump({"files": placed, "bad": bad}, open(out, "w"))
PY
bad=$(python3 -c 'import json, sys
print(" ".join(f"--bad {o}:{n}" for o, n in json.load(open(sys.argv[1]))["bad"]))' "$W/placed.json")
check_oracle "istat splits the fragmented file in two" "yes" "$(python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))["files"]["Split Letter.bin"]["sectors"]
print("yes" if sum(b != a + 1 for a, b in zip(s, s[1:])) == 1 else "no")' "$W/placed.json")"
check_oracle "istat places every file below 8 MiB" "yes" "$(python3 -c '
import json, sys
f = json.load(open(sys.argv[1]))["files"]
print("yes" if f and max(max(v["sectors"]) for v in f.values()) < 16384 else "no")' "$W/placed.json")"

# The source on a disk of its own (fake), the images on the machine's disk,
# the recoveries on a third.
export KLD_INSPECT_TOPOLOGY="$W/src=41;$W/out=43"
# shellcheck disable=SC2086
inspect_to "$W/gaps.acquire" acquire "$img" "$W/dst/gaps.kld.img" $bad
inspect_to "$W/clean.acquire" acquire "$img" "$W/dst/clean.kld.img"
if python3 "$here/kldmap_check.py" "$W/dst/gaps.kld.img" > "$W/gaps.map"; then
  check_same "the map against the independent reader" inspect map "$W/dst/gaps.kld.img" -- \
    cat "$W/gaps.map"
else
  failed "kldmap_check" "the independent map reader refused the map"
fi
python3 - "$W/placed.json" "$W/gaps.map" "$W/fixture.json" "$img" "$W/dst" "$W/out" <<'PY' ||
import json, os, sys
placed, gaps_map, out, img, dst, recovered = sys.argv[1:7]
fx = json.load(open(placed))
fx["map"] = json.load(open(gaps_map))
fx.update(source=img, gaps=os.path.join(dst, "gaps.kld.img"),
          clean=os.path.join(dst, "clean.kld.img"), out=recovered,
          quick={"Whole Report.bin": "first", "Split Letter.bin": "later",
                 "Noisy Photo.jpg": "later", "Small Photo.jpg": "none"},
          carved={"Noisy Photo.jpg": "first", "Small Photo.jpg": "none"})
json.dump(fx, open(out, "w"))
PY
  failed "the flow's fixture" "could not be written"
compare "a managed image with missing ranges, and whole, through the commands" \
  python3 "$here/scan_gates_flow.py" mapped "$KLD_INSPECT" "$W/fixture.json"
unset KLD_INSPECT_TOPOLOGY

compare "a completed quick scan continued deep reuses its metadata" \
  python3 "$here/scan_gates_flow.py" reuse "$KLD_INSPECT" "$img"
check_oracle "the volume is unchanged" "$img_sha" "$(sha_of < "$img")"
finish
