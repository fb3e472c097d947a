#!/usr/bin/env bash
# fixtures: inspect
# kld-inspect inspect and compare on the deleted files of inspect-fat.img and
# inspect-ntfs.img against The Sleuth Kit (fls, istat), sha256sum, the
# planted files and the acquisition map's independent reader
# (kldmap_check.py): the integrity of a deleted file whose clusters a live
# file took, the signature verdicts, the mapped-acquisition summary, failed
# requests from injected read errors, and the comparison verdicts.
. "$(dirname "$0")/testlib.sh"
for t in fls istat sha256sum python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
dir="$KLD_FIXTURES/inspect"
fat="$dir/inspect-fat.img"
ntfs="$dir/inspect-ntfs.img"
files="$dir/files"
here=$(dirname "$0")
oracle="python3 $here/inspect_oracle.py"
tmp=$(mktemp -d /tmp/kld-inspect-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
[ -s "$fat" ] && [ -s "$ntfs" ] || { echo "missing fixture images in $dir" >&2; exit 1; }

# The ids the driver lists, by name as the deleted entry keeps it.
inspect_to "$tmp/fat-ls.jsonl" ls "$fat" --deleted
inspect_to "$tmp/ntfs-ls.jsonl" ls "$ntfs" --deleted
# An id the listing lacks becomes one no driver knows, so each check that
# uses it fails rather than the script stopping.
fat_id() { python3 "$here/deleted_id.py" "$tmp/fat-ls.jsonl" "$1" 2>/dev/null || echo not-listed; }
ntfs_id() { python3 "$here/deleted_id.py" "$tmp/ntfs-ls.jsonl" "$1" 2>/dev/null || echo not-listed; }
# The inode fls gives a name (deleted or not), as istat takes it.
inode_of() {  # inode_of IMG NAME
  fls -r "$1" | awk -v n="$2" '{ name = $NF; sub(/^.*\//, "", name) }
    !done && tolower(substr(name, 2)) == tolower(substr(n, 2)) {
      f = $(NF - 1); sub(/:$/, "", f); split(f, p, "-"); print p[1]; done = 1 }'
}

# Signature verdicts on the FAT volume's deleted files.
while IFS='|' read -r name signature validation examined; do
  id=$(fat_id "$name")
  inspect_to "$tmp/$name.json" inspect "$fat" --id "$id"
  compare "inspect $name" $oracle fields "$tmp/$name.json" "inspection.signature=$signature" \
    "inspection.validation=$validation" "inspection.bytes_examined=$examined"
  compare "inspect $name header" $oracle header "$tmp/$name.json" "$files/$name"
done <<'ROWS'
png-inside.jpg|Signature differs from filename|Valid|6734
plain.docx|Container matches; subtype not verified|Valid|149
large-100m.mp4|Expected signature matches|Not verified|65536
wide-8193.jpg|Expected signature matches|Structure passed; decode failed|2681
nojpeg.nef|Signature detected; filename type unknown|RAW data not verified|65758
empty.jpg|Empty file|Empty file|0
ROWS
compare "inspect large-100m.mp4 notes" $oracle fields "$tmp/large-100m.mp4.json" \
  'inspection.notes=["Allocation evidence is based on the opened volume map; it is not proof that old bytes were overwritten. Content checks use newly read bytes.", "Only the first 64 KiB was read; complete validation was not performed (file exceeds 64 MiB)."]' \
  'inspection.zero_ratio=null'

# NTFS: old-a.bin's clusters went to the live new-b.bin; the allocated bytes
# are the clusters istat lists for both, the owner new-b.bin as istat
# numbers it.
a_inode=$(inode_of "$ntfs" old-a.bin)
b_inode=$(inode_of "$ntfs" new-b.bin)
b_seq=$(istat "$ntfs" "$b_inode" | awk '/^Entry:/ { print $4; exit }')
inspect_to "$tmp/ntfs-a.json" inspect "$ntfs" --id "$(ntfs_id old-a.bin)"
compare "ntfs deleted A allocated = istat A & B" $oracle overlap "$tmp/ntfs-a.json" "$ntfs" \
  "$a_inode" "$b_inode" 4096
compare "ntfs deleted A owner" $oracle fields "$tmp/ntfs-a.json" \
  "inspection.integrity.owner_scan.owners.0.reference=MFT $b_inode:$b_seq / \$DATA" \
  "inspection.integrity.owner_scan.owners.0.name=new-b.bin" \
  "inspection.integrity.owner_scan.matches=1" \
  "inspection.integrity.provenance=Revalidated deleted metadata claim"

# FAT: the untouched deleted file's bytes are all free and nobody owns them;
# the reader lays old-a.bin around the clusters new-b.bin took, so its claim
# is inferred and meets no owner.
inspect_to "$tmp/fat-c.json" inspect "$fat" --id "$(fat_id untouched-c.bin)"
compare "fat untouched C" $oracle fields "$tmp/fat-c.json" \
  "inspection.integrity.free_bytes=30000" "inspection.integrity.allocated_bytes=0" \
  "inspection.integrity.owner_scan=null"
inspect_to "$tmp/fat-a.json" inspect "$fat" --id "$(fat_id old-a.bin)"
compare "fat deleted A skips B's clusters" $oracle fields "$tmp/fat-a.json" \
  "inspection.integrity.provenance=Inferred layout claim" \
  "inspection.integrity.allocated_bytes=0" "inspection.clusters_allocated=10"

# Injected read errors inside a file: the summary, its failed requests on
# the file's bytes.
c_inode=$(inode_of "$fat" untouched-c.bin)
c_start=$(istat "$fat" "$c_inode" | awk '/^Sectors:/ { getline; print $1 * 512; exit }')
bad_off=$((c_start + 4096))
inspect_to "$tmp/fat-c-bad.json" inspect "$fat" --id "$(fat_id untouched-c.bin)" \
  --bad "$bad_off:4096"
compare "read error summary" $oracle fields "$tmp/fat-c-bad.json" \
  "inspection.signature=Not verified" \
  "inspection.notes.0=Content read failed; only extent and observed request evidence is reported."
compare "read error requests" $oracle requests "$tmp/fat-c-bad.json" "$fat" "$c_inode" 4096 \
  "$bad_off" 4096

# A managed acquisition of the FAT volume with a bad range in untouched-c.bin.
mkdir -p "$tmp/src" "$tmp/dst"
cp "$fat" "$tmp/src/fat.img"
(
  export KLD_INSPECT_TOPOLOGY="$tmp/src=41;$tmp/dst=42"
  inspect acquire "$tmp/src/fat.img" "$tmp/dst/fat.kld.img" --bad "$bad_off:4096" \
    > "$tmp/acquire.jsonl"
) || failed "acquire" "the driver failed"
if python3 "$here/kldmap_check.py" "$tmp/dst/fat.kld.img" > "$tmp/map.json"; then
  check_same "acquired map" inspect map "$tmp/dst/fat.kld.img" -- cat "$tmp/map.json"
else
  failed "kldmap_check" "the independent map reader refused the map"
fi
export KLD_INSPECT_TOPOLOGY="$tmp/src=41;$tmp/dst=42"
inspect_to "$tmp/mapped-c.json" inspect "$tmp/dst/fat.kld.img" --id "$(fat_id untouched-c.bin)"
inspect_to "$tmp/mapped-c2.json" inspect "$tmp/dst/fat.kld.img" --id "$(fat_id untouched-c.bin)" \
  --twice
compare "mapped bad bytes = map overlap" $oracle mapbad "$tmp/mapped-c.json" "$tmp/map.json" \
  "$fat" "$c_inode" 4096
for f in mapped-c mapped-c2; do
  compare "$f unavailable" $oracle fields "$tmp/$f.json" "status=Unavailable" \
    "inspection.notes.0=Acquisition data is unavailable; only metadata and the verified map were examined."
  check_eq "$f note once" 1 \
    "$(grep -o 'Acquisition map marks part of the file range missing' "$tmp/$f.json" | wc -l)"
done
unset KLD_INSPECT_TOPOLOGY

# Comparisons on the NTFS volume.
one=$(ntfs_id copy-one.bin)
two=$(ntfs_id copy-two.bin)
inspect_to "$tmp/copies.json" compare "$ntfs" --id "$one" --id "$two"
sha=$(sha_of < "$files/copy-one.bin")
head_sha=$(head -c 65536 "$files/copy-one.bin" | sha_of)
compare "copies" $oracle fields "$tmp/copies.json" \
  "result=Byte-identical reconstructed streams" "first_sha256=$sha" "second_sha256=$sha" \
  "first_header=$head_sha" "extent_relation.relation=Disjoint mapped physical ranges"
check_oracle "copies disjoint in istat" disjoint \
  "$($oracle disjoint "$ntfs" "$(inode_of "$ntfs" copy-one.bin)" "$(inode_of "$ntfs" copy-two.bin)")"
check_out "same id twice" "Select two distinct candidates from the same source" \
  refusal compare "$ntfs" --id "$one" --id "$one"
inspect_to "$tmp/equal50.json" compare "$ntfs" --id "$(ntfs_id equal-50a.bin)" \
  --id "$(ntfs_id equal-50b.bin)"
compare "equal 50 MiB" $oracle fields "$tmp/equal50.json" \
  "result=Matching header only; full content not compared" "first_sha256=null" \
  "first_header=$(head -c 65536 "$files/equal-50a.bin" | sha_of)" \
  "note=SHA-256 of first 64 KiB (or shorter file). Full comparison is limited to equal-length candidates up to 40 MiB each; no proof of equality."
finish
