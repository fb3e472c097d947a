#!/usr/bin/env bash
# fixtures: ntfs
# kld-inspect ls and cat on NTFS volumes made by mkntfs and ntfs-3g, against
# The Sleuth Kit: every live record's paths (fls -r -p -u), sequences and
# stream sizes (istat), and every readable stream's bytes (icat); then the
# damaged-volume outcomes on copies changed here.
. "$(dirname "$0")/testlib.sh"
for t in fls istat icat fsstat blkls python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/ntfs"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

compare_image() {  # compare_image IMG: prints one line per mismatch
  local img=$1
  inspect ls "$img" > "$tmp/ls.json"
  fls -r -p -u "$img" > "$tmp/fls.txt"
  python3 - "$img" "$tmp" "$KLD_INSPECT" <<'PY'
import concurrent.futures, hashlib, json, os, re, subprocess, sys
img, tmp, inspect = sys.argv[1:4]
ours = [json.loads(l) for l in open(f"{tmp}/ls.json", encoding="utf-8")]
problems = []

# fls: "r/r 71-128-5:\tads.txt:large", "d/d 64-144-2:\tcomp"
fls_paths = {}
for line in open(f"{tmp}/fls.txt", encoding="utf-8", errors="surrogateescape"):
    head, _, path = line.rstrip("\n").partition(":\t")
    m = re.match(r"(\S)/(\S) (\d+)-(\d+)-(\d+)", head)
    if not m or path.startswith("$OrphanFiles"):
        continue
    kind, record, atype = m.group(1), int(m.group(3)), int(m.group(4))
    if kind == "d":
        fls_paths.setdefault((record, "dir"), set()).add(path)
    elif atype == 128:
        base, sep, stream = path.rpartition(":") if ":" in path.split("/")[-1] else (path, "", "")
        fls_paths.setdefault((record, stream or None), set()).add(base)

def our_path(e):
    return e["original_path"].lstrip("\\").replace("\\", "/")

seen = set()
for e in ours:
    # fls lists directories and $DATA streams; reserved records have no name.
    if e["original_name"] is None or (e["layout"] is None and not e["directory"]):
        continue
    if e["uncertain"]:
        problems.append(f"record {e['record']} has no certain path: {e['notes']}")
        continue
    key = (e["record"], "dir") if e["directory"] else (e["record"], e["stream"])
    if e["directory"] and e["record"] == 5:
        continue
    if e["directory"] and e["stream"] is not None:
        key = (e["record"], e["stream"])
    seen.add(key)
    if key not in fls_paths:
        problems.append(f"{e['id']} {our_path(e)} not listed by fls")
    elif our_path(e) not in fls_paths[key]:
        problems.append(f"{e['id']} path {our_path(e)} not among {sorted(fls_paths[key])}")
for key, paths in fls_paths.items():
    if key not in seen:
        problems.append(f"fls lists {key} {sorted(paths)} that we do not")

# istat: sequence and every $DATA size; icat: the bytes of each stream.
by_record = {}
for e in ours:
    by_record.setdefault(e["record"], []).append(e)

def check_record(item):
    record, entries = item
    found = []
    out = subprocess.run(["istat", img, str(record)], capture_output=True, text=True,
                         errors="surrogateescape", check=True).stdout
    seq = re.search(r"Sequence: (\d+)", out)
    if not seq or int(seq.group(1)) != entries[0]["sequence"]:
        found.append(f"record {record}: sequence {entries[0]['sequence']} vs istat {seq and seq.group(1)}")
    data = {}
    for m in re.finditer(r"Type: \$DATA \(128-(\d+)\)\s+Name: (\S+)\s+.*?size: (\d+)", out):
        data[None if m.group(2) == "N/A" else m.group(2)] = (int(m.group(1)), int(m.group(3)))
    streams = {e["stream"]: e for e in entries if e["layout"] is not None}
    if set(streams) != set(data):
        found.append(f"record {record}: streams {sorted(map(str, streams))} vs istat {sorted(map(str, data))}")
    for name, e in streams.items():
        if name not in data:
            continue
        attr_id, size = data[name]
        if e["logical_size"] != size:
            found.append(f"{e['id']}: size {e['logical_size']} vs istat {size}")
        if e["id"].endswith(":$Bad"):
            continue  # icat writes nothing for the all-sparse bad-cluster stream
        if e["layout"] not in ("resident", "nonresident", "lznt1"):
            found.append(f"{e['id']}: layout {e['layout']} is not readable")
            continue
        ours_bytes = subprocess.run([inspect, "cat", img, e["id"]], capture_output=True)
        theirs = subprocess.run(["icat", img, f"{record}-128-{attr_id}"], capture_output=True, check=True).stdout
        if ours_bytes.returncode != 0:
            found.append(f"{e['id']}: cat failed: {ours_bytes.stderr.decode().strip()}")
        elif hashlib.sha256(ours_bytes.stdout).digest() != hashlib.sha256(theirs).digest():
            found.append(f"{e['id']}: content differs from icat ({len(ours_bytes.stdout)} vs {len(theirs)} bytes)")
    return found

with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
    for found in pool.map(check_record, sorted(by_record.items())):
        problems.extend(found)
for p in problems:
    print(p)
print(os.environ["KLD_COMPARED"])
PY
}

# Geometry, label and MFT size against fsstat (whose last entry number is
# the record count: it adds a virtual orphan folder after the real records).
geometry() {  # geometry IMG: the fsstat facts ntfs-info also gives, one line
  inspect ntfs-info "$1" | python3 -c 'import json, sys
i = json.load(sys.stdin)
print(i["bytes_per_sector"], i["cluster_size"], i["mft_lcn"], i["mft_mirror_lcn"], i["mft_record_size"],
      i["index_record_size"], i["serial"], i["total_sectors"] - 1, i["record_count"], i["label"])'
}
fsstat_geometry() {
  fsstat "$1" | python3 -c 'import re, sys
t = sys.stdin.read()
g = lambda k: re.search(k + r": (.*)", t).group(1).strip()
print(g("Sector Size"), g("Cluster Size"), g("First Cluster of MFT"), g("First Cluster of MFT Mirror"),
      g("Size of MFT Entries").split()[0], g("Size of Index Records").split()[0], g("Volume Serial Number"),
      g("Total Sector Range").split("-")[1].strip(), g("Range").split("-")[1].strip(), g("Volume Name"))'
}
for img in "$dir"/*.img; do
  check_out "$(basename "$img") geometry against fsstat" "$(fsstat_geometry "$img")" geometry "$img"
  compare "$(basename "$img") against fls, istat and icat" compare_image "$img"
done

# The states the fixtures were made to hold are really there.
rich="$dir/rich.img"
inspect_to "$tmp/rich.json" ls "$rich"
layout_of() { python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e["original_path"] == sys.argv[2] and e["stream"] == (sys.argv[3] or None): print(e["layout"])' "$tmp/rich.json" "$@"; }
for f in text.txt random.bin mixed.bin zeros.bin one-unit.txt interleaved-a.txt; do
  check_eq "comp/$f is read as LZNT1" "lznt1" "$(layout_of "\\comp\\$f" "")"
done
check_eq "alternate stream large" "nonresident" "$(layout_of '\ads.txt' large)"
check_eq "alternate stream small" "resident" "$(layout_of '\ads.txt' small)"
links() { python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    if "target-with-a-long-name.bin" in e["names"]: print(len(e["names"]), e["links"])' "$tmp/rich.json"; }
check_out "hard-linked file keeps every name" "41 41" links

# Damage on copies: record 0's signature ($MFTMirr takes over), both copies,
# and a volume cut short.
cp --sparse=always "$dir/geo-s512-c4096.img" "$tmp/mirror.img"
mft=$(fsstat "$tmp/mirror.img" | sed -n 's/^First Cluster of MFT: \([0-9]*\)$/\1/p')
mirr=$(fsstat "$tmp/mirror.img" | sed -n 's/^First Cluster of MFT Mirror: \([0-9]*\)$/\1/p')
# Record 0 itself is still read from the damaged $MFT, so it drops out.
listing() { inspect ls "$1" | grep -v '"record":0,' | sha_of; }
intact=$(listing "$tmp/mirror.img") || intact="the listing of the intact copy failed"
printf 'XXXX' | dd of="$tmp/mirror.img" bs=1 seek=$((mft * 4096)) conv=notrunc status=none
check_out "listing through \$MFTMirr" "$intact" listing "$tmp/mirror.img"
check_out "content through \$MFTMirr" "$(icat "$dir/geo-s512-c4096.img" 66 | sha_of)" \
  inspect_sha cat "$tmp/mirror.img" ntfs:66-1
printf 'YYYY' | dd of="$tmp/mirror.img" bs=1 seek=$((mirr * 4096)) conv=notrunc status=none
check_out "both copies of record 0 damaged" \
  'invalid FILE record 0: $MFT: invalid FILE record 0: bad signature [58, 58, 58, 58]; $MFTMirr: invalid FILE record 0: bad signature [59, 59, 59, 59]' \
  refusal ls "$tmp/mirror.img"

cp --sparse=always "$dir/geo-s512-c4096.img" "$tmp/cut.img"
truncate -s 4M "$tmp/cut.img"
size_warnings() {  # size_warnings IMG: how often a listing that succeeds warns of the cut
  local log
  log=$(KLD_LOG=warn "$KLD_INSPECT" ls "$1" 2>&1 >/dev/null)
  lines_with "declares more sectors than the source holds" <<< "$log"
}
check_out "truncated volume warns once" 1 size_warnings "$tmp/cut.img"
check_out "records inside the cut volume still read" "$(icat "$dir/geo-s512-c4096.img" 65 | sha_of)" \
  inspect_sha cat "$tmp/cut.img" ntfs:65-1
# Record 66 (1 MiB) lies wholly inside that cut; a copy cut one cluster into
# its data holds the start of the stream but not the rest.
big_lcn=$(istat "$dir/geo-s512-c4096.img" 66 | sed -n '/^Type: \$DATA/{n;p}' | awk '{print $1}')
if [[ $big_lcn =~ ^[0-9]+$ ]] && [ "$big_lcn" -gt 0 ]; then lcn=yes; else lcn="no: [$big_lcn]"; big_lcn=0; fi
check_oracle "istat gives record 66's first cluster" yes "$lcn"
cp --sparse=always "$dir/geo-s512-c4096.img" "$tmp/cut-data.img"
truncate -s $(((big_lcn + 1) * 4096)) "$tmp/cut-data.img"
check_out "content past the cut is a read error" "read out of bounds" refusal_kind cat "$tmp/cut-data.img" ntfs:66-1
check_out "records before the cut still read" "$(icat "$dir/geo-s512-c4096.img" 65 | sha_of)" \
  inspect_sha cat "$tmp/cut-data.img" ntfs:65-1
# Deleted files: the (record, path) set of fls -rd -p less directories,
# orphans and names whose record was reallocated; each deleted stream whose
# clusters are all still free reads (through the verified open) the bytes
# icat reads; free extents total the unallocated bytes blkls gives.
compare_deleted() {  # compare_deleted IMG: prints one line per mismatch
  local img=$1
  "$KLD_INSPECT" ls "$img" --deleted > "$tmp/del.json"
  fls -rd -p "$img" > "$tmp/fls-del.txt"
  python3 - "$img" "$tmp" "$KLD_INSPECT" <<'PY2'
import hashlib, json, os, re, subprocess, sys
img, tmp, inspect = sys.argv[1:4]
ours = [json.loads(l) for l in open(f"{tmp}/del.json", encoding="utf-8")]
theirs = {}
for line in open(f"{tmp}/fls-del.txt", encoding="utf-8", errors="surrogateescape"):
    head, _, path = line.rstrip("\n").partition(":\t")
    m = re.match(r"(\S)/(\S) \* (\d+)(?:-(\d+)-(\d+))?(\(realloc\))?", head)
    if not m or m.group(2) == "d" or m.group(6) or path.startswith("$OrphanFiles"):
        continue
    theirs[(int(m.group(3)), path)] = int(m.group(5) or 0)
problems = []
mine = {}
for e in ours:
    if e["original_path"] is None:
        continue  # fls lists nameless records only as orphans
    path = e["original_path"].lstrip("\\").replace("\\", "/")
    if e["stream"] is not None:
        path += ":" + e["stream"]
    mine[(e["record"], path)] = e
for k in sorted(set(mine) - set(theirs)):
    problems.append(f"we list {k} that fls -rd does not")
for k in sorted(set(theirs) - set(mine)):
    problems.append(f"fls -rd lists {k} that we do not")
for key, e in sorted(mine.items()):
    if key not in theirs or e["evidence"]["clusters_allocated"] != 0:
        continue
    ours_bytes = subprocess.run([inspect, "cat", img, e["id"]], capture_output=True)
    icat = subprocess.run(["icat", img, f"{key[0]}-128-{theirs[key]}"], capture_output=True, check=True).stdout
    if ours_bytes.returncode != 0:
        problems.append(f"{e['id']}: cat failed: {ours_bytes.stderr.decode().strip()}")
    elif hashlib.sha256(ours_bytes.stdout).digest() != hashlib.sha256(icat).digest():
        problems.append(f"{e['id']}: deleted content differs from icat")
for p in problems:
    print(p)
print(os.environ["KLD_COMPARED"])
PY2
}
free_total() { inspect ntfs-free "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["free_bytes"])'; }
for img in "$dir"/*.img; do
  compare "$(basename "$img") deleted set and content against fls -rd and icat" compare_deleted "$img"
  check_out "$(basename "$img") free extents against blkls -A" "$(blkls -A "$img" | wc -c)" free_total "$img"
done

# The undelete volume: every deleted file's recovered bytes equal the
# original's; the file whose record a new file took is not offered, and the
# new file's bytes never appear under the old name.
und="$dir/undelete.img"
inspect_to "$tmp/und.json" ls "$und" --deleted
while read -r id path; do
  check_out "recovered $path equals the original" "$(sha_of < "$dir/undelete-originals/$path")" \
    inspect_sha cat "$und" "$id"
done < <(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    p = e["original_path"].lstrip("\\").replace("\\", "/")
    if e["stream"]: p += ":" + e["stream"]
    print(e["id"], p)' "$tmp/und.json")
check_eq "deleted files offered" "12" "$(wc -l < "$tmp/und.json")"
check_out "reused record's old name not offered" 0 lines_with victim "$tmp/und.json"
reborn=$(fls -r -p "$und" | sed -n 's/^r\/r \([0-9]*\)-128-[0-9]*:\treborn.txt$/\1/p')
check_oracle "the new file took the deleted file's record" "64" "$reborn"
finish
