#!/usr/bin/env bash
# fixtures: carve
# kld-inspect carve on the carve image and on a FAT volume with deleted JPEGs,
# against the fixture's ground truth and foremost on the same images: every
# ground-truth JPEG with its exact offset and length, carved bytes equal to
# the originals, only free space carved on FAT and NTFS volumes (and on
# exFAT), an unreadable range that is zero-filled and reported while the run
# goes on, and the hit limit reported.
. "$(dirname "$0")/testlib.sh"
dir="$KLD_FIXTURES/carve"
for t in foremost python3 sha256sum mkntfs ntfscp mkfs.exfat blkls fsstat truncate; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# rows FILE: "offset type length" of each candidate line, sorted.
rows() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    if "offset" in j:
        print(j["offset"], j["type"], j["length"])' "$1" | sort -n
}
# report FILE KEY: a member of the report line.
report() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    if "report" in j:
        v = j["report"][sys.argv[2]]
        print(str(v).lower() if isinstance(v, bool) else v)' "$1" "$2"
}
# field FILE OFFSET KEY: a member of the candidate at OFFSET.
field() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    if j.get("offset") == int(sys.argv[2]):
        print(j[sys.argv[3]])' "$1" "$2" "$3"
}
# plant IMG FSTYPE FILE: writes FILE into the first run of unallocated units
# (clusters or sectors) that The Sleuth Kit's blkls lists for IMG and that is
# long enough, as a deleted file's bytes stay behind, and prints its offset.
plant() {
  local unit size need first
  unit=$(blkls -f "$2" -l "$1" | awk -F'|' 'NR == 2 {print $5}')
  case $unit in
    Cluster) size=$(fsstat -f "$2" "$1" | awk -F': ' '/^Cluster Size:/ {print $2; exit}') ;;
    Sector) size=$(fsstat -f "$2" "$1" | awk -F': ' '/^Sector Size:/ {print $2; exit}') ;;
    *) echo "blkls gave no unit for $1" >&2; return 1 ;;
  esac
  need=$(( ($(stat -c %s "$3") + size - 1) / size ))
  first=$(blkls -f "$2" -l "$1" | awk -F'|' -v need="$need" '
    $2 == "f" { if ($1 == prev + 1 && run > 0) run++; else { start = $1; run = 1 }
                prev = $1; if (run == need) { print start; exit } }')
  [ -n "$first" ] || { echo "no free run of $need units on $1" >&2; return 1; }
  dd if="$3" of="$1" bs="$size" seek="$first" conv=notrunc status=none
  echo $(( first * size ))
}
# truth FILTER: "offset type length" of the ground-truth rows matching an awk condition.
truth() { awk -F'\t' "$1"' {print $1, $2, $3}' "$dir/carve.tsv" | sort -n; }
# foremost_rows IMG DIR [-q]: "offset jpeg length" of foremost's JPEGs, with
# the length of the file it wrote.
foremost_rows() {
  rm -rf "$2"
  foremost ${3:-} -t jpg -i "$1" -o "$2" >/dev/null 2>&1
  awk '/^[0-9]+:/ {print $2, $NF}' "$2/audit.txt" | while read -r name off; do
    echo "$off jpeg $(stat -c %s "$2/jpg/$name")"
  done | sort -n
}

# 1. Sector-aligned search (the default step of 512): every aligned JPEG.
"$KLD_INSPECT" carve "$dir/carve.img" > "$tmp/aligned.jsonl"
check_eq "aligned JPEGs" "$(truth '$2 == "jpeg" && $6 == "aligned"')" \
  "$(rows "$tmp/aligned.jsonl" | awk '$2 == "jpeg"')"
# Every candidate at all is a ground-truth object with its exact length.
check_eq "no other objects" "" "$(comm -13 <(truth 1 | sort) <(rows "$tmp/aligned.jsonl" | sort))"
for off in $(truth '$2 == "jpeg" && $6 == "aligned"' | cut -d' ' -f1); do
  check_eq "status at $off" valid "$(field "$tmp/aligned.jsonl" "$off" status)"
  check_eq "id at $off" "carved:$off:jpeg" "$(field "$tmp/aligned.jsonl" "$off" id)"
done
check_eq "complete search" "$(report "$tmp/aligned.jsonl" eligible)" \
  "$(report "$tmp/aligned.jsonl" bytes_searched)"
check_eq "limit not reached" false "$(report "$tmp/aligned.jsonl" hit_limit_reached)"

# 2. Every byte tested: the unaligned JPEG too, and the bytes reopened
# through the candidate source are the originals.
"$KLD_INSPECT" carve "$dir/carve.img" --step 1 --extract "$tmp/x" > "$tmp/all.jsonl"
check_eq "all JPEGs" "$(truth '$2 == "jpeg"')" "$(rows "$tmp/all.jsonl" | awk '$2 == "jpeg"')"
check_eq "no other objects, step 1" "" "$(comm -13 <(truth 1 | sort) <(rows "$tmp/all.jsonl" | sort))"
# Every object carved, of whatever type its validator covers, has the bytes
# of its original.
while read -r off type len; do
  sha=$(awk -F'\t' -v o="$off" '$1 == o {print $4}' "$dir/carve.tsv")
  check_eq "bytes of the $type at $off" "$sha" "$(sha_of < "$(ls "$tmp/x/$off".*)")"
done < <(rows "$tmp/all.jsonl")
# The same objects whatever the number of workers and the chunk size.
"$KLD_INSPECT" carve "$dir/carve.img" --step 1 --workers 1 --chunk 65536 > "$tmp/one.jsonl"
check_eq "one worker, small chunks" "$(rows "$tmp/all.jsonl")" "$(rows "$tmp/one.jsonl")"

# 3. foremost finds the same JPEGs at the same offsets with the same bytes:
# its quick mode (sector-aligned) against our default step, its full mode
# against step 1.
check_eq "foremost -q" "$(foremost_rows "$dir/carve.img" "$tmp/fq" -q)" \
  "$(rows "$tmp/aligned.jsonl" | awk '$2 == "jpeg"')"
check_eq "foremost" "$(foremost_rows "$dir/carve.img" "$tmp/ff")" \
  "$(rows "$tmp/all.jsonl" | awk '$2 == "jpeg"')"
for f in "$tmp"/ff/jpg/*.jpg; do
  off=$(awk -v n="$(basename "$f")" '$2 == n {print $NF}' "$tmp/ff/audit.txt")
  check_eq "foremost bytes at $off" "$(sha_of < "$f")" "$(sha_of < "$tmp/x/$off.jpg")"
done

# 4. An unreadable range inside the large JPEG: the search and the validator
# read it as zeros, the report and the candidate say how much, and the run
# goes on to the objects after it.
read -r big big_len < <(awk -F'\t' '$5 == "photo-large.jpg" {print $1, $3}' "$dir/carve.tsv")
bad=$(( (big + 100000) / 4096 * 4096 ))
"$KLD_INSPECT" carve "$dir/carve.img" --step 1 --unreadable "$bad:4096" > "$tmp/bad.jsonl"
check_eq "unreadable bytes" 4096 "$(report "$tmp/bad.jsonl" unreadable_bytes)"
check_eq "unreadable ranges" 1 "$(report "$tmp/bad.jsonl" unreadable_ranges)"
check_eq "objects after the bad range" "$(truth '$2 == "jpeg"')" \
  "$(rows "$tmp/bad.jsonl" | awk '$2 == "jpeg"')"
check_eq "unreadable part of the large JPEG" 4096 "$(field "$tmp/bad.jsonl" "$big" unreadable_bytes)"
check_eq "large JPEG length" "$big_len" "$(field "$tmp/bad.jsonl" "$big" length)"
check_eq "other JPEGs are whole" 0 \
  "$(field "$tmp/bad.jsonl" "$(truth '$6 == "unaligned"' | cut -d' ' -f1)" unreadable_bytes)"

# 5. The hit limit stops the search, and the report says so.
"$KLD_INSPECT" carve "$dir/carve.img" --step 1 --hit-limit 3 --chunk 65536 > "$tmp/limit.jsonl"
check_eq "hit limit reported" true "$(report "$tmp/limit.jsonl" hit_limit_reached)"
check_eq "hits at the limit" 3 "$(report "$tmp/limit.jsonl" hits)"
searched=$(report "$tmp/limit.jsonl" bytes_searched)
eligible=$(report "$tmp/limit.jsonl" eligible)
check_eq "search incomplete" 1 "$(( searched < eligible ))"

# 6. The FAT volume: only its free space is carved, so exactly the deleted
# JPEGs come back, with their bytes; foremost, which reads the whole volume,
# also sees the live ones.
"$KLD_INSPECT" carve "$dir/fat16.img" --extract "$tmp/f" > "$tmp/fat.jsonl"
check_eq "fat file system" FAT16 "$(report "$tmp/fat.jsonl" filesystem)"
check_eq "deleted JPEGs" "$(awk -F'\t' '$5 == "deleted" {print $1, "jpeg", $2}' "$dir/fat-truth.tsv")" \
  "$(rows "$tmp/fat.jsonl")"
while IFS=$'\t' read -r off len sha name state; do
  [ "$state" = deleted ] || continue
  check_eq "bytes of deleted $name" "$sha" "$(sha_of < "$tmp/f/$off.jpg")"
done < "$dir/fat-truth.tsv"
check_eq "foremost on the volume" "$(awk -F'\t' '{print $1, "jpeg", $2}' "$dir/fat-truth.tsv")" \
  "$(foremost_rows "$dir/fat16.img" "$tmp/ffat" -q)"
"$KLD_INSPECT" carve "$dir/fat16.img" --whole > "$tmp/fatwhole.jsonl"
check_eq "whole volume" "$(awk -F'\t' '{print $1, "jpeg", $2}' "$dir/fat-truth.tsv")" \
  "$(rows "$tmp/fatwhole.jsonl")"

# 7. An NTFS volume made by mkntfs, a JPEG written to it by ntfscp and
# another planted in its free clusters: the free space is carved, so only the
# planted one comes back, with its bytes; the whole volume has both, as
# foremost finds them.
ntfs="$tmp/ntfs.img"
truncate -s 16M "$ntfs"
mkntfs -F -q -f -s 512 -c 4096 -L Carve "$ntfs" >/dev/null 2>&1
ntfscp -f -q "$ntfs" "$dir/samples/plasma.jpg" /LIVE.JPG >/dev/null
planted="$dir/samples/photo-q85.jpg"
at=$(plant "$ntfs" ntfs "$planted")
"$KLD_INSPECT" carve "$ntfs" --extract "$tmp/n" > "$tmp/ntfs.jsonl"
check_eq "ntfs file system" NTFS "$(report "$tmp/ntfs.jsonl" filesystem)"
check_eq "ntfs free space" "$at jpeg $(stat -c %s "$planted")" "$(rows "$tmp/ntfs.jsonl")"
check_eq "bytes of the planted JPEG" "$(sha_of < "$planted")" "$(sha_of < "$tmp/n/$at.jpg")"
"$KLD_INSPECT" carve "$ntfs" --whole > "$tmp/ntfswhole.jsonl"
whole_ntfs=$(foremost_rows "$ntfs" "$tmp/fntfs" -q)
check_eq "foremost sees two JPEGs on NTFS" 2 "$(wc -l <<< "$whole_ntfs")"
check_eq "whole NTFS volume" "$whole_ntfs" "$(rows "$tmp/ntfswhole.jsonl")"

# 8. An exFAT volume made by mkfs.exfat with a JPEG planted in its free
# space: opened as exFAT, the JPEG found with its bytes.
exfat="$tmp/exfat.img"
truncate -s 16M "$exfat"
mkfs.exfat -c 4096 -L CARVE "$exfat" >/dev/null
at=$(plant "$exfat" exfat "$planted")
"$KLD_INSPECT" carve "$exfat" --extract "$tmp/e" > "$tmp/exfat.jsonl"
check_eq "exfat file system" exFAT "$(report "$tmp/exfat.jsonl" filesystem)"
check_eq "exfat free space" "$at jpeg $(stat -c %s "$planted")" "$(rows "$tmp/exfat.jsonl")"
check_eq "bytes of the planted JPEG on exFAT" "$(sha_of < "$planted")" \
  "$(sha_of < "$tmp/e/$at.jpg")"
finish
