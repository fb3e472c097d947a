#!/usr/bin/env bash
# fixtures: reopen usn
# Reopening saved sessions against their live source: copies of the reopen
# disk (an MBR with FAT16 and NTFS partitions and a logical FAT16 partition
# behind an EBR past the first MiB) are scanned and saved on a second disk
# (the fake topology), edited or not, and reopened. An unchanged copy gives
# the scan's ids and statuses as proven rows, each detail saying its content
# is rechecked on access. One byte changed by dd in the last MiB gives
# metadata-only rows, first refused by the image's stamp, then, with the
# mtime restored by touch -r, by its fingerprint. The logical partition
# moved by sfdisk --move-data (mmls sees it moved; the first and last MiB,
# as sha256sum reads them, are unchanged) gives metadata-only rows refused
# on the rebuild. --source may name only the stored path. A quick scan of
# the change-journal fixture with its journal evidence saves as schema 8 and
# reopens through the verified reconnect with the scan's rows, the
# journal-only ones included. Nothing reopened is written to.
. "$(dirname "$0")/testlib.sh"
for t in python3 sha256sum cmp sfdisk mmls dd touch head tail stat; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
img=$KLD_FIXTURES/reopen/reopen.img
layout=$KLD_FIXTURES/reopen/reopen-layout.tsv
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
second=$tmp/second
mkdir -p "$second" "$tmp/img" "$tmp/run"
chmod 700 "$tmp/run"
export KLD_INSPECT_TOPOLOGY="$second=4000000"
# The disk reservations of this run stay apart from every other run's.
export XDG_RUNTIME_DIR=$tmp/run
before=$(sha_of < "$img")
MiB=1048576
PREFIX="Invalid or unsupported session cache: "
CACHED=" Cached metadata; file identity and content will be rechecked on access."
UNVERIFIED=" Source not verified; metadata only. Reopen when the source is available."

# edges FILE: the first and the last MiB as sha256sum reads them.
edges() {
  printf '%s %s\n' "$(head -c "$MiB" "$1" | sha_of)" "$(tail -c "$MiB" "$1" | sha_of)"
}
# logical_start FILE: the start sector mmls gives the logical partition.
logical_start() {
  mmls "$1" > "$tmp/mmls.out"
  awk '$2 == "001:000" { print $3 + 0 }' "$tmp/mmls.out"
}

# saved NAME: a copy of the fixture, scanned and saved; the copy keeps the
# fixture's mtime, so any later change to it is the test's own.
saved() {
  cp -p "$img" "$tmp/img/$1.img"
  inspect_to "$tmp/$1.scan" scan "$tmp/img/$1.img" --save "$second/$1.kldscan"
}

# reopened SCAN SESSION proven | SCAN SESSION metadata NOTE: the session's
# rows against the scanned ones. Proven: the scan's statuses, metadata_only
# false, note null, every detail ending with the recheck notice. Metadata:
# every row "Unavailable" with its detail ending with the unverified
# notice, metadata_only true, the note NOTE (or beginning with NOTE when it
# ends in "*").
reopened() {
  CACHED=$CACHED UNVERIFIED=$UNVERIFIED python3 - "$layout" "$1" "$2" "$3" "${4:-}" <<'PY'
import json, os, sys
layout, scan_out, session_out, expect, note = sys.argv[1:6]
def lines(path):
    with open(path) as f:
        return [json.loads(l) for l in f.read().splitlines() if l.strip()]
scan = [l for l in lines(scan_out) if "id" in l]
reopened = lines(session_out)
rows = [l for l in reopened if "id" in l]
tail = [l["session"] for l in reopened if "session" in l]
problems = []
if not scan:
    problems.append("the scan gave no rows: nothing to compare")
# Every partition of the disk gave rows, so each volume was reopened.
labels = {f"Partition {l.split()[0]}" for l in open(layout).read().splitlines() if l.strip()}
missing = labels - {r["volume"] for r in scan}
if missing:
    problems.append(f"the scan has no rows on {sorted(missing)}")
if [r["id"] for r in rows] != [r["id"] for r in scan]:
    problems.append("reopened ids differ from the scanned ones")
if len(tail) != 1 or tail[0]["rows"] != len(rows):
    problems.append(f"session line {tail}")
    tail = [{"metadata_only": None, "note": None}]
t = tail[0]
if expect == "proven":
    if t["metadata_only"] is not False or t["note"] is not None:
        problems.append(f"proven rows expected, got metadata_only {t['metadata_only']} note {t['note']!r}")
    by_id = {r["id"]: r for r in scan}
    for r in rows:
        s = by_id.get(r["id"])
        if s is None:
            continue
        for k in ("status", "path", "name", "size", "deleted", "volume", "object"):
            if r[k] != s[k]:
                problems.append(f"row {r['id']} {k} {r[k]!r}, scanned {s[k]!r}")
        if not r["detail"].endswith(os.environ["CACHED"]):
            problems.append(f"row {r['id']} detail {r['detail']!r}")
else:
    if t["metadata_only"] is not True:
        problems.append(f"metadata-only rows expected, got metadata_only {t['metadata_only']}")
    got = t["note"] or ""
    ok = got.startswith(note[:-1]) if note.endswith("*") else got == note
    if not ok:
        problems.append(f"note {got!r}, expected {note!r}")
    for r in rows:
        if r["status"] != "Unavailable":
            problems.append(f"row {r['id']} status {r['status']}")
        if not r["detail"].endswith(os.environ["UNVERIFIED"]):
            problems.append(f"row {r['id']} detail {r['detail']!r}")
for p in problems:
    print(p)
print(os.environ["KLD_COMPARED"])
PY
}

# Unchanged: proven rows, also when --source names the stored path.
saved same
same_before=$(sha_of < "$tmp/img/same.img")
inspect_to "$tmp/same.session" session "$second/same.kldscan"
compare "unchanged: the scan's rows, proven" reopened "$tmp/same.scan" "$tmp/same.session" proven
inspect_to "$tmp/same.named" session "$second/same.kldscan" --source "$tmp/img/same.img"
compare "unchanged, --source the stored path: proven" \
  reopened "$tmp/same.scan" "$tmp/same.named" proven
cp -p "$tmp/img/same.img" "$tmp/img/other.img"
source_refused() {
  local e
  e=$(refusal session "$second/same.kldscan" --source "$tmp/img/other.img") ||
    { echo "not refused"; echo "$KLD_COMPARED"; return 0; }
  [[ $e == *"$tmp/img/same.img"* ]] || echo "refusal [$e] does not name the stored path"
  echo "$KLD_COMPARED"
}
compare "--source naming another image is refused" source_refused
check_oracle "the unchanged copy is unchanged" "$same_before" "$(sha_of < "$tmp/img/same.img")"

# One byte in the last MiB: refused by the image's stamp, then, with the
# mtime restored, by its fingerprint.
saved edited
edges "$tmp/img/edited.img" > "$tmp/edited.edges"
size=$(stat -c %s "$tmp/img/edited.img")
at=$((size - MiB / 2))
byte=$(dd if="$tmp/img/edited.img" bs=1 skip="$at" count=1 status=none | od -An -tu1 | tr -d ' ')
printf "\\$(printf '%03o' $(((byte + 1) % 256)))" |
  dd of="$tmp/img/edited.img" bs=1 seek="$at" count=1 conv=notrunc status=none
check_oracle "dd changed one byte" "1" \
  "$({ cmp -l "$img" "$tmp/img/edited.img" || true; } | wc -l | tr -d ' ')"
check_oracle "the change lies in the last MiB" "no" \
  "$(edges "$tmp/img/edited.img" | cmp -s - "$tmp/edited.edges" && echo yes || echo no)"
inspect_to "$tmp/edited.session" session "$second/edited.kldscan"
compare "one byte changed: metadata only, the image changed" \
  reopened "$tmp/edited.scan" "$tmp/edited.session" metadata \
  "Source image changed. Start a new scan."
touch -r "$img" "$tmp/img/edited.img"
check_oracle "touch -r restored the mtime" "$(stat -c %Y "$img")" \
  "$(stat -c %Y "$tmp/img/edited.img")"
inspect_to "$tmp/restored.session" session "$second/edited.kldscan"
compare "mtime restored: metadata only, the fingerprint changed" \
  reopened "$tmp/edited.scan" "$tmp/restored.session" metadata \
  "Source fingerprint changed; rescan before using these results."

# The logical partition moved 2 MiB on: the first and last MiB spared.
saved moved
edges "$tmp/img/moved.img" > "$tmp/moved.edges"
echo '73728,' | sfdisk -q --no-reread --move-data -N 5 "$tmp/img/moved.img" 2>"$tmp/sfdisk.err"
touch -r "$img" "$tmp/img/moved.img"
check_oracle "mmls: the logical partition starts where it did" "69632" "$(logical_start "$img")"
check_oracle "mmls: the logical partition moved" "73728" "$(logical_start "$tmp/img/moved.img")"
check_oracle "the first and last MiB are spared" "yes" \
  "$(edges "$tmp/img/moved.img" | cmp -s - "$tmp/moved.edges" && echo yes || echo no)"
inspect_to "$tmp/moved.session" session "$second/moved.kldscan"
compare "logical partition moved: metadata only, the partition is gone" \
  reopened "$tmp/moved.scan" "$tmp/moved.session" metadata \
  "${PREFIX}Cached partition is no longer present*"

# The change-journal fixture: schema 8, reopened through the journal rescan.
usn_img=$KLD_FIXTURES/usn/usn.img
usn_before=$(sha_of < "$usn_img")
cp -p "$usn_img" "$tmp/img/usn.img"
inspect_to "$tmp/usn.scan" scan "$tmp/img/usn.img" --mode quick --usn --save "$second/usn.kldscan"
inspect_to "$tmp/usn.session" session "$second/usn.kldscan"
usn_reopened() {
  python3 - "$tmp/usn.scan" "$tmp/usn.session" <<'PY'
import json, os, sys
def lines(path):
    with open(path) as f:
        return [json.loads(l) for l in f.read().splitlines() if l.strip()]
scan, session = lines(sys.argv[1]), lines(sys.argv[2])
rows = [l for l in scan if "id" in l]
saved = [l["cache"] for l in scan if "cache" in l]
back = [l for l in session if "id" in l]
tail = [l["session"] for l in session if "session" in l]
if not rows or not any(r["origin"] == "journal" for r in rows):
    print("the scan gave no journal-only row: nothing to compare")
if len(saved) != 1 or saved[0]["version"] != 8:
    print(f"saved as {saved}, not schema 8")
if [r["id"] for r in back] != [r["id"] for r in rows]:
    print("reopened ids differ from the scanned ones")
if len(tail) != 1 or tail[0]["metadata_only"] is not False or tail[0]["note"] is not None:
    print(f"session line {tail}")
print(os.environ["KLD_COMPARED"])
PY
}
compare "change-journal scan: saved as schema 8, reopened proven" usn_reopened
check_oracle "the change-journal fixture is unchanged" "$usn_before" "$(sha_of < "$usn_img")"

check_oracle "the fixture is unchanged" "$before" "$(sha_of < "$img")"
finish
