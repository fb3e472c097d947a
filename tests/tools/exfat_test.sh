#!/usr/bin/env bash
# fixtures: exfat
# kld-inspect ls and cat on exFAT volumes made by mkfs.exfat and exfat-fuse,
# against The Sleuth Kit: the paths and deleted flags of every entry set
# (fls -r -p and fls -r -d -p), live content against icat, deleted content
# against the originals' SHA-256 (and icat where the file was contiguous);
# then the fixtures' states and a damaged boot region on a copy.
. "$(dirname "$0")/testlib.sh"
for t in fls icat python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/exfat"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

compare_image() {  # compare_image IMG: prints one line per mismatch
  local img=$1
  inspect ls "$img" > "$tmp/live.json"
  "$KLD_INSPECT" ls "$img" --deleted > "$tmp/deleted.json"
  fls -f exfat -r -p "$img" > "$tmp/fls-all.txt"
  fls -f exfat -r -d -p "$img" > "$tmp/fls-deleted.txt"
  python3 - "$img" "$tmp" "$KLD_INSPECT" "${img%.img}.deleted.sha256" <<'PY'
import hashlib, json, os, re, subprocess, sys
img, tmp, inspect, manifest = sys.argv[1:5]
problems = []
SPECIAL = ("$ALLOC_BITMAP", "$UPCASE_TABLE", "$MBR", "$FAT1", "$FAT2", "$OrphanFiles")

def fls(name):
    rows = []
    for line in open(f"{tmp}/{name}", encoding="utf-8", errors="surrogateescape"):
        head, _, path = line.rstrip("\n").partition(":\t")
        m = re.match(r"(\S)/(\S) (\* )?(\d+)$", head)
        if not m or path.endswith("(Volume Label Entry)") or path.split("/")[0] in SPECIAL:
            continue
        rows.append((path, m.group(3) is not None, m.group(1) == "d", int(m.group(4))))
    return rows

def ours(name):
    return [json.loads(l) for l in open(f"{tmp}/{name}", encoding="utf-8")]

def path_of(e):
    return e["original_path"].lstrip("\\").replace("\\", "/")

live, gone = ours("live.json"), ours("deleted.json")
all_fls, deleted_fls = fls("fls-all.txt"), fls("fls-deleted.txt")
mine_all = sorted((path_of(e), e["deleted"], e["directory"]) for e in live + gone)
theirs_all = sorted((p, d, k) for p, d, k, _ in all_fls)
if mine_all != theirs_all:
    for x in sorted(set(mine_all) - set(theirs_all)):
        problems.append(f"we list {x}, fls -r -p does not")
    for x in sorted(set(theirs_all) - set(mine_all)):
        problems.append(f"fls -r -p lists {x}, we do not")
mine_deleted = sorted(path_of(e) for e in gone)
theirs_deleted = sorted(p for p, _, _, _ in deleted_fls)
if mine_deleted != theirs_deleted:
    problems.append(f"deleted paths differ: {len(mine_deleted)} vs fls -d {len(theirs_deleted)}")

counts = {}
for p, _, _, _ in all_fls:
    counts[p] = counts.get(p, 0) + 1
inode = {p: i for p, _, _, i in all_fls if counts[p] == 1}
originals = {}
if os.path.exists(manifest):
    for line in open(manifest, encoding="utf-8"):
        sha, _, path = line.rstrip("\n").partition("  ")
        originals[path.lstrip("/")] = sha

def sha(data):
    return hashlib.sha256(data).hexdigest()

def cat(e):
    r = subprocess.run([inspect, "cat", img, e["id"]], capture_output=True)
    if r.returncode != 0:
        problems.append(f"{e['id']} {path_of(e)}: cat failed: {r.stderr.decode().strip()}")
        return None
    return r.stdout

def icat(path):
    return subprocess.run(["icat", "-f", "exfat", img, str(inode[path])], capture_output=True, check=True).stdout

for e in live:
    p = path_of(e)
    if e["directory"] or p not in inode:
        continue
    data = cat(e)
    if data is not None and sha(data) != sha(icat(p)):
        problems.append(f"{p}: content differs from icat")
checked = set()
for e in gone:
    p = path_of(e)
    if e["directory"] or p not in originals:
        continue
    checked.add(p)
    data = cat(e)
    if data is None:
        continue
    if sha(data) != originals[p]:
        problems.append(f"deleted {p}: SHA-256 differs from the original ({len(data)} bytes)")
    if e["no_fat_chain"] and p in inode and sha(data) != sha(icat(p)):
        problems.append(f"deleted {p}: content differs from icat")
for p in sorted(set(originals) - checked):
    problems.append(f"deleted {p} is not listed")
for p in problems:
    print(p)
print(os.environ["KLD_COMPARED"])
PY
}

for img in "$dir"/*.img; do
  compare "$(basename "$img") against fls, icat and the originals" compare_image "$img"
done

# The states the fixtures were made to hold are really there.
inspect_to "$tmp/rich-live.json" ls "$dir/rich.img"
inspect_to "$tmp/rich-deleted.json" ls "$dir/rich.img" --deleted
cat "$tmp/rich-live.json" "$tmp/rich-deleted.json" > "$tmp/rich.json" || rm -f "$tmp/rich.json"
state() {  # state PATH: no-FAT-chain flag, fragments, heuristic, entry_deleted
  python3 -c 'import json,sys
for l in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(l)
    if e["original_path"] == sys.argv[2]:
        p = e["plan"]
        print(e["no_fat_chain"], p["fragments"] > 1, p["heuristic"], e["entry_deleted"])' "$tmp/rich.json" "$1"
}
check_eq "live fragmented file follows its FAT chain" "False True False False" "$(state '\frag\live-fragmented.bin')"
check_eq "deleted fragmented file is reconstructed around allocated clusters" \
  "False True True True" "$(state '\frag\gone-fragmented.bin')"
check_eq "contiguous file has no FAT chain" "True False False False" "$(state '\medium.bin')"
check_eq "deleted contiguous file keeps its run" "True False False True" "$(state '\gone-medium.bin')"
check_eq "file in a deleted folder" "True False False True" "$(state '\old\inner\notes.txt')"

# A damaged boot checksum: the volume still opens and lists the same.
cp --sparse=always "$dir/rich.img" "$tmp/damaged.img"
printf '\xff' | dd of="$tmp/damaged.img" bs=1 seek=$((11 * 512)) conv=notrunc status=none
check_same "listing with a damaged boot checksum" inspect_sha ls "$dir/rich.img" -- \
  inspect_sha ls "$tmp/damaged.img"
# A FAT that cannot be read: opening fails with the block error.
cp --sparse=always "$dir/geo-s512-c512.img" "$tmp/cut.img"
truncate -s 4096 "$tmp/cut.img"
check_out "volume cut inside its region before the FAT" "read out of bounds" \
  refusal_kind ls "$tmp/cut.img"
finish
