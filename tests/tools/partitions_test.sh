#!/usr/bin/env bash
# fixtures: partitions
# Partition detection against mmls (start and length of every partition) and
# sfdisk -J (index, start, size, type, name, GUID), then patched copies whose
# findings must come in the documented order.
. "$(dirname "$0")/testlib.sh"
F=$KLD_FIXTURES/partitions
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

table_of() { inspect partitions "$1"; }

# "start length" in sectors of every partition that is not an MBR extended
# container, sorted by start.
ours_ranges() {
  table_of "$1" | python3 -c '
import json, sys
t = json.load(sys.stdin)
rows = [(e["first_lba"], e["last_lba"] - e["first_lba"] + 1) for e in t["entries"]
        if e["type"] not in ("0x05", "0x0f", "0x85")]
for s, n in sorted(rows): print(s, n)'
}
mmls_ranges() {
  mmls -a "$1" | awk '/^[0-9]+:/ && $2 != "Meta" && $2 !~ /^-+$/ {print $3 + 0, $5 + 0}' | sort -n
}
# index start size type name uuid, one line per partition, by index.
ours_table() {
  table_of "$1" | python3 -c '
import json, sys
t = json.load(sys.stdin)
for e in sorted(t["entries"], key=lambda e: e["index"]):
    ty = e["type"]
    ty = ty[2:].lstrip("0") or "0" if ty.startswith("0x") else ty.upper()
    print(e["index"], e["first_lba"], e["last_lba"] - e["first_lba"] + 1, ty,
          e["name"] or "", (e["unique_guid"] or "").upper())'
}
sfdisk_table() {
  sfdisk -J "$1" | python3 -c '
import json, re, sys
t = json.load(sys.stdin)["partitiontable"]
for p in sorted(t["partitions"], key=lambda p: int(re.search(r"(\d+)$", p["node"]).group(1))):
    print(int(re.search(r"(\d+)$", p["node"]).group(1)), p["start"], p["size"], p["type"].upper() if "-" in p["type"] else p["type"],
          p.get("name", ""), p.get("uuid", "").upper())'
}
field() {  # field IMG PYEXPR  (t is the table)
  table_of "$1" | python3 -c "import json,sys; t=json.load(sys.stdin); print($2)"
}
warnings() { field "$1" '"|".join(t["warnings"])'; }
states() { field "$1" '" ".join("%d:%s" % (e["index"], e["state"]) for e in t["entries"])'; }
patch() {  # patch FILE OFFSET HEXBYTES
  printf "$(echo "$3" | sed 's/../\\x&/g')" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# Intact images: equal to mmls and sfdisk, no findings.
for img in mbr-extended mbr-primary mbr-logical-only mbr-fat gpt gpt-sgdisk gpt-ntfs; do
  f=$F/$img.img
  check_out "$img mmls" "$(mmls_ranges "$f")" ours_ranges "$f"
  check_out "$img sfdisk" "$(sfdisk_table "$f")" ours_table "$f"
  check_out "$img warnings" "" warnings "$f"
done
check_out "mbr scheme" "mbr 305419896 None" field "$F/mbr-extended.img" 't["scheme"], t["disk_signature"], t["disk_guid"]'
check_out "mbr order" "1 2 5 6 7 3" field "$F/mbr-extended.img" '" ".join(str(e["index"]) for e in t["entries"])'
check_out "mbr flags" "1 0 256 256 256 0" field "$F/mbr-extended.img" '" ".join(str(e["flags"]) for e in t["entries"])'
check_out "gpt scheme" "gpt 6b2d1c0e-3a4f-4b5c-8d9e-0f1a2b3c4d5e" field "$F/gpt.img" 't["scheme"], t["disk_guid"]'
# Attribute bits 0, 2, 60, 63 -> REQUIRED, LEGACY_BOOTABLE, READ_ONLY, NO_DRIVE_LETTER.
check_out "gpt flags" "0 0 154" field "$F/gpt.img" '" ".join(str(e["flags"]) for e in t["entries"])'
check_out "sgdisk hidden" "0 64 0" field "$F/gpt-sgdisk.img" '" ".join(str(e["flags"]) for e in t["entries"])'

bare="LBA 0 is a filesystem boot sector; the source appears to be a bare volume"
for img in bare-fat bare-ntfs; do
  check_out "$img" "none 0 $bare" field "$F/$img.img" 't["scheme"], len(t["entries"]), "|".join(t["warnings"])'
done

# Primary GPT header with a bad CRC: the backup is used.
cp "$F/gpt.img" "$tmp/bad-primary.img"
patch "$tmp/bad-primary.img" $((512 + 56)) ff
crcs=$(python3 -c '
import sys, zlib
h = bytearray(open(sys.argv[1], "rb").read()[512:512 + 92])
stored = int.from_bytes(h[16:20], "little"); h[16:20] = b"\0" * 4
print("stored 0x%08x, computed 0x%08x" % (stored, zlib.crc32(bytes(h))))' "$tmp/bad-primary.img")
check_out "bad primary findings" \
  "GPT header CRC32 mismatch|primary GPT header invalid: header CRC32 mismatch ($crcs)|backup GPT header is valid and was used" \
  warnings "$tmp/bad-primary.img"
check_out "bad primary entries" "$(mmls_ranges "$F/gpt.img")" ours_ranges "$tmp/bad-primary.img"

# Primary entry array damaged, backup intact.
cp "$F/gpt.img" "$tmp/bad-array.img"
patch "$tmp/bad-array.img" $((1024 + 128 * 20 + 100)) 01
check_out "bad array findings" "GPT partition array CRC32 mismatch|backup GPT header is valid and was used" \
  warnings "$tmp/bad-array.img"
check_out "bad array states" "1:normal 2:normal 3:normal" states "$tmp/bad-array.img"

# Both arrays damaged: the primary is used and every entry is suspect.
patch "$tmp/bad-array.img" $((16777216 - 33 * 512 + 128 * 20 + 100)) 01
check_out "both arrays findings" "GPT partition array CRC32 mismatch" warnings "$tmp/bad-array.img"
check_out "both arrays states" "1:suspect 2:suspect 3:suspect" states "$tmp/bad-array.img"

# The last sector cut off: the alternate LBA lies beyond the source.
cp "$F/gpt.img" "$tmp/cut.img"
truncate -s $((16777216 - 512)) "$tmp/cut.img"
check_out "cut findings" "backup GPT header invalid: sector too short" warnings "$tmp/cut.img"
check_out "cut entries" "$(mmls_ranges "$F/gpt.img")" ours_ranges "$tmp/cut.img"

# No protective MBR in front of a valid GPT.
cp "$F/gpt.img" "$tmp/no-pmbr.img"
patch "$tmp/no-pmbr.img" 446 "$(printf '00%.0s' $(seq 66))"
check_out "no pmbr" "gpt GPT present without a protective MBR" field "$tmp/no-pmbr.img" 't["scheme"], "|".join(t["warnings"])'

# The first entry cut to zero length in both copies (their CRCs made anew)
# and MBR slot 1 of type 07: the entry's finding is a GPT finding, ahead of
# the missing protective MBR.
cp "$F/gpt.img" "$tmp/zero-entry.img"
python3 - "$tmp/zero-entry.img" <<'PY' || echo "could not rewrite the GPT of zero-entry.img" >&2
import struct, sys, zlib
f = open(sys.argv[1], "r+b")
def sector(lba, n=1):
    f.seek(lba * 512)
    return bytearray(f.read(512 * n))
for header_lba in (1, struct.unpack_from("<Q", sector(1), 32)[0]):
    h = sector(header_lba)
    size, array_lba, count, entry = struct.unpack_from("<I", h, 12) + struct.unpack_from("<QII", h, 72)
    array = sector(array_lba, count * entry // 512)
    first = struct.unpack_from("<Q", array, 32)[0]
    struct.pack_into("<Q", array, 40, first - 1)
    f.seek(array_lba * 512)
    f.write(array)
    struct.pack_into("<I", h, 88, zlib.crc32(bytes(array)))
    struct.pack_into("<I", h, 16, 0)
    struct.pack_into("<I", h, 16, zlib.crc32(bytes(h[:size])))
    f.seek(header_lba * 512)
    f.write(h)
PY
patch "$tmp/zero-entry.img" $((446 + 4)) 07
check_out "zero-length entry without a protective MBR" \
  "partition 1 has zero length|GPT present without a protective MBR" warnings "$tmp/zero-entry.img"

# Both headers unusable behind a protective MBR: the MBR slots are used.
cp "$tmp/bad-primary.img" "$tmp/no-gpt.img"
patch "$tmp/no-gpt.img" $((16777216 - 512)) 00
check_out "no gpt findings" \
  "GPT header CRC32 mismatch|primary GPT header invalid: header CRC32 mismatch ($crcs)|backup GPT header invalid: missing EFI PART signature|protective MBR present but no valid GPT header was found" \
  warnings "$tmp/no-gpt.img"
check_out "no gpt table" "mbr 1 0xee 1 32767" field "$tmp/no-gpt.img" 't["scheme"], len(t["entries"]), t["entries"][0]["type"], t["entries"][0]["first_lba"], t["entries"][0]["last_lba"]'

# Slot 4 moved onto slot 1: both suspect, one finding.
cp "$F/mbr-primary.img" "$tmp/overlap.img"
patch "$tmp/overlap.img" $((446 + 48 + 8)) "b80b0000f4010000"   # start 3000, 500 sectors
check_out "overlap findings" "partitions 1 and 4 overlap" warnings "$tmp/overlap.img"
check_out "overlap states" "1:suspect 2:normal 3:normal 4:suspect" states "$tmp/overlap.img"
check_out "overlap mmls" "$(mmls_ranges "$tmp/overlap.img")" ours_ranges "$tmp/overlap.img"

# The disk cut short under partition 4.
cp "$F/mbr-primary.img" "$tmp/short.img"
truncate -s 7M "$tmp/short.img"
check_out "short findings" "partition 4 extends beyond the end of the source" warnings "$tmp/short.img"
check_out "short states" "1:normal 2:normal 3:normal 4:out_of_bounds" states "$tmp/short.img"

# An invalid status byte makes a plain MBR implausible.
cp "$F/mbr-primary.img" "$tmp/status.img"
patch "$tmp/status.img" $((446 + 16)) 12
check_out "bad status" "unrecognized 0 MBR partition entries are implausible and were ignored" \
  field "$tmp/status.img" 't["scheme"], len(t["entries"]), "|".join(t["warnings"])'

# The second EBR loses its signature; then the first EBR links to itself.
cp "$F/mbr-extended.img" "$tmp/ebr.img"
patch "$tmp/ebr.img" $((14336 * 512 + 510)) 0000
check_out "ebr signature" "EBR at LBA 14336 is invalid: missing 55 AA signature" warnings "$tmp/ebr.img"
check_out "ebr signature entries" "1 2 5 3" field "$tmp/ebr.img" '" ".join(str(e["index"]) for e in t["entries"])'
cp "$F/mbr-extended.img" "$tmp/loop.img"
patch "$tmp/loop.img" $((8192 * 512 + 446 + 16 + 8)) 00000000
check_out "ebr self loop" "extended partition chain loops" warnings "$tmp/loop.img"
check_out "ebr self loop entries" "1 2 5 3" field "$tmp/loop.img" '" ".join(str(e["index"]) for e in t["entries"])'

# LBA 0 all zero, random, or a source shorter than a sector.
truncate -s 1M "$tmp/zero.img"
check_out "zero disk" "none LBA 0 lacks the 55 AA boot signature" field "$tmp/zero.img" 't["scheme"], "|".join(t["warnings"])'
python3 -c 'import random,sys; r=random.Random(7); sys.stdout.buffer.write(bytes([0x33]) + r.randbytes(1024*1024-1))' > "$tmp/random.img"
patch "$tmp/random.img" 510 0000
check_out "random disk" "unrecognized LBA 0 lacks the 55 AA boot signature" field "$tmp/random.img" 't["scheme"], "|".join(t["warnings"])'
head -c 100 /dev/zero > "$tmp/tiny.img"
check_out "tiny source" "source too small for a partition table: 100 bytes" refusal partitions "$tmp/tiny.img"

# A hand-made chain of 4,096 EBRs: all followed, equal to mmls; one more
# link gives the depth finding and the same 4,096 partitions.
chain() {  # chain FILE LINKS
  python3 - "$1" "$2" <<'PY'
import struct, sys
n, e = int(sys.argv[2]), 2048
b = bytearray((e + 2 * n + 2048) * 512)
def slot(lba, k, typ, start, count):
    o = lba * 512 + 446 + 16 * k
    b[o + 4] = typ
    b[o + 8:o + 16] = struct.pack("<II", start, count)
def sig(lba): b[lba * 512 + 510:lba * 512 + 512] = b"\x55\xaa"
slot(0, 0, 0x0F, e, 2 * n + 2); sig(0)
for i in range(n):
    slot(e + 2 * i, 0, 0x83, 1, 1)
    if i + 1 < n: slot(e + 2 * i, 1, 0x05, 2 * (i + 1), 2)
    sig(e + 2 * i)
open(sys.argv[1], "wb").write(b)
PY
}
chain "$tmp/chain.img" 4096
check_out "4096 chain mmls" "$(mmls_ranges "$tmp/chain.img")" ours_ranges "$tmp/chain.img"
check_out "4096 chain count" "4096 " field "$tmp/chain.img" 'len(t["entries"]) - 1, "|".join(t["warnings"])'
chain "$tmp/chain.img" 4097
check_out "4097 chain" "4096 extended partition chain is too deep" field "$tmp/chain.img" 'len(t["entries"]) - 1, "|".join(t["warnings"])'

# ls and cat read a partition exactly as the same bytes cut out as a volume:
# the same listing, and each file the fixture put there (partition-files.tsv:
# image, path, SHA-256) reads back with its original's bytes both ways.
read_back() {  # read_back IMAGE INDEX PATH SHA: prints one line per mismatch
  local image=$1 index=$2 path=$3 sha=$4 id ours cut
  id=$(inspect ls "$F/$image.img" --partition "$index" | python3 -c '
import json, sys
ids = [e["id"] for e in map(json.loads, sys.stdin)
       if e["original_path"] == sys.argv[1] and e.get("stream") is None and not e["directory"]]
if len(ids) != 1:
    sys.exit(f"{len(ids)} entries for {sys.argv[1]}")
print(ids[0])' "$path")
  ours=$(inspect_sha cat "$F/$image.img" "$id" --partition "$index")
  cut=$(inspect_sha cat "$tmp/$image-vol.img" "$id")
  if [ "$ours" != "$sha" ]; then echo "$path through partition $index: SHA-256 $ours, the original's $sha"; fi
  if [ "$cut" != "$sha" ]; then echo "$path from the cut-out volume: SHA-256 $cut, the original's $sha"; fi
  echo "$KLD_COMPARED"
}
for partition in "gpt-ntfs 2 4096 16384" "mbr-fat 1 2048 16384"; do
  read -r image index first count <<< "$partition"
  dd if="$F/$image.img" of="$tmp/$image-vol.img" bs=512 skip="$first" count="$count" status=none
  check_same "$image ls partition $index" inspect ls "$F/$image.img" --partition "$index" -- \
    inspect ls "$tmp/$image-vol.img"
  files=0
  while IFS=$'\t' read -r fixture path sha; do
    [ "$fixture" = "$image" ] || continue
    files=$((files + 1))
    compare "$image cat partition $index $path" read_back "$image" "$index" "$path" "$sha"
  done < "$F/partition-files.tsv"
  check_oracle "$image has files to read back" yes "$([ "$files" -gt 0 ] && echo yes || echo no)"
done

# ls and cat pick partitions by their index.
check_out "ls missing partition" "no partition 9" refusal ls "$F/mbr-primary.img" --partition 9
check_out "cat missing partition" "no partition 4" refusal cat "$F/mbr-logical-only.img" 1 --partition 4

finish
