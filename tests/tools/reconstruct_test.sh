#!/usr/bin/env bash
# fixtures: reconstruct
# kld-inspect reconstruct on the FAT16 volumes of build-reconstruct.sh: a
# picture split around a live cluster gives exactly one hypothesis whose
# extents are the chain mshowfat printed before the deletion (offsets from
# the boot sector; istat's size and first sector agree), whose digest is the
# picture's and whose preview identify reads at the picture's size fitted to
# 640; the contiguous file needs no reconstruction; progressive, restart and
# gamma pictures and an overwritten second run give none; a byte of the
# second run changed between search and review (mtime put back) is caught.
. "$(dirname "$0")/testlib.sh"
for t in python3 identify istat fls dd touch base64 mkfifo; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
dir="$KLD_FIXTURES/reconstruct"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ -s "$dir/split.img" ] || { echo "missing $dir/split.img" >&2; exit 1; }

# entry IMG: the TSK inode of T's deleted entry (the one deleted picture).
entry() { fls -d "$1" | awk '!done && /\.(JPG|PNG)$/ { sub(":", "", $3); print $3; done = 1 }'; }
# row IMG: the driver's id of the deleted row whose length istat gives.
row() {
  local size
  size=$(istat "$1" "$(entry "$1")" | awk '/^Size:/ { print $2 }')
  inspect ls "$1" --deleted | python3 -c '
import json, sys
rows = [json.loads(line) for line in sys.stdin]
ids = [r["id"] for r in rows if r["deleted"] and r["logical_size"] == int(sys.argv[1])]
print(ids[0] if ids else "")' "$size"
}

# search_agrees IMG: one hypothesis, its extents the recorded chain, its
# digest the picture's; its preview PNG identify's size of the picture fitted
# to 640.
search_agrees() {
  local img=$1 id
  id=$(row "$img")
  inspect reconstruct "$img" --id "$id" > "$tmp/search.jsonl"
  local h
  h=$(python3 -c 'import json,sys; r=json.loads(open(sys.argv[1]).readline())["report"]; print(r["hypotheses"][0]["id"] if r["hypotheses"] else "")' "$tmp/search.jsonl")
  [ -n "$h" ] && inspect reconstruct "$img" --id "$id" --preview "$h" | tail -n 1 > "$tmp/preview.json"
  [ -n "$h" ] && python3 -c 'import base64,json,sys; open(sys.argv[2],"wb").write(base64.b64decode(json.load(open(sys.argv[1]))["preview"]["png_base64"]))' \
    "$tmp/preview.json" "$tmp/preview.png"
  local first_sector size
  first_sector=$(istat "$img" "$(entry "$img")" | awk '!done && /^Sectors:/ { getline; print $1; done = 1 }')
  size=$(istat "$img" "$(entry "$img")" | awk '/^Size:/ { print $2 }')
  python3 - "$img" "$tmp/search.jsonl" "$first_sector" "$size" "$(identify -format '%w %h' "$tmp/preview.png" 2>/dev/null || true)" <<'PY'
import json, os, re, struct, sys
img, lines, first_sector, size, seen = sys.argv[1:6]
report = json.loads(open(lines).readline())["report"]
chain = open(img + ".chain").read()
runs = [tuple(int(v) for v in m.groups()) for m in re.finditer(r"<(\d+)-(\d+)>", chain)]
boot = open(img, "rb").read(512)
bps, spc, reserved, fats, roots = struct.unpack_from("<HBHBH", boot, 11)
fat_sectors = struct.unpack_from("<H", boot, 22)[0]
data = (reserved + fats * fat_sectors) * bps + roots * 32
unit = bps * spc
length = int(size)
head = (runs[0][1] - runs[0][0] + 1) * unit
want = [{"offset": data + (runs[0][0] - 2) * unit, "length": head},
        {"offset": data + (runs[1][0] - 2) * unit, "length": length - head}]
if len(runs) != 2:
    print(f"mshowfat chain {chain!r} is not two runs")
if want[0]["offset"] != int(first_sector) * bps:
    print(f"istat's first sector {first_sector} is not the chain's {want[0]['offset']}")
hyps = report["hypotheses"]
if len(hyps) != 1:
    print(f"{len(hyps)} hypotheses, stop reason {report['stop_reason']}")
else:
    h = hyps[0]
    if h["extents"] != want:
        print(f"extents {h['extents']} != chain {want}")
    digest = open(img + ".sha256").read().strip()
    if h["sha256"] != digest:
        print(f"sha256 {h['sha256']} != the picture's {digest}")
    if report["expected_bytes"] != size:
        print(f"expected_bytes {report['expected_bytes']} != istat's {size}")
    w, hgt = (int(v) for v in open(img + ".size").read().split())
    if max(w, hgt) > 640:
        r = min(640 / w, 640 / hgt)
        w, hgt = max(1, round(w * r)), max(1, round(hgt * r))
    if seen != f"{w} {hgt}":
        print(f"preview {seen!r} != {w} {hgt}")
print(os.environ["KLD_COMPARED"])
PY
}
compare "split JPEG" search_agrees "$dir/split.img"
compare "split PNG" search_agrees "$dir/split-png.img"
compare "split JPEG, 512-byte clusters" search_agrees "$dir/small-clusters.img"

# outcome IMG: the stop reason and the number of hypotheses.
outcome() {
  inspect reconstruct "$1" --id "$(row "$1")" | sed -n 1p | python3 -c '
import json, sys
r = json.loads(sys.stdin.readline())["report"]
print(r["stop_reason"], len(r["hypotheses"]))'
}
check_out "contiguous" "Contiguous alternative already passes 0" outcome "$dir/contiguous.img"
check_out "progressive" "No supported intact header in known free prefix 0" outcome "$dir/progressive.img"
check_out "restart markers" "No supported intact header in known free prefix 0" outcome "$dir/restart.img"
check_out "gamma chunk" "No supported intact header in known free prefix 0" outcome "$dir/gama.img"
check_out "second run overwritten" "Completed bounded two-run search 0" outcome "$dir/overwritten.img"

# A byte of the second run changed while the session is kept, the image's
# mtime put back: the read-back catches it.
changed_between() {
  cp --sparse=always "$dir/split.img" "$tmp/changed.img"
  touch -r "$dir/split.img" "$tmp/changed.img"
  local id h offset
  id=$(row "$tmp/changed.img")
  h=$(inspect reconstruct "$tmp/changed.img" --id "$id" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read().splitlines()[0])["report"]["hypotheses"][0]["id"])')
  offset=$(python3 -c 'import sys; print(int(sys.argv[1].rsplit("-", 1)[1]) + 100)' "$h")
  mkfifo "$tmp/go"
  "$KLD_INSPECT" reconstruct "$tmp/changed.img" --id "$id" --preview "$h" --wait < "$tmp/go" > "$tmp/wait.jsonl" &
  local pid=$!
  exec 3> "$tmp/go"
  for _ in $(seq 200); do [ -s "$tmp/wait.jsonl" ] && break; sleep 0.1; done
  printf '\x5a' | dd of="$tmp/changed.img" bs=1 seek="$offset" conv=notrunc status=none
  touch -r "$dir/split.img" "$tmp/changed.img"
  echo go >&3
  exec 3>&-
  wait "$pid"
  python3 - "$tmp/wait.jsonl" <<'PY'
import json, os, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
if len(lines) != 2:
    print(f"{len(lines)} lines")
elif lines[1].get("error") != "Reconstruction fragment bytes changed; search again":
    print(f"review answered {lines[1]}")
print(os.environ["KLD_COMPARED"])
PY
}
compare "second run changed after the search" changed_between

self_compare() {
  local id h
  id=$(row "$dir/split.img")
  h=$(inspect reconstruct "$dir/split.img" --id "$id" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read().splitlines()[0])["report"]["hypotheses"][0]["id"])')
  inspect reconstruct "$dir/split.img" --id "$id" --compare "$h" "$h" | tail -n 1 |
    python3 -c 'import json,sys; print(json.loads(sys.stdin.read().splitlines()[0])["error"])'
}
check_out "a hypothesis compared with itself" "Select two different reconstruction hypotheses" self_compare
finish
