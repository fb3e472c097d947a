#!/usr/bin/env bash
# fixtures: scan usn
# Quick scans of whole disks against The Sleuth Kit: on every partition mmls
# lists, the scan's deleted file rows are fls -r -d -p -o START's deleted
# files (orphans aside) and its directory rows fls's deleted folders, with no
# live row and the state "completed", in both quick modes. Then the sources
# that give no walkable volume (random bytes, a disk whose only partition is
# ext4) are refused; ext4 beside FAT32, a zeroed NTFS boot sector and NTFS
# whose $MFT does not open leave a skipped item and the state "partial" while the rest is scanned; an unknown
# mode and a disk image container named like a RAW image are refused. With
# --usn on the change-journal volume, the deleted rows carry the names and
# historical paths the journal's own parser finds and the journal-only rows
# are its deleted identities neither walked nor held by the MFT (istat). No
# scanned image changes.
. "$(dirname "$0")/testlib.sh"
for t in fls mmls icat istat qemu-img python3 sha256sum; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
F=$KLD_FIXTURES/scan
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for img in "$F"/*.img; do sha256sum "$img" >> "$tmp/before.sha256"; done

# fls_partitions IMG OUT: "index start" of each data partition mmls lists, in
# table order (the scan names them "Partition {index}"), and fls -r -d -p of
# each in OUT.index.
fls_partitions() {
  local img=$1 out=$2 n=0 start
  : > "$out.parts"
  while read -r start; do
    n=$((n + 1))
    echo "$n $start" >> "$out.parts"
    fls -r -d -p -o "$start" "$img" > "$out.$n" 2>/dev/null || : > "$out.$n"
  done < <(mmls "$img" | awk '/^[0-9]+:/ && $2 ~ /^[0-9]+(:[0-9]+)?$/ {print $3 + 0}')
}

# rows_check IMG ROWS PARTS...: the rows of each named partition against
# fls; other partitions must give no rows. Prints one line per mismatch.
rows_check() {
  local img=$1 rows=$2
  shift 2
  python3 - "$rows" "$tmp/fls" "$@" <<'PY'
import json, re, sys
rows_path, fls_base, *wanted = sys.argv[1:]
problems = []
lines = [json.loads(l) for l in open(rows_path, encoding="utf-8")]
summary = [l for l in lines if "summary" in l]
rows = [l for l in lines if "summary" not in l]
if len(summary) != 1 or lines[-1] is not summary[0]:
    problems.append("no single summary line at the end")
parts = dict(l.split() for l in open(fls_base + ".parts"))
SPECIAL = {"$OrphanFiles"}

def fls(n):
    out = []
    for line in open(f"{fls_base}.{n}", encoding="utf-8", errors="surrogateescape"):
        head, _, p = line.rstrip("\n").partition(":\t")
        m = re.match(r"(\S)/(\S) (\* )?([0-9-]+)(\(realloc\))?$", head)
        if not m or not m.group(3) or m.group(5) or p.split("/")[0] in SPECIAL:
            continue
        if p.endswith("(Volume Label Entry)") or m.group(2) in "vV":
            continue
        out.append((p, m.group(2) == "d"))
    return out

for r in rows:
    if not r["deleted"]:
        problems.append(f"live row {r['path']}")
    if r["origin"] != "metadata":
        problems.append(f"row {r['path']} of origin {r['origin']}")
by_volume = {}
for r in rows:
    by_volume.setdefault(r["volume"], []).append(r)
for n in parts:
    label = f"Partition {n}"
    mine = by_volume.pop(label, [])
    if n not in wanted:
        if mine:
            problems.append(f"{label}: {len(mine)} rows where none are due")
        continue
    prefix = label + " / "
    ours = []
    for r in mine:
        if not r["path"].startswith(prefix):
            problems.append(f"{label}: path {r['path']} outside the volume")
            continue
        # A lost first character is "?" here and "_" in fls.
        p = "/".join("_" + x[1:] if x.startswith("?") else x
                     for x in r["path"][len(prefix):].split("\\"))
        ours.append((p, r["directory"]))
    theirs = fls(n)
    if not theirs:
        problems.append(f"{label}: fls lists nothing to compare with")
    # FAT short names are shown as stored; fls applies the case flags.
    fold = lambda xs: sorted((p.lower(), d) for p, d in xs)
    a, b = fold(ours), fold(theirs)
    for x in sorted(set(a) - set(b)):
        problems.append(f"{label}: we list {x} that fls does not")
    for x in sorted(set(b) - set(a)):
        problems.append(f"{label}: fls lists {x} that we do not")
    if len(a) != len(set(a)):
        problems.append(f"{label}: a row is listed twice")
for label in by_volume:
    problems.append(f"rows of an unknown volume {label}")
print("\n".join(problems)) if problems else None
PY
  echo "$KLD_COMPARED"
}

fls_partitions "$F/mbr-mixed.img" "$tmp/fls"
check_oracle "mmls lists three partitions" 3 "$(wc -l < "$tmp/fls.parts")"
for mode in quick quick-check; do
  inspect_to "$tmp/mixed-$mode" scan "$F/mbr-mixed.img" --mode "$mode"
  compare "mbr-mixed $mode rows" rows_check "$F/mbr-mixed.img" "$tmp/mixed-$mode" 1 2 3
  check_eq "mbr-mixed $mode state" completed "$(scan_summary "$tmp/mixed-$mode" state)"
done

# A zeroed NTFS boot sector, and NTFS whose $MFT does not open: partition 2
# is skipped, 1 and 3 are scanned.
for broken in mbr-zeroed-ntfs mbr-bad-mft; do
  fls_partitions "$F/$broken.img" "$tmp/fls"
  inspect_to "$tmp/$broken" scan "$F/$broken.img"
  compare "$broken rows" rows_check "$F/$broken.img" "$tmp/$broken" 1 3
  check_eq "$broken summary" \
    "partial Scan finished with incomplete coverage: 1 skipped items, 0 unreadable bytes, 0 read errors." \
    "$(scan_summary "$tmp/$broken" state note)"
done

# ext4 beside FAT32 on GPT: the ext4 volume is a skipped item.
fls_partitions "$F/gpt-ext-fat.img" "$tmp/fls"
check_oracle "mmls lists two GPT partitions" 2 "$(wc -l < "$tmp/fls.parts")"
inspect_to "$tmp/gpt" scan "$F/gpt-ext-fat.img"
compare "ext4 beside FAT32 rows" rows_check "$F/gpt-ext-fat.img" "$tmp/gpt" 2
check_eq "ext4 beside FAT32 summary" \
  "partial Scan finished with incomplete coverage: 1 skipped items, 0 unreadable bytes, 0 read errors." \
  "$(scan_summary "$tmp/gpt" state note)"

NONE="No readable NTFS, FAT or exFAT volume was found. Try Deep Scan."
check_out "random bytes refused" "$NONE" refusal scan "$F/random.img" --mode quick
check_out "ext4-only disk refused" "$NONE" refusal scan "$F/ext4-only.img"
check_out "unknown mode" "Unknown scan mode" refusal scan "$F/random.img" --mode fast
check_out "USN needs a quick mode" \
  "USN evidence requires a new Quick or Quick Check scan of a disk image" \
  refusal scan "$F/mbr-mixed.img" --mode standard --usn

# A VHD named like a RAW image opens through image registration only.
qemu-img convert -q -f raw -O vpc "$F/mbr-mixed.img" "$tmp/container.img"
check_out "container is never RAW" "Unsupported disk image container: VHD. Only single-file RAW images are supported." \
  refusal scan "$tmp/container.img"

# Journal evidence: the scan's rows in the form the journal oracle reads
# (files only: the oracle follows fls's deleted files).
usn_img=$KLD_FIXTURES/usn/usn.img
sha256sum "$usn_img" >> "$tmp/before.sha256"
j_attr=$(fls -r "$usn_img" | sed -n 's/.* \([0-9]*-128-[0-9]*\):\t\$UsnJrnl:\$J$/\1/p')
icat "$usn_img" "$j_attr" > "$tmp/J"
check_oracle "the journal icat reads is the one written" \
  "$(sha256sum < "$KLD_FIXTURES/usn/usn.J")" "$(sha256sum < "$tmp/J")"
inspect_to "$tmp/usn-scan" scan "$usn_img" --mode quick --usn --phases
as_usn_rows() {
  python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    l = json.loads(line)
    if "phase" in l:
        print(json.dumps(l))
    elif "summary" not in l and not l["directory"]:
        print(json.dumps({"row": {"id": l["object"], "origin": l["origin"], "name": l["name"],
                                  "journal_name": l["journal_name"],
                                  "journal_path": l["journal_path"],
                                  "journal_reference": l["journal_reference"]}}))' "$1" > "$2"
}
usn_rows_check() {
  as_usn_rows "$tmp/usn-scan" "$tmp/usn-rows"
  python3 "$(dirname "$0")/usn_oracle.py" rows "$usn_img" "$tmp/J" "$tmp/usn-rows"
}
compare "--usn rows against the journal" usn_rows_check
check_eq "--usn state" completed "$(scan_summary "$tmp/usn-scan" state)"

# Read from the fixtures alone, so counted with the independent tools.
check_oracle "sources unchanged" "" "$(sha256sum --quiet -c "$tmp/before.sha256" 2>&1 || true)"
finish
