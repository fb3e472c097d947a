#!/usr/bin/env bash
# fixtures: ntfs exfat
# Quick scans of volumes whose metadata runs past the end of their image,
# each against its intact twin: NTFS made by mkntfs (bare, and the ntfs-3g
# undelete fixture) cut inside its $MFT, at 64 KiB as well as after some
# deleted records; FAT32 made by mkfs.fat with 65535 reserved sectors cut
# before its FAT, and FAT32 cut at 64 KiB inside its FAT; FAT16 filled by
# mtools cut before a folder's cluster; exFAT made by mkfs.exfat cut at
# 64 KiB, and the exfat-fuse fixture cut after its root directory. Every
# twin ends "completed". No cut volume does: each counts what it could not
# read as skipped items and ends "partial" with its message (an exFAT whose
# root is gone does not open, and the scan fails as for no volume), and the
# rows that could be read stay: the twin's rows of the records before the
# cut, outside the lost folder, in the root. The same through `command
# --serve` (start_scan, get_scan_state) for the NTFS cut. The independent
# tools place the cuts and count what lies past them: istat gives the
# $MFT's runs and size, fsstat the record, cluster and FAT positions and the
# exFAT root directory, fls and istat the folders. No image changes.
. "$(dirname "$0")/testlib.sh"
for t in mkntfs mkfs.fat mkfs.exfat mcopy mmd mdel fls istat fsstat python3 truncate sha256sum; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export MTOOLS_SKIP_CHECK=1
COMPLETED="completed Scan completed."
NONE="No readable NTFS, FAT or exFAT volume was found. Try Deep Scan."
partial() { echo "partial Scan finished with incomplete coverage: $1 skipped items, 0 unreadable bytes, 0 read errors."; }

undelete=$KLD_FIXTURES/ntfs/undelete.img
rich=$KLD_FIXTURES/exfat/rich.img
sha256sum "$undelete" "$rich" > "$tmp/before.sha256"
cut_copy() {  # cut_copy SRC DST BYTES
  cp --sparse=always "$1" "$2"
  truncate -s "$3" "$2"
}

# mft IMG cut BYTES: "first-lost skipped" for IMG cut at BYTES: the first
# $MFT record whose bytes pass the cut, and what the scan cannot read: each
# record the image can still address whose bytes pass the cut, and the
# records an $MFT longer than the whole image has beyond those, as one.
# mft IMG start N: the byte where record N begins. From fsstat (record and
# cluster sizes) and istat -r (the $MFT's size and runs).
mft() {
  python3 - "$@" <<'PY'
import re, subprocess, sys
img, what, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
fs = subprocess.run(["fsstat", img], capture_output=True, text=True, check=True).stdout
rs = int(re.search(r"Size of MFT Entries: (\d+) bytes", fs).group(1))
cs = int(re.search(r"Cluster Size: (\d+)", fs).group(1))
ist = subprocess.run(["istat", "-r", img, "0"], capture_output=True, text=True, check=True).stdout
data = ist.split("Type: $DATA (128-")[1].split("\nType:")[0]
size = int(re.search(r"size: (\d+)", data).group(1))
runs = [(int(a), int(k)) for a, k in re.findall(r"Starting address: (\d+), length: (\d+)", data)]
if not runs:
    sys.exit("istat lists no run of the $MFT")

def start_of(record):
    vcn, inside = divmod(record * rs, cs)
    for lcn, k in runs:
        if vcn < k:
            return (lcn + vcn) * cs + inside
        vcn -= k
    sys.exit(f"no run holds record {record}")

if what == "start":
    print(start_of(n))
    sys.exit()
held = min(size, n) // rs
lost = [r for r in range(held) if start_of(r) + rs > n]
tail = size // rs > held and start_of(held) + rs > n
print(lost[0] if lost else held, len(lost) + int(tail))
PY
}

# rows_kept TWIN CUT KIND [ARG]: the cut scan's rows (object, path) are the
# twin's that KIND keeps: "records-below N" (NTFS records below N),
# "outside FOLDER" (nothing in or under the root's FOLDER), "root" (the
# root's own entries) or "none". Every kind but "none" must keep some rows
# and lose some.
rows_kept() {
  python3 - "$@" <<'PY'
import json, sys
twin_path, cut_path, kind, *arg = sys.argv[1:]

def rows(path):
    lines = [json.loads(l) for l in open(path, encoding="utf-8")]
    return {(l["object"], l["path"]) for l in lines if "summary" not in l}

def keeps(row):
    obj, path = row
    inside = path.removeprefix("Volume / ")
    if kind == "records-below":
        return int(obj.split(":")[1].split("-")[0]) < int(arg[0])
    if kind == "outside":
        return inside.split("\\")[0] != arg[0]
    if kind == "root":
        return "\\" not in inside
    return False

twin, cut = rows(twin_path), rows(cut_path)
want = {r for r in twin if keeps(r)}
problems = [f"the cut lists {r} that it must not" for r in sorted(cut - want)]
problems += [f"the cut lost {r}" for r in sorted(want - cut)]
if kind != "none" and (not want or want == twin):
    problems.append(f"the twin's {len(twin)} rows do not show a kept and a lost part")
print("\n".join(problems)) if problems else None
PY
  echo "$KLD_COMPARED"
}

# scanned NAME TWIN CUT EXPECTED KIND [ARG]: one row of the table.
scanned() {
  local name=$1 twin=$2 cut=$3 expected=$4
  shift 4
  inspect_to "$tmp/$name.twin" scan "$twin" --mode quick
  inspect_to "$tmp/$name.cut" scan "$cut" --mode quick
  check_eq "$name: the intact twin" "$COMPLETED" "$(scan_summary "$tmp/$name.twin" state note)"
  check_eq "$name: cut" "$expected" "$(scan_summary "$tmp/$name.cut" state note)"
  compare "$name: the rows that could be read stay" rows_kept "$tmp/$name.twin" "$tmp/$name.cut" "$@"
}

# NTFS: a bare mkntfs volume cut inside its $MFT, and the undelete fixture
# cut at 64 KiB (its $MFT runs past the end) and after its fifth deleted
# record.
truncate -s 16M "$tmp/bare-ntfs.img"
mkntfs -F -q -f "$tmp/bare-ntfs.img" >/dev/null 2>&1
cut_copy "$tmp/bare-ntfs.img" "$tmp/bare-ntfs-cut.img" 32768
read -r _ lost < <(mft "$tmp/bare-ntfs.img" cut 32768)
check_oracle "32 KiB ends inside the bare volume's \$MFT" true "$([ "$lost" -gt 0 ] && echo true)"
scanned "bare NTFS cut at 32 KiB" "$tmp/bare-ntfs.img" "$tmp/bare-ntfs-cut.img" "$(partial "$lost")" none

cut_copy "$undelete" "$tmp/undelete-64k.img" 65536
read -r _ lost < <(mft "$undelete" cut 65536)
check_oracle "64 KiB ends inside the undelete fixture's \$MFT" true "$([ "$lost" -gt 0 ] && echo true)"
scanned "NTFS cut at 64 KiB" "$undelete" "$tmp/undelete-64k.img" "$(partial "$lost")" none

# After record 71: the deleted files of records 67-71 lie before the cut.
at72=$(mft "$undelete" start 72)
cut_copy "$undelete" "$tmp/undelete-72.img" "$at72"
read -r first lost < <(mft "$undelete" cut "$at72")
check_oracle "the cut lies at record 72" "72" "$first"
ntfs_partial=$(partial "$lost")
scanned "NTFS cut after record 71" "$undelete" "$tmp/undelete-72.img" "$ntfs_partial" \
  records-below "$first"

# As the window sees it: the scan's state and message through --serve.
served() {  # served IMG: "state message" at the end of a quick scan
  python3 - "$KLD_INSPECT" "$1" "$tmp/data" "$here" <<'PY'
import sys
driver, image, data, here = sys.argv[1:]
sys.path.insert(0, here)
from serve_driver import Serve, wait_scan
serve = Serve(driver, data=data)
source = serve.ok("open_disk_image", {"path": image})["source"]["id"]
serve.ok("start_scan", {"sourceId": source, "mode": "quick"})
state = wait_scan(serve)
print(state["state"], state["message"])
serve.close()
PY
}
check_out "NTFS cut after record 71, through --serve" "$ntfs_partial" served "$tmp/undelete-72.img"
check_out "its twin through --serve" "$COMPLETED" served "$undelete"

# FAT32 whose 65535 reserved sectors put the FAT at 32 MiB, cut at 16 MiB:
# the root directory cannot be read.
fat32r=$tmp/reserved.img
truncate -s 80M "$fat32r"
mkfs.fat -F 32 -s 1 -R 65535 -n RESERVED "$fat32r" >/dev/null 2>&1
printf 'gone\n' > "$tmp/gone.txt"
printf 'kept\n' > "$tmp/kept.txt"
mcopy -i "$fat32r" "$tmp/gone.txt" ::/GONE.TXT
mcopy -i "$fat32r" "$tmp/kept.txt" ::/KEPT.TXT
mdel -i "$fat32r" ::/GONE.TXT
cut_copy "$fat32r" "$tmp/reserved-cut.img" 16M
check_oracle "the FAT begins past 16 MiB" true \
  "$(fsstat -f fat32 "$fat32r" | awk '/^\* FAT 0:/ { print ($4 * 512 >= 16777216) ? "true" : "false" }')"
check_oracle "fls lists the deleted file" "1" "$(fls -f fat32 -r -d "$fat32r" | grep -c ONE.TXT)"
scanned "FAT32 with its FAT past the end" "$fat32r" "$tmp/reserved-cut.img" "$(partial 1)" none

# FAT32 cut at 64 KiB, inside its FAT.
fat32=$tmp/fat32.img
truncate -s 40M "$fat32"
mkfs.fat -F 32 -n CUT "$fat32" >/dev/null 2>&1
mcopy -i "$fat32" "$tmp/gone.txt" ::/GONE.TXT
mdel -i "$fat32" ::/GONE.TXT
cut_copy "$fat32" "$tmp/fat32-cut.img" 65536
scanned "FAT32 cut at 64 KiB" "$fat32" "$tmp/fat32-cut.img" "$(partial 1)" none

# FAT16 cut at the first sector of a folder written after a large file: the
# root's rows stay, the folder is one skipped item.
fat16=$tmp/fat16.img
truncate -s 8M "$fat16"
mkfs.fat -F 16 -s 1 -n LATE "$fat16" >/dev/null
python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(5).randbytes(300000))' > "$tmp/big.bin"
mcopy -i "$fat16" "$tmp/big.bin" ::/BIG.BIN
mcopy -i "$fat16" "$tmp/gone.txt" ::/GONE.TXT
mmd -i "$fat16" ::/LATE
mcopy -i "$fat16" "$tmp/gone.txt" ::/LATE/INNER.TXT
mcopy -i "$fat16" "$tmp/kept.txt" ::/LATE/KEPT.TXT
mdel -i "$fat16" ::/GONE.TXT ::/LATE/INNER.TXT
late=$(fls "$fat16" | awk '$1 == "d/d" && $3 == "LATE" { sub(":", "", $2); print $2 }')
late_sector=$(istat "$fat16" "$late" | awk '/^Sectors:/ { getline; print $1 }')
check_oracle "the folder lies past the root directory" true \
  "$([ "${late_sector:-0}" -gt "$(fsstat "$fat16" | awk '/^\*+ Root Directory: [0-9]+ - / { print $NF }')" ] && echo true)"
cut_copy "$fat16" "$tmp/fat16-cut.img" $(( late_sector * 512 ))
scanned "FAT16 cut before a folder" "$fat16" "$tmp/fat16-cut.img" "$(partial 1)" outside LATE

# exFAT: a bare mkfs.exfat volume cut at 64 KiB does not open; the fixture
# cut after its root directory loses every folder of the root.
exfat=$tmp/exfat.img
truncate -s 8M "$exfat"
mkfs.exfat "$exfat" >/dev/null
cut_copy "$exfat" "$tmp/exfat-cut.img" 65536
inspect_to "$tmp/exfat.twin" scan "$exfat" --mode quick
check_eq "exFAT cut at 64 KiB: the intact twin" "$COMPLETED" "$(scan_summary "$tmp/exfat.twin" state note)"
check_out "exFAT cut at 64 KiB: cut" "$NONE" refusal scan "$tmp/exfat-cut.img" --mode quick

root_end=$(fsstat "$rich" | awk '/\*\*\* Root Directory:/ { print $NF }')
folders=$(fls "$rich" | grep -c '^d/d')
check_oracle "the fixture's root holds folders" true "$([ "$folders" -gt 0 ] && echo true)"
cut_copy "$rich" "$tmp/rich-cut.img" $(( (root_end + 1) * 512 ))
scanned "exFAT cut after its root directory" "$rich" "$tmp/rich-cut.img" "$(partial "$folders")" root

check_oracle "fixtures unchanged" "" "$(sha256sum --quiet -c "$tmp/before.sha256" 2>&1 || true)"
finish
