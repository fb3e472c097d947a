#!/usr/bin/env bash
# fixtures: fat exfat ntfs
# The scan's metadata walks and candidate providers on the FAT, exFAT and NTFS
# fixtures against The Sleuth Kit: the probed kind is fsstat's; the deleted
# files and folders of each walk are those of fls -r -d -p (orphans aside; a
# folder is an item with its directory flag); with live files the walk's live
# files are those of fls -r -u -p (folders, NTFS records below 16, $Extend
# and alternate streams aside); every file read through the provider the scan
# attaches to it has icat's SHA-256 (or, where icat reads a deleted file
# wrongly, the original's). Then byte edits on copies: an exFAT length past
# the volume is an error item and the walk goes on; a live FAT chain one
# cluster long and a live NTFS run on a cluster $Bitmap marks free are refused;
# a folder that loops back to its parent is entered once; folders whose first
# cluster is 0, 1 or past the volume are listed but not entered; and in a
# tree made by mtools 130 folders deep the folder at depth 128 is listed but
# not entered.
. "$(dirname "$0")/testlib.sh"
for t in fls icat fsstat istat mkfs.fat mmd mcopy python3 timeout; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
fx="$KLD_FIXTURES"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
LIVE_FAIL="not found: Live file identity, allocation or complete layout could not be verified"

# kind_check FAMILY IMG: the driver's kind against fsstat -t.
kind_check() {
  local want
  want=$(timeout 60 fsstat -f "$1" -t "$2")
  inspect volume-kind "$2" | python3 -c '
import json, os, sys
want = sys.argv[1].strip()
got = json.load(sys.stdin)
names = {"ntfs": "ntfs", "fat12": "fat12", "fat16": "fat16", "fat32": "fat32", "ex-fat": "exfat"}
if names.get(got["kind"]) != want or not got["walk"]:
    print(f"kind {got}, fsstat {want}")
print(os.environ["KLD_COMPARED"])' "$want"
}

# walk_check FAMILY IMG ORIGINALS [KEY]: prints one line per mismatch. KEY
# names the image in a FAT manifest (a damaged copy reads as its original).
walk_check() {
  local family=$1 img=$2 originals=$3 key=${4:-$(basename "$2")} name
  name=$(basename "$img" .img)
  # A volume without deletions gives an empty walk: only a failed run counts.
  "$KLD_INSPECT" walk --fast "$img" > "$tmp/$name.walk"
  inspect walk --fast --live "$img" > "$tmp/$name.live"
  inspect provider-read --live "$img" > "$tmp/$name.read"
  timeout 300 fls -f "$family" -r -d -p "$img" > "$tmp/$name.fls-d"
  timeout 300 fls -f "$family" -r -u -p "$img" > "$tmp/$name.fls-u"
  python3 - "$family" "$img" "$tmp/$name" "$originals" "$key" <<'PY'
import hashlib, json, os, re, subprocess, sys
family, img, base, originals, key = sys.argv[1:6]
problems = []
SPECIAL = {"$OrphanFiles", "$ALLOC_BITMAP", "$UPCASE_TABLE", "$MBR", "$FAT1", "$FAT2"}

def fls(path):
    rows = []
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        head, _, p = line.rstrip("\n").partition(":\t")
        m = re.match(r"(\S)/(\S) (\* )?([0-9-]+)(\(realloc\))?$", head)
        if not m or p.endswith("(Volume Label Entry)") or p.split("/")[0] in SPECIAL:
            continue
        if m.group(2) in "vV" or m.group(5):
            continue
        rows.append({"path": p, "dir": m.group(2) == "d", "inode": m.group(4)})
    return rows

def ours(path):
    rows = [json.loads(l) for l in open(path, encoding="utf-8")]
    for r in rows:
        if "error" in r:
            problems.append(f"{os.path.basename(path)}: error item {r['error']}")
    return [r for r in rows if "error" not in r]

def shown(p):
    # "\a\?b" -> "a/_b": fls shows a lost first character as "_".
    parts = p.lstrip("\\").split("\\")
    if family == "fat":
        parts = ["_" + x[1:] if x.startswith("?") else x for x in parts]
    return "/".join(parts)

def ntfs_key(r):
    # (record, stream) of our object id "ntfs:R-S[:stream]".
    body = r["id"][len("ntfs:"):]
    rec, _, rest = body.partition("-")
    stream = rest.partition(":")[2] if ":" in rest else ""
    return (int(rec), stream)

def fls_key(row):
    parts = row["inode"].split("-")
    name = row["path"].rsplit("/", 1)[-1]
    stream = name.partition(":")[2] if len(parts) == 3 and ":" in name else ""
    return (int(parts[0]), stream)

def compare(kind, mine, theirs, key_mine, key_theirs):
    a = {}
    for r in mine:
        a.setdefault(key_mine(r), []).append(r)
    b = {}
    for r in theirs:
        b.setdefault(key_theirs(r), []).append(r)
    for k in sorted(set(a) - set(b), key=str):
        problems.append(f"{kind}: we offer {k} that fls does not list")
    for k in sorted(set(b) - set(a), key=str):
        problems.append(f"{kind}: fls lists {k} that we do not offer")
    return a, b

deleted_fls, live_fls = fls(base + ".fls-d"), fls(base + ".fls-u")
# Our orphans (a parent that cannot be named) stand in fls's $OrphanFiles.
walk = [r for r in ours(base + ".walk") if not r["uncertain"]]
live_walk = ours(base + ".live")
if family == "ntfs":
    a, b = compare("deleted", walk, deleted_fls, ntfs_key, fls_key)
    for k in set(a) & set(b):
        for r in a[k]:
            if r["directory"] != b[k][0]["dir"]:
                problems.append(f"deleted {k}: directory flag {r['directory']}")
            path = shown(r["original_path"]) + (":" + k[1] if k[1] else "")
            if path not in {x["path"] for x in b[k]}:
                problems.append(f"deleted {k}: path {path}, fls {[x['path'] for x in b[k]]}")
    files = [r for r in live_fls if not r["dir"] and int(r["inode"].split("-")[0]) >= 16
             and not r["path"].startswith("$Extend/") and ":" not in r["path"].rsplit("/", 1)[-1]]
    live = [r for r in live_walk if not r["deleted"]]
    a, b = compare("live", live, files, lambda r: ntfs_key(r)[0], lambda r: int(r["inode"].split("-")[0]))
    for k in set(a) & set(b):
        for r in a[k]:
            if shown(r["original_path"]) not in {x["path"] for x in b[k]}:
                problems.append(f"live record {k}: path {r['original_path']} not among fls's")
else:
    a, b = compare("deleted", walk, deleted_fls, lambda r: (shown(r["original_path"]), r["directory"]),
                   lambda r: (r["path"], r["dir"]))
    for k, rows in a.items():
        if len(rows) != len(b.get(k, rows)):
            problems.append(f"deleted {k}: {len(rows)} items, fls {len(b[k])}")
    files = [r for r in live_fls if not r["dir"]]
    live = [r for r in live_walk if not r["deleted"]]
    compare("live", live, files, lambda r: shown(r["original_path"]), lambda r: r["path"])

# Contents through the providers.
want_sha = {}
if family == "fat":
    for line in open(originals, encoding="utf-8"):
        image, p, sha, _ = line.rstrip("\n").split("\t")
        if image == key:
            want_sha[p] = sha
elif family == "exfat" and os.path.exists(originals):
    for line in open(originals, encoding="utf-8"):
        sha, _, p = line.rstrip("\n").partition("  ")
        want_sha[p.lstrip("/")] = sha
elif family == "ntfs" and os.path.isdir(originals):
    for root, _, names in os.walk(originals):
        for n in names:
            full = os.path.join(root, n)
            want_sha[os.path.relpath(full, originals)] = hashlib.sha256(open(full, "rb").read()).hexdigest()

def original_of(p):
    if p in want_sha:
        return want_sha[p]
    # A deleted 8.3 name lost its first character.
    for k, v in want_sha.items():
        a, b = k.split("/"), p.split("/")
        if len(a) == len(b) and all(x == y or (y[:1] == "_" and x[1:] == y[1:]) for x, y in zip(a, b)):
            return v
    return None

by_path = {}
for r in deleted_fls + live_fls:
    by_path.setdefault(r["path"], set()).add(r["inode"])
reads = [json.loads(l) for l in open(base + ".read", encoding="utf-8")]
if not reads:
    problems.append("nothing was read through a provider")
icat_wrong = 0
for r in reads:
    if family == "ntfs":
        rec, stream = ntfs_key({"id": r["object"]})
        p = shown(r["original_path"]) + (":" + stream if stream else "")
        matches = [x for x in deleted_fls + live_fls if fls_key(x) == (rec, stream)]
        inode = matches[0]["inode"] if matches else None
    else:
        p = shown(r["original_path"])
        inode = sorted(by_path.get(p, {None}), key=str)[0] if len(by_path.get(p, ())) == 1 else None
    if "error" in r:
        problems.append(f"{p}: provider read failed: {r['error']}")
        continue
    if inode is None:
        problems.append(f"{p}: no single fls inode to read with icat")
        continue
    theirs = subprocess.run(["timeout", "60", "icat", "-f", family, img, inode], capture_output=True)
    if theirs.returncode != 0:
        problems.append(f"{p}: icat failed: {theirs.stderr.decode().strip()}")
        continue
    icat_sha = hashlib.sha256(theirs.stdout).hexdigest()
    if r["sha256"] == icat_sha:
        continue
    if r["deleted"] and original_of(p) == r["sha256"]:
        icat_wrong += 1  # icat reads this deleted file's clusters otherwise; ours is the original
        continue
    problems.append(f"{p}: sha {r['sha256']}, icat {icat_sha}, original {original_of(p)}")
for line in problems:
    print(line)
print(os.environ["KLD_COMPARED"])
PY
}

for img in fat12 fat16 fat32 fat16-mirror; do
  compare "$img kind is fsstat's" kind_check fat "$fx/fat/$img.img"
  compare "$img walks and provider reads against fls and icat" walk_check fat "$fx/fat/$img.img" \
    "$fx/fat/manifest.tsv" "${img%-mirror}.img"
done
for img in rich geo-s512-c512 geo-s4096-c32768; do
  compare "exfat $img kind is fsstat's" kind_check exfat "$fx/exfat/$img.img"
  compare "exfat $img walks and provider reads against fls and icat" walk_check exfat \
    "$fx/exfat/$img.img" "$fx/exfat/$img.deleted.sha256"
done
for img in undelete rich frag comp-c512 geo-s512-c4096 geo-s4096-c16384; do
  compare "ntfs $img kind is fsstat's" kind_check ntfs "$fx/ntfs/$img.img"
  compare "ntfs $img walks and provider reads against fls and icat" walk_check ntfs \
    "$fx/ntfs/$img.img" "$fx/ntfs/$img-originals"
done

# ext4 has no metadata walk here: a raw file system of the volume's bytes.
truncate -s 8M "$tmp/ext4.img"
mke2fs -q -F -t ext4 "$tmp/ext4.img" >/dev/null 2>&1
check_oracle "mke2fs made ext4" "ext4" "$(timeout 60 fsstat -t "$tmp/ext4.img")"
check_out "ext4 is a raw file system" \
  '{"kind":"unknown","walk":false,"cluster_size":512,"size":8388608,"allocation_map":false,"data_offset":0}' \
  inspect volume-kind "$tmp/ext4.img"

# --- Byte edits on copies ---

# An exFAT deleted file whose stream entry claims more than the volume: one
# error item in its place, every other deleted entry still offered.
bad_length() {
  cp "$fx/exfat/rich.img" "$tmp/bad-length.img"
  inspect walk --fast "$fx/exfat/rich.img" > "$tmp/rich-before.walk"
  python3 - "$tmp/bad-length.img" "$tmp/rich-before.walk" <<'PY'
import json, struct, sys
img, walk = sys.argv[1:3]
for l in open(walk, encoding="utf-8"):
    e = json.loads(l)
    if e.get("original_path") == "\\gone-medium.bin":
        at = int(e["id"].split(":")[1]) + 32 + 24  # the stream entry's data length
        with open(img, "r+b") as f:
            f.seek(at)
            f.write(struct.pack("<Q", 1 << 40))
        break
else:
    sys.exit("gone-medium.bin not in the walk")
PY
  inspect walk --fast "$tmp/bad-length.img" > "$tmp/bad-length.walk"
  python3 - "$tmp/rich-before.walk" "$tmp/bad-length.walk" <<'PY'
import json, os, sys
before = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
after = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8")]
errors = [e["error"] for e in after if "error" in e]
if errors != ["malformed exFAT file length: Invalid file length in \\gone-medium.bin"]:
    print(f"error items {errors}")
want = [e["original_path"] for e in before if e["original_path"] != "\\gone-medium.bin"]
got = [e["original_path"] for e in after if "error" not in e]
if want != got:
    print(f"the walk after the error: {got}, want {want}")
print(os.environ["KLD_COMPARED"])
PY
}
compare "exFAT length past the volume is an error item" bad_length

# fat_edit IMG PATH FIELD VALUE: sets the first cluster (FIELD "cluster") of the
# entry at PATH, or makes its FAT chain one cluster longer ("longer").
fat_edit() {
  python3 - "$@" <<'PY'
import struct, subprocess, json, os, sys
img, path, field = sys.argv[1:4]
value = int(sys.argv[4]) if len(sys.argv) > 4 else 0
walk = subprocess.run([os.environ["KLD_INSPECT"], "walk", "--fast", "--live", img], capture_output=True,
                      text=True, check=True).stdout
ls = subprocess.run([os.environ["KLD_INSPECT"], "ls", img], capture_output=True, text=True,
                    check=True).stdout + subprocess.run([os.environ["KLD_INSPECT"], "ls", "--deleted",
                    img], capture_output=True, text=True, check=True).stdout
entry = next(json.loads(l) for l in ls.splitlines() if json.loads(l)["original_path"] == path)
at = int(entry["id"].split(":")[1])
with open(img, "r+b") as f:
    b = f.read(512)
    bps, spc, res, nfats = struct.unpack_from("<HBHB", b, 11)
    spf = struct.unpack_from("<H", b, 22)[0]
    fat = res * bps
    if field == "cluster":
        f.seek(at + 26)
        f.write(struct.pack("<H", value & 0xFFFF))
        f.seek(at + 20)
        f.write(struct.pack("<H", value >> 16))
    else:
        c = entry["first_cluster"]
        while True:
            f.seek(fat + 2 * c)
            n = struct.unpack("<H", f.read(2))[0]
            if n >= 0xFFF8:
                break
            c = n
        free = c + 1
        while True:
            f.seek(fat + 2 * free)
            if struct.unpack("<H", f.read(2))[0] == 0:
                break
            free += 1
        for k in range(nfats):
            f.seek(fat + k * spf * bps + 2 * c)
            f.write(struct.pack("<H", free))
            f.seek(fat + k * spf * bps + 2 * free)
            f.write(struct.pack("<H", 0xFFFF))
print(f"fat:{at}")
PY
}

cp "$fx/fat/fat16.img" "$tmp/longer.img"
# A failed edit (the driver could not list the entry) leaves no object to read.
object=$(fat_edit "$tmp/longer.img" '\Documents\Annual Report 2023.txt' longer) || object=none
check_out "a live FAT chain one cluster long is refused" "$LIVE_FAIL" \
  refusal provider-read --live --cat "$object" "$tmp/longer.img"
icat_sha() { icat "$@" | sha_of; }
check_same "the unedited file reads as icat reads it" \
  inspect_sha provider-read --live --cat "$object" "$fx/fat/fat16.img" -- \
  icat_sha -f fat "$fx/fat/fat16.img" "$(fls -f fat -r -p "$fx/fat/fat16.img" |
    awk -F'\t' '$2 == "Documents/Annual Report 2023.txt" { sub(/^r\/r /, "", $1); sub(/:$/, "", $1); print $1 }')"

# A live NTFS file one of whose clusters $Bitmap marks free.
free_run() {
  local img="$tmp/free-run.img" record
  cp "$fx/ntfs/geo-s512-c4096.img" "$img"
  record=$(fls -f ntfs -p "$img" | awk -F'\t' '$2 == "big.bin" { split($1, a, " "); split(a[2], b, "-"); print b[1] }')
  python3 - "$img" "$(istat -f ntfs "$img" 6)" "$(istat -f ntfs "$img" "$record")" <<'PY'
import re, sys
img, bitmap, big = sys.argv[1:4]
def clusters(text):
    body = text.split("$DATA", 1)[1].split("\n", 1)[1]
    return [int(x) for x in re.findall(r"\d+", body.split("Type:", 1)[0])]
first = clusters(big)[0]
bits = clusters(bitmap)[0]
at = bits * 4096 + first // 8
with open(img, "r+b") as f:
    f.seek(at)
    v = f.read(1)[0]
    f.seek(at)
    f.write(bytes([v & ~(1 << (first % 8))]))
PY
  inspect walk --fast --live "$fx/ntfs/geo-s512-c4096.img" > "$tmp/free-run.walk"
  local object
  object=$(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e.get("original_path") == "\\big.bin": print(e["id"])' "$tmp/free-run.walk")
  output_is "$LIVE_FAIL" refusal provider-read --live --cat "$object" "$img"
}
compare "a live NTFS run on a free cluster is refused" free_run

# A deleted folder whose subfolder points back at it, and folders whose first
# cluster the volume does not hold.
loops() {
  local img="$tmp/loop.img" parent
  cp "$fx/fat/fat16.img" "$img"
  parent=$(inspect ls --deleted "$img" | python3 -c 'import json,sys
for l in sys.stdin:
    e = json.loads(l)
    if e["original_path"] == "\\Old Project": print(e["first_cluster"])')
  fat_edit "$img" '\Old Project\Src' cluster "$parent" >/dev/null
  inspect walk --fast "$img" | python3 -c '
import collections, json, os, sys
rows = [json.loads(l) for l in sys.stdin]
paths = collections.Counter(r.get("original_path") for r in rows)
for p, n in paths.items():
    if n > 1: print(f"{p} offered {n} times")
if "\\Old Project\\Src" not in paths: print("the looping folder is not listed")
print(os.environ["KLD_COMPARED"])'
}
compare "a folder looping back to its parent is entered once" loops

unheld() {
  local value img
  inspect walk --fast --live "$fx/fat/fat16.img" > "$tmp/before.walk"
  for value in 0 1 70000; do
    img="$tmp/unheld-$value.img"
    cp "$fx/fat/fat16.img" "$img"
    fat_edit "$img" '\Documents' cluster "$value" >/dev/null
    inspect walk --fast --live "$img" > "$tmp/unheld-$value.walk"
    python3 - "$tmp/before.walk" "$tmp/unheld-$value.walk" "$value" <<'PY'
import json, sys
before = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
after = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8")]
want = [e["original_path"] for e in before if not e["original_path"].startswith("\\Documents\\")]
got = [e.get("original_path", e.get("error")) for e in after]
if got != want:
    print(f"first cluster {sys.argv[3]}: {got}")
PY
  done
  echo "$KLD_COMPARED"
}
compare "folders whose first cluster the volume lacks are listed, not entered" unheld

# 130 folders deep, made by mtools: the folder at depth 128 is listed (as
# part of the path of the file beside it) but its subfolders are not entered.
deep() {
  local img="$tmp/deep.img" p="" i
  truncate -s 8M "$img"
  mkfs.fat -F 16 -s 1 "$img" >/dev/null
  printf 'x' > "$tmp/leaf.txt"
  for i in $(seq 1 130); do
    p="$p/D$i"
    MTOOLS_SKIP_CHECK=1 mmd -i "$img" "::$p"
    MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$tmp/leaf.txt" "::$p/F$i.TXT"
  done
  inspect walk --fast --live "$img" | python3 -c '
import json, os, sys
rows = [json.loads(l) for l in sys.stdin]
names = [r["original_name"] for r in rows]
if names != [f"F{i}.TXT" for i in range(1, 129)]:
    print(f"offered {names[:3]} .. {names[-3:]} ({len(names)})")
print(os.environ["KLD_COMPARED"])'
}
compare "depth 128 is listed, not entered" deep

finish
