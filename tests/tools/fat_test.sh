#!/usr/bin/env bash
# fixtures: fat
# kld-inspect ls, cat and fat-info on FAT12/16/32 volumes made by mkfs.fat and
# mtools, against The Sleuth Kit and fsck.fat: live paths equal fls -r -u -p,
# deleted paths equal fls -r -d -p (fls shows a lost first character as "_",
# we as "?"); sizes, first clusters and write times equal istat; every copied
# file reads back with its original SHA-256 (live files through their chains,
# deleted ones through their cluster plans, including the fragmented deletion
# and the FAT32 one whose start cluster had to be inferred); the boot-sector
# layout equals fsck.fat -n -v.
. "$(dirname "$0")/testlib.sh"
for t in fls istat fsck.fat python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/fat"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

compare_image() {  # compare_image IMG MANIFEST_NAME: prints one line per mismatch
  local img=$1 name=$2
  inspect ls "$img" > "$tmp/live.json"
  "$KLD_INSPECT" ls --deleted "$img" > "$tmp/deleted.json"
  fls -r -u -p "$img" > "$tmp/fls-live.txt"
  fls -r -d -p "$img" > "$tmp/fls-deleted.txt"
  python3 - "$img" "$tmp" "$KLD_INSPECT" "$dir/manifest.tsv" "$name" <<'PY'
import calendar, hashlib, json, os, re, subprocess, sys
img, tmp, inspect, manifest, name = sys.argv[1:6]
problems = []

def ours(path):
    # "\a\b" -> "a/b", a lost first character shown as fls shows it.
    parts = path.lstrip("\\").split("\\")
    return "/".join("_" + p[1:] if p.startswith("?") else p for p in parts)

def fls_entries(path):
    out = []
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        head, _, p = line.rstrip("\n").partition(":\t")
        m = re.match(r"(\S)/(\S) ", head)
        if not m or m.group(1) in "vV" or p.endswith("(Volume Label Entry)"):
            continue
        out.append((p, m.group(1) == "d"))
    return sorted(out)

entries = {}
for kind in ("live", "deleted"):
    rows = [json.loads(l) for l in open(f"{tmp}/{kind}.json", encoding="utf-8")]
    entries[kind] = rows
    mine = sorted((ours(e["original_path"]), e["directory"]) for e in rows)
    theirs = fls_entries(f"{tmp}/fls-{kind}.txt")
    for p in sorted(set(mine) - set(theirs)):
        problems.append(f"{kind}: we list {p} that fls does not")
    for p in sorted(set(theirs) - set(mine)):
        problems.append(f"{kind}: fls lists {p} that we do not")
    if len(mine) != len(theirs):
        problems.append(f"{kind}: {len(mine)} entries, fls {len(theirs)}")

# istat: size, first cluster and write time of every file fls lists.
info = json.loads(subprocess.run([inspect, "fat-info", img], capture_output=True, text=True, check=True).stdout)
first_data_sector = info["data_offset"] // info["bytes_per_sector"]
sectors_per_cluster = info["cluster_size"] // info["bytes_per_sector"]
inodes = {}
for kind in ("live", "deleted"):
    for line in open(f"{tmp}/fls-{kind}.txt", encoding="utf-8", errors="surrogateescape"):
        head, _, p = line.rstrip("\n").partition(":\t")
        m = re.match(r"r/r (?:\* )?(\d+)$", head)
        if m and not p.endswith("(Volume Label Entry)"):
            inodes[(kind, p)] = m.group(1)
for kind, rows in entries.items():
    for e in rows:
        inode = inodes.get((kind, ours(e["original_path"])))
        if e["directory"] or inode is None:
            continue
        out = subprocess.run(["istat", img, inode], capture_output=True, text=True, check=True).stdout
        size = int(re.search(r"^Size: (\d+)", out, re.M).group(1))
        if size != e["logical_size"]:
            problems.append(f"{e['id']}: size {e['logical_size']}, istat {size}")
        sectors = [int(x) for x in out.split("Sectors:", 1)[1].split() if x != "0"] if "Sectors:" in out else []
        if size > 0 and sectors:
            cluster = (sectors[0] - first_data_sector) // sectors_per_cluster + 2
            # TSK starts a FAT12/16 file at the low word alone.
            shown = e["first_cluster"] if info["type"] == "FAT32" else e["first_cluster"] & 0xFFFF
            if cluster != shown:
                problems.append(f"{e['id']}: first cluster {shown}, istat {cluster}")
        w = re.search(r"^Written:\t(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)", out, re.M)
        if w and e["modified"] is not None:
            t = calendar.timegm(tuple(int(x) for x in w.groups()))
            if t != e["modified"]:
                problems.append(f"{e['id']}: written {e['modified']}, istat {t}")

def same_path(shown, original):
    # A deleted 8.3 name lost its first character; the rest must match.
    a, b = shown.split("/"), original.split("/")
    return len(a) == len(b) and all(x == y or (x[:1] == "_" and x[1:] == y[1:]) for x, y in zip(a, b))

for line in open(manifest, encoding="utf-8"):
    image, path, sha, state = line.rstrip("\n").split("\t")
    if image != name:
        continue
    found = [e for e in entries[state] if not e["directory"] and same_path(ours(e["original_path"]), path)]
    if len(found) != 1:
        problems.append(f"{path}: {len(found)} {state} entries match")
        continue
    got = subprocess.run([inspect, "cat", img, found[0]["id"]], capture_output=True)
    if got.returncode != 0:
        problems.append(f"{path}: cat failed: {got.stderr.decode().strip()}")
    elif hashlib.sha256(got.stdout).hexdigest() != sha:
        problems.append(f"{path}: content differs from the original ({len(got.stdout)} bytes)")
for p in problems:
    print(p)
print(os.environ["KLD_COMPARED"])
PY
}

for img in fat12 fat16 fat32; do
  compare "$img against fls and the originals" compare_image "$dir/$img.img" "$img.img"
done
# Damaged copies of the FAT16 volume list and read the same.
compare "fat16 with a differing second FAT" compare_image "$dir/fat16-mirror.img" fat16.img
compare "fat16 cut short" compare_image "$dir/fat16-cut.img" fat16.img

# Boot-sector layout against fsck.fat -n -v.
layout_check() {  # layout_check IMG: prints mismatches
  local rc=0
  inspect fat-info "$1" > "$tmp/info.json"
  # Status 1 is fsck.fat's "errors found" (the differing FATs); more is a
  # run that did not check.
  fsck.fat -n -v "$1" > "$tmp/fsck.txt" 2>&1 || rc=$?
  if [ "$rc" -gt 1 ]; then echo "fsck.fat -n -v exited with status $rc"; fi
  python3 - "$tmp/info.json" "$tmp/fsck.txt" <<'PY'
import json, os, re, sys
info = json.load(open(sys.argv[1]))
fsck = open(sys.argv[2]).read()
def num(pattern):
    m = re.search(pattern, fsck)
    return int(m.group(1)) if m else None
want = {
    "bytes_per_sector": num(r"(\d+) bytes per logical sector"),
    "cluster_size": num(r"(\d+) bytes per cluster"),
    "reserved_sectors": num(r"(\d+) reserved sectors?"),
    "fat_offset": num(r"First FAT starts at byte (\d+)"),
    "fat_count": num(r"(\d+) FATs,"),
    "fat_size": num(r"(\d+) bytes per FAT"),
    "data_offset": num(r"Data area starts at byte (\d+)"),
    "cluster_count": num(r"(\d+) data clusters"),
    "total_sectors": num(r"(\d+) sectors total"),
    "media_descriptor": int(re.search(r"Media byte 0x([0-9a-f]+)", fsck).group(1), 16),
}
bits = num(r"FATs, (\d+) bit entries")
want["type"] = f"FAT{bits}"
if bits == 32:
    want["root_cluster"] = num(r"Root directory start at cluster (\d+)")
else:
    want["root_dir_offset"] = num(r"Root directory starts at byte (\d+)")
    want["root_entries"] = num(r"(\d+) root directory entries")
want["mirror"] = "differ" if "FATs differ" in fsck else "equal"
for k, v in want.items():
    if info[k] != v:
        print(f"{k}: ours {info[k]}, fsck.fat {v}")
print(os.environ["KLD_COMPARED"])
PY
}
for img in fat12 fat16 fat32 fat16-mirror; do
  compare "$img layout against fsck.fat" layout_check "$dir/$img.img"
done

field() {  # field JSONFILE KEY
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"
}
inspect_to "$tmp/mirror.json" fat-info "$dir/fat16-mirror.img"
check_eq "owner scan refuses a volume whose FATs differ" "0 True" \
  "$(field "$tmp/mirror.json" owners) $(field "$tmp/mirror.json" owners_incomplete)"
inspect_to "$tmp/cut.json" fat-info "$dir/fat16-cut.img"
check_eq "probe of the cut volume" "70" "$(field "$tmp/cut.json" probe_confidence)"
check_eq "cut volume finding" "1" "$(grep -c '"text":"declared size exceeds the source","supports":false' "$tmp/cut.json")"
inspect_to "$tmp/intact.json" fat-info "$dir/fat16.img"
check_eq "probe of an intact volume" "92" "$(field "$tmp/intact.json" probe_confidence)"

# The plans behind the two hard deletions.
plan_of() {  # plan_of IMG PATH KEYS...
  inspect ls --deleted "$1" | python3 -c 'import json,sys
path, keys = sys.argv[1], sys.argv[2:]
for l in sys.stdin:
    e = json.loads(l)
    if e["original_path"] == path: print(" ".join(str(e[k]) for k in keys))' "$2" "${@:3}"
}
check_out "FAT32 start cluster inferred" "$(cat "$dir/fat32.start") True" \
  plan_of "$dir/fat32.img" '\Holiday Photo.jpg' start_cluster start_inferred
check_out "fragmented deletion passes over the live file" "False 4 2 True" \
  plan_of "$dir/fat16.img" '\FRAG\Fragmented D.bin' chain_used skipped fragments complete
finish
