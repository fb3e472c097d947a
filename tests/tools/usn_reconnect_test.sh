#!/usr/bin/env bash
# fixtures: usn
# The guarded reconnect of journal sessions, end to end: copies of the
# change-journal volume whose story records lie past the first MiB (fillers
# first) are quick-scanned with their journal evidence, saved as schema 8 on
# a second disk (the fake topology) and reopened. Unchanged, the rows come
# back proven under their saved ids, the journal-only ones included. One MFT
# record edited by dd on a copy (a live file's in-use flag cleared, a deleted
# file's set, a deleted file's modification time one second later; the mtime
# restored by touch -r, the first and last MiB spared, so the source identity
# holds) refuses the reconnect on the rescan. An extra disk under the image,
# a second cached entry of one evidence-free object and a disk renumbered
# before the last check are refused each with their own reason. The volume
# without $Max saves as a historical archive. The Sleuth Kit's fls and
# istat, and the journal parser usn_oracle.py, are the oracles. Nothing
# reopened is written to.
. "$(dirname "$0")/testlib.sh"
for t in python3 sha256sum cmp dd touch head tail stat fls istat ifind icat fsstat findmnt lsblk; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir=$KLD_FIXTURES/usn/reconnect
img=$dir/usn.img
nomax=$KLD_FIXTURES/usn/reconnect-nomax/usn.img
oracle=$KLD_SOURCE_DIR/tests/tools/usn_oracle.py
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
second=$tmp/second
mkdir -p "$second" "$tmp/img" "$tmp/run"
chmod 700 "$tmp/run"
topology="$second=4000000"
export KLD_INSPECT_TOPOLOGY=$topology
# The disk reservations of this run stay apart from every other run's.
export XDG_RUNTIME_DIR=$tmp/run
before=$(sha_of < "$img")
nomax_before=$(sha_of < "$nomax")
MiB=1048576
EVIDENCE="USN reconnect evidence changed or incomplete; metadata only"
UNVERIFIED=" Source not verified; metadata only. Reopen when the source is available."
ARCHIVE=" USN historical archive; start a fresh scan to access content"

# record_of PATH: the MFT record the fixture gave PATH (istat at build time).
record_of() { awk -v p="$1" '$4 == p { print $1 }' "$dir/identities.txt" "$dir/unjournaled.txt"; }
# edges FILE: the first and the last MiB as sha256sum reads them.
edges() {
  printf '%s %s\n' "$(head -c "$MiB" "$1" | sha_of)" "$(tail -c "$MiB" "$1" | sha_of)"
}
# deleted_records FILE: the records fls lists as deleted files, sorted.
deleted_records() {
  fls -r -d "$1" > "$tmp/fls.out"
  awk '$2 == "*" && $3 ~ /^[0-9]+-128-/ { split($3, r, "-"); if (r[1] + 0 > 15) print r[1] + 0 }' \
    "$tmp/fls.out" | sort -n | paste -sd' ' -
}
# modified_of FILE RECORD: the $STANDARD_INFORMATION modification time istat shows.
modified_of() {
  istat "$1" "$2" > "$tmp/istat.out"
  awk '/^\$STANDARD_INFORMATION/ { si = 1 } si && !done && /^File Modified:/ {
         sub(/^File Modified:[ \t]*/, ""); print; done = 1 }' "$tmp/istat.out"
}

# patch IMAGE RECORD delete|undelete|later: the bytes of one MFT record an
# edit writes, as "OFFSET NEW OLD" in hex bytes (the record placed through $MFT's clusters as
# istat lists them): the in-use flag cleared or set, or the modification
# time of $STANDARD_INFORMATION one second later.
patch() {
  python3 - "$@" <<'PY'
import re, struct, subprocess, sys
img, record, what = sys.argv[1], int(sys.argv[2]), sys.argv[3]
fs = subprocess.run(["fsstat", img], capture_output=True, text=True, check=True).stdout
cluster = int(re.search(r"^Cluster Size: (\d+)", fs, re.M).group(1))
size = int(re.search(r"^Size of MFT Entries: (\d+)", fs, re.M).group(1))
mft = subprocess.run(["istat", img, "0"], capture_output=True, text=True, check=True).stdout
runs = mft.split("Type: $DATA (128-1)", 1)[1].split("\n", 1)[1].split("Type:", 1)[0]
clusters = [int(c) for c in runs.split()]
at = clusters[record * size // cluster] * cluster + record * size % cluster
with open(img, "rb") as f:
    f.seek(at)
    r = f.read(size)
assert r[:4] == b"FILE", f"record {record} at {at} is no FILE record"
if what in ("delete", "undelete"):
    flags = struct.unpack_from("<H", r, 0x16)[0]
    flags = flags & ~1 if what == "delete" else flags | 1
    print(at + 0x16, struct.pack("<H", flags).hex(), r[0x16:0x18].hex())
else:
    a = struct.unpack_from("<H", r, 0x14)[0]
    while struct.unpack_from("<I", r, a)[0] != 0x10:
        a += struct.unpack_from("<I", r, a + 4)[0]
    value = a + struct.unpack_from("<H", r, a + 0x14)[0]
    modified = struct.unpack_from("<Q", r, value + 8)[0] + 10_000_000
    print(at + value + 8, struct.pack("<Q", modified).hex(), r[value + 8:value + 16].hex())
PY
}
# edit FILE OFFSET HEX: the bytes written by dd in place, the mtime restored.
edit() {
  local file=$1 at=$2 hex=$3 i
  for ((i = 0; i < ${#hex}; i += 2)); do
    printf "\\$(printf '%03o' "0x${hex:i:2}")"
  done > "$tmp/bytes"
  dd if="$tmp/bytes" of="$file" bs=1 seek="$at" conv=notrunc status=none
  touch -r "$img" "$file"
}
# changed_at A B: the offsets (from 0) of the bytes that differ, per cmp -l.
changed_at() {
  { cmp -l "$1" "$2" || true; } > "$tmp/cmp.out"
  awk '{ print $1 - 1 }' "$tmp/cmp.out" | paste -sd' ' -
}
# differ_at OFFSET NEW OLD: the offsets where writing NEW over OLD changes a byte.
differ_at() {
  python3 -c 'import sys
a, new, old = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
print(" ".join(str(a + i) for i in range(len(new)) if new[i] != old[i]))' "$@"
}

# saved NAME [IMAGE]: a copy of the image (the fixture's mtime kept), scanned
# with its journal and saved.
saved() {
  cp -p "${2:-$img}" "$tmp/img/$1.img"
  inspect_to "$tmp/$1.scan" scan "$tmp/img/$1.img" --mode quick --usn --save "$second/$1.kldscan"
}

# reopened SCAN SESSION SCHEMA proven | SCAN SESSION SCHEMA metadata NOTE
# [DETAIL]: the session's rows against the scanned ones, saved as SCHEMA.
# Proven: every row back with its id, status and evidence, metadata_only
# false, note null, journal-only rows among them. Metadata: the same ids,
# every row "Unavailable" with its detail ending DETAIL (the unverified
# notice by default), metadata_only true and the note NOTE.
reopened() {
  python3 - "$1" "$2" "$3" "$4" "${5:-}" "${6:-$UNVERIFIED}" <<'PY'
import json, os, sys
scan_out, session_out, schema, expect, note, detail = sys.argv[1:7]
def lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(l) for l in f.read().splitlines() if l.strip()]
scan = lines(scan_out)
rows = [l for l in scan if "id" in l]
saved = [l["cache"] for l in scan if "cache" in l]
session = lines(session_out)
back = [l for l in session if "id" in l]
tail = [l["session"] for l in session if "session" in l]
problems = []
if not rows or not any(r["origin"] == "journal" for r in rows):
    problems.append("the scan gave no journal-only row: nothing to compare")
if len(saved) != 1 or saved[0]["version"] != int(schema):
    problems.append(f"saved as {saved}, not schema {schema}")
if [r["id"] for r in back] != [r["id"] for r in rows]:
    problems.append("reopened ids differ from the scanned ones")
if len(tail) != 1 or tail[0]["rows"] != len(back):
    problems.append(f"session line {tail}")
    tail = [{"metadata_only": None, "note": None}]
t = tail[0]
by_id = {r["id"]: r for r in rows}
if expect == "proven":
    if t["metadata_only"] is not False or t["note"] is not None:
        problems.append(f"proven rows expected, got metadata_only {t['metadata_only']} note {t['note']!r}")
    for r in back:
        s = by_id.get(r["id"])
        if s is None:
            continue
        for k in ("status", "path", "name", "size", "origin", "deleted", "volume", "object",
                  "journal_name", "journal_path", "journal_reference"):
            if r[k] != s[k]:
                problems.append(f"row {r['id']} {k} {r[k]!r}, scanned {s[k]!r}")
else:
    if t["metadata_only"] is not True:
        problems.append(f"metadata-only rows expected, got metadata_only {t['metadata_only']}")
    if t["note"] != note:
        problems.append(f"note {t['note']!r}, expected {note!r}")
    for r in back:
        if r["status"] != "Unavailable":
            problems.append(f"row {r['id']} status {r['status']}")
        if not r["detail"].endswith(detail):
            problems.append(f"row {r['id']} detail {r['detail']!r}")
for p in problems:
    print(p)
print(os.environ["KLD_COMPARED"])
PY
}

# The fixture: the story's records past the first MiB, its journal read back
# by the oracle, its deleted files as fls lists them.
mft_at=$(patch "$img" "$(record_of keep.txt)" delete)
check_oracle "keep.txt's MFT record lies past the first MiB" "yes" \
  "$([ "${mft_at%% *}" -ge "$MiB" ] && echo yes || echo no)"
icat "$img" "$(ifind -n '/$Extend/$UsnJrnl' "$img")" > "$tmp/J"
check_oracle "the journal icat reads is the one written" "$(sha_of < "$dir/usn.J")" "$(sha_of < "$tmp/J")"
deleted_before=$(deleted_records "$img")
for p in victim.txt pics/a.jpg filler/f1535; do
  check_oracle "fls lists $p deleted" "yes" \
    "$([[ " $deleted_before " == *" $(record_of "$p") "* ]] && echo yes || echo no)"
done

# Unchanged: the scan's rows, proven, the journal-only ones with them, each
# as the journal parser and fls see it.
saved same
same_before=$(sha_of < "$tmp/img/same.img")
inspect_to "$tmp/same.session" session "$second/same.kldscan"
compare "unchanged: full rows under the saved ids, journal-only rows included" \
  reopened "$tmp/same.scan" "$tmp/same.session" 8 proven
inspect_to "$tmp/same.usn" usn "$tmp/img/same.img"
compare "the scanned rows as the journal and fls give them" \
  python3 "$oracle" rows "$tmp/img/same.img" "$tmp/J" "$tmp/same.usn"
session_rows() {
  python3 - "$tmp/same.usn" "$tmp/same.session" <<'PY'
import json, os, sys
def rows(path, key):
    with open(path, encoding="utf-8") as f:
        lines = [json.loads(l) for l in f.read().splitlines() if l.strip()]
    return [l[key] if key else l for l in lines if (key in l if key else "id" in l)]
usn = {(r["origin"], r["name"], r["journal_path"]) for r in rows(sys.argv[1], "row")}
back = {(r["origin"], r["name"], r["journal_path"]) for r in rows(sys.argv[2], None)}
if not usn:
    print("the journal reader gave no rows: nothing to compare")
if usn != back:
    print(f"reopened rows {sorted(back, key=str)}, journal rows {sorted(usn, key=str)}")
print(os.environ["KLD_COMPARED"])
PY
}
compare "the reopened rows are the journal's deleted and journal-only rows" session_rows
check_oracle "the unchanged copy is unchanged" "$same_before" "$(sha_of < "$tmp/img/same.img")"

# One MFT record edited: the source identity holds, the rescan differs.
# edited NAME PATH delete|undelete|later: the copy NAME saved, then PATH's
# record edited; checks that only those bytes changed and the edges did not.
edited() {
  local name=$1 record at hex old
  record=$(record_of "$2")
  saved "$name"
  edges "$tmp/img/$name.img" > "$tmp/$name.edges"
  patch "$tmp/img/$name.img" "$record" "$3" > "$tmp/$name.patch"
  read -r at hex old < "$tmp/$name.patch"
  edit "$tmp/img/$name.img" "$at" "$hex"
  check_oracle "$name: dd changed only record $record's bytes" "$(differ_at "$at" "$hex" "$old")" \
    "$(changed_at "$img" "$tmp/img/$name.img")"
  check_oracle "$name: the first and last MiB are spared" "yes" \
    "$(edges "$tmp/img/$name.img" | cmp -s - "$tmp/$name.edges" && echo yes || echo no)"
  check_oracle "$name: touch -r restored the mtime" "$(stat -c %Y "$img")" \
    "$(stat -c %Y "$tmp/img/$name.img")"
  inspect_to "$tmp/$name.session" session "$second/$name.kldscan"
}

# fls_after add|drop RECORD: the deleted records fls must list after an edit.
fls_after() {
  printf '%s\n' $deleted_before | awk -v how="$1" -v r="$2" '
    $0 != r { print } END { if (how == "add") print r }' | sort -n | paste -sd' ' -
}
while read -r name path how change what <&3; do
  edited "$name" "$path" "$how"
  check_oracle "fls after $what" "$(fls_after "$change" "$(record_of "$path")")" \
    "$(deleted_records "$tmp/img/$name.img")"
  compare "$what: metadata only" \
    reopened "$tmp/$name.scan" "$tmp/$name.session" 8 metadata "$EVIDENCE"
done 3<<'CASES'
deletion keep.txt delete add one more deletion
undeleted victim.txt undelete drop one entry undeleted
CASES

edited later pics/a.jpg later
later_by() {
  python3 - "$(modified_of "$img" "$(record_of pics/a.jpg)")" \
    "$(modified_of "$tmp/img/later.img" "$(record_of pics/a.jpg)")" <<'PY'
import datetime, sys
def t(s):
    day, clock = s.split()[:2]
    whole, _, frac = clock.partition(".")
    base = datetime.datetime.fromisoformat(f"{day} {whole}")
    return base.timestamp() * 10**9 + int(frac.ljust(9, "0")[:9])
print((t(sys.argv[2]) - t(sys.argv[1])) / 10**9)
PY
}
check_oracle "istat: a.jpg was modified one second later" "1.0" "$(later_by)"
compare "a deleted record's time one second later: metadata only" \
  reopened "$tmp/later.scan" "$tmp/later.session" 8 metadata "$EVIDENCE"

# One failed read of the journal during the rescan: $J's first cluster as
# istat lists it. A failing range past the image's end changes nothing.
saved faulty
fsstat "$img" > "$tmp/fsstat.out"
cluster=$(awk '!done && /^Cluster Size:/ { print $3; done = 1 }' "$tmp/fsstat.out")
istat "$img" "$(ifind -n '/$Extend/$UsnJrnl' "$img")" > "$tmp/jrnl.istat"
j_at=$(awk -v cs="$cluster" '/Name: \$J/ { want = 1; next } want && !done { print $1 * cs; done = 1 }' \
  "$tmp/jrnl.istat")
check_oracle "istat places \$J" "yes" "$([ -n "$j_at" ] && [ "$j_at" -gt 0 ] && echo yes || echo no)"
inspect_to "$tmp/faulty.session" session "$second/faulty.kldscan" --fail-read-at "${j_at:-0}"
compare "one counted read error: metadata only" \
  reopened "$tmp/faulty.scan" "$tmp/faulty.session" 8 metadata "$EVIDENCE"
inspect_to "$tmp/unread.session" session "$second/faulty.kldscan" \
  --fail-read-at "$(stat -c %s "$img")"
compare "a failing range the rescan never reads: proven" \
  reopened "$tmp/faulty.scan" "$tmp/unread.session" 8 proven

# An extra disk under the image at reopening: the reservation holds it too.
saved extra
disks=$(disks_of_folder "$tmp/img")
check_oracle "the image folder lies on a disk" "yes" "$([ -n "$disks" ] && echo yes || echo no)"
KLD_INSPECT_TOPOLOGY="$topology;$tmp/img=$disks,4000101" \
  inspect_to "$tmp/extra.session" session "$second/extra.kldscan"
compare "an extra reserved disk: metadata only" \
  reopened "$tmp/extra.scan" "$tmp/extra.session" 8 metadata \
  "USN reconnect disk reservation does not match source"

# A second entry of the unjournaled deleted filler under a fresh id: two
# evidence-free entries of one object.
saved twice
twice() {
  python3 - "$second/twice.kldscan" "$(record_of filler/f1535)" <<'PY'
import json, sys, uuid
path, record = sys.argv[1], int(sys.argv[2])
with open(path, encoding="utf-8") as f:
    text = f.read()
doc = json.loads(text)
if json.dumps(doc, separators=(",", ":"), ensure_ascii=False) != text:
    sys.exit("the cache does not read back as written: no edit")
same = [e for e in doc["entries"] if e["candidate"]["filesystem_object"].get("record") == record]
if len(same) != 1 or "journal_name" in same[0]:
    sys.exit(f"the filler is cached as {same}")
copy = json.loads(json.dumps(same[0]))
copy["candidate"]["id"] = str(uuid.uuid4())
doc["entries"].append(copy)
doc["state"]["found"] += 1
doc["state"]["available"] += 1
with open(path, "w", encoding="utf-8") as f:
    f.write(json.dumps(doc, separators=(",", ":"), ensure_ascii=False))
PY
}
if twice; then
  inspect_to "$tmp/twice.session" session "$second/twice.kldscan"
else
  failed "the twice cache" "could not be written"
fi
twice_rows() {
  python3 - "$tmp/twice.scan" "$tmp/twice.session" <<'PY'
import json, os, sys
def lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(l) for l in f.read().splitlines() if l.strip()]
rows = [l for l in lines(sys.argv[1]) if "id" in l]
session = lines(sys.argv[2])
back = [l for l in session if "id" in l]
tail = [l["session"] for l in session if "session" in l]
if not rows:
    print("the scan gave no rows: nothing to compare")
if [r["id"] for r in back[:-1]] != [r["id"] for r in rows] or len(back) != len(rows) + 1:
    print("the reopened rows are not the scanned ones and the copy")
elif sum(r["object"] == back[-1]["object"] for r in back) != 2:
    print(f"the copy's object {back[-1]['object']} is not held twice")
if len(tail) != 1 or tail[0]["metadata_only"] is not True or \
        tail[0]["note"] != "Duplicate USN cached object identity":
    print(f"session line {tail}")
print(os.environ["KLD_COMPARED"])
PY
}
compare "two evidence-free entries of one object: refused" twice_rows

# The disk renumbered between the rescan and the last check.
saved renumbered
inspect_to "$tmp/renumbered.session" session "$second/renumbered.kldscan" \
  --renumber-after-rescan 4000200
compare "a disk renumbered before the last check: metadata only" \
  reopened "$tmp/renumbered.scan" "$tmp/renumbered.session" 8 metadata \
  "USN reconnect source topology changed"

# Without $Max the journal's generation is unknown: a historical archive.
saved archive "$nomax"
inspect_to "$tmp/archive.session" session "$second/archive.kldscan"
compare "without \$Max: schema 7, rows with the archive notice" \
  reopened "$tmp/archive.scan" "$tmp/archive.session" 7 metadata "${ARCHIVE# }" "$ARCHIVE"

check_oracle "the fixture is unchanged" "$before" "$(sha_of < "$img")"
check_oracle "the fixture without \$Max is unchanged" "$nomax_before" "$(sha_of < "$nomax")"
finish
