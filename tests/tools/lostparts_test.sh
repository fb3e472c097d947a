#!/usr/bin/env bash
# fixtures: lostparts
# The lost-partition search against The Sleuth Kit and sfdisk on a disk made
# by sfdisk, mkfs.fat, mkntfs and mkfs.exfat: table depth equals mmls before
# the wipe; after it, thorough finds each volume at its start and aligned
# only those on MiB boundaries; each found volume, opened as a virtual
# partition (repaired in memory where its primary boot sector is gone),
# lists fls -r -p's files of the undamaged copy with icat's bytes; hostile
# tables give diagnostics; no image changes.
. "$(dirname "$0")/testlib.sh"
for t in mmls sfdisk fls icat python3 sha256sum; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
F=$KLD_FIXTURES/lostparts
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# "start sectors" of every recognised candidate (or only those that open).
ours() {  # ours IMG DEPTH [open]
  inspect lostparts "$1" --depth "$2" | python3 -c '
import json, sys
only_open = len(sys.argv) > 1
rows = [json.loads(l) for l in sys.stdin]
assert "search" in rows[-1], "no search line"
for c in rows[:-1]:
    if c["filesystem"] != "unknown" and (c["can_open"] or not only_open):
        print(c["start"] // 512, c["length"] // 512)' ${3:+open}
}
mmls_ranges() {
  mmls -a "$1" | awk '/^[0-9]+:/ && $2 != "Meta" && $2 !~ /^-+$/ {print $3 + 0, $5 + 0}' | sort -n
}
sfdisk_ranges() {
  sfdisk -J "$1" | python3 -c '
import json, sys
for p in json.load(sys.stdin)["partitiontable"]["partitions"]: print(p["start"], p["size"])' | sort -n
}
field_of() {  # field_of IMG DEPTH START KEY: the candidate at START's member
  inspect lostparts "$1" --depth "$2" | python3 -c '
import json, sys
start, key = int(sys.argv[1]), sys.argv[2]
rows = [json.loads(l) for l in sys.stdin]
hits = [c for c in rows[:-1] if c["start"] == start and c["filesystem"] != "unknown"]
print(json.dumps(hits[0][key]) if hits else "no candidate")' "$3" "$4"
}
index_of() { field_of "$1" thorough "$2" index; }

check_oracle "d.img: sfdisk -J and mmls agree" "$(sfdisk_ranges "$F/d.img")" "$(mmls_ranges "$F/d.img")"
check_oracle "d.img: the layout" "$(awk '{print $2, $3}' "$F/layout.txt")" "$(mmls_ranges "$F/d.img")"
check_out "table depth equals mmls" "$(mmls_ranges "$F/d.img")" ours "$F/d.img" table
expected_starts=$(mmls_ranges "$F/d.img")
check_out "wiped: thorough finds every volume" "$expected_starts" ours "$F/wiped.img" thorough open
check_out "wiped: aligned finds those on MiB boundaries" \
  "$(awk '$1 % 2048 == 0' <<<"$expected_starts")" ours "$F/wiped.img" aligned open
check_out "wiped: table depth finds nothing" "" ours "$F/wiped.img" table

# ls IMG --lost N against fls -r -p -o SECTOR on the undamaged disk, and
# each file's bytes (cat --lost N) against icat.
compare_lost() {  # compare_lost IMG N SECTOR
  "$KLD_INSPECT" ls "$1" --lost "$2" > "$tmp/ls.json"
  fls -r -p -o "$3" "$F/d.img" > "$tmp/fls.txt"
  python3 - "$1" "$2" "$3" "$F/d.img" "$tmp" "$KLD_INSPECT" <<'PY'
import hashlib, json, os, re, subprocess, sys
img, n, sector, oracle, tmp, inspect = sys.argv[1:7]
problems = []
theirs = {}
for line in open(f"{tmp}/fls.txt", encoding="utf-8", errors="surrogateescape"):
    head, _, path = line.rstrip("\n").partition(":\t")
    m = re.match(r"r/r (\S+)$", head)
    if not m or path.split("/")[0].startswith("$") or ":" in path or "(Volume Label Entry)" in path:
        continue
    theirs[path.lower()] = m.group(1)
# The FAT reader shows short names as stored, fls as the case bits say.
mine = {}
for line in open(f"{tmp}/ls.json", encoding="utf-8"):
    e = json.loads(line)
    path = (e["original_path"] or "").lstrip("\\").replace("\\", "/").lower()
    if not path or e["deleted"] or e.get("directory") or e.get("stream") or path.split("/")[0].startswith("$"):
        continue
    mine[path] = e["id"]
if not theirs:
    problems.append("fls lists no file")
for p in sorted(set(mine) ^ set(theirs)):
    problems.append(f"{p}: listed by {'us only' if p in mine else 'fls only'}")
for p in sorted(set(mine) & set(theirs)):
    ours = subprocess.run([inspect, "cat", img, mine[p], "--lost", n], capture_output=True)
    if ours.returncode != 0:
        problems.append(f"{p}: cat failed: {ours.stderr.decode().strip()}")
        continue
    icat = subprocess.run(["icat", "-o", sector, oracle, theirs[p]], capture_output=True, check=True)
    if hashlib.sha256(ours.stdout).digest() != hashlib.sha256(icat.stdout).digest():
        problems.append(f"{p}: content differs from icat")
for p in problems:
    print(p)
print(os.environ["KLD_COMPARED"])
PY
}

while read -r name start _; do
  n=$(index_of "$F/wiped.img" $((start * 512))) || n=none
  compare "wiped: $name through the virtual partition against fls and icat" \
    compare_lost "$F/wiped.img" "$n" "$start"
done < "$F/layout.txt"

# Primary boot sectors zeroed: repaired in memory from the backup.
for damaged in ntfs:ntfs-primary fat32:fat-primary; do
  name=${damaged%%:*} img=$F/${damaged#*:}.img
  start=$(awk -v n="$name" '$1 == n {print $2}' "$F/layout.txt")
  check_out "$name primary zeroed: repaired by one sector" 512 \
    field_of "$img" thorough $((start * 512)) patch_bytes
  check_out "$name primary zeroed: the primary is not valid" false \
    field_of "$img" thorough $((start * 512)) primary_valid
  n=$(index_of "$img" $((start * 512))) || n=none
  compare "$name primary zeroed: ls and cat against fls and icat on the undamaged copy" \
    compare_lost "$img" "$n" "$start"
done

# GPT copies that name the partition apart: listed, in conflict, the
# primary's name as the label.
check_out "gpt names: conflict" true field_of "$F/gpt-names.img" table 1048576 conflict
check_out "gpt names: label" '"alpha"' field_of "$F/gpt-names.img" table 1048576 label
check_out "gpt names: relation" '"listed"' field_of "$F/gpt-names.img" table 1048576 relation
diagnostics() {
  inspect lostparts "$1" --depth table | tail -n 1 | python3 -c '
import json, sys
s = json.load(sys.stdin)["search"]
print(s["stop"], s["table_complete"])
for d in s["diagnostics"]: print(d)'
}
check_out "gpt of 4096 entries: policy limit" "table_limit False
PrimaryGpt: GPT entry-array policy limit
BackupGpt: GPT entry-array policy limit" diagnostics "$F/gpt-4096.img"

check_out "a device is refused" "Lost partition discovery currently requires a single-file RAW disk image" \
  refusal lostparts /dev/null
check_out "sector 1024 is refused" "Unsupported sector geometry" \
  refusal lostparts "$F/wiped.img" --sector 1024
check_out "an unaligned end is refused" "Invalid partition discovery limits or scope" \
  refusal lostparts "$F/wiped.img" --end 1000

# Nothing was written to any image.
check_oracle "images unchanged" "$(cat "$F/sha256.txt")" \
  "$(cd "$F" && sha256sum ./*.img | sed 's#\./##')"
finish
