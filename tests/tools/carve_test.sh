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
# plant IMG FSTYPE FILE: writes FILE into the first run of unallocated units
# (clusters or sectors) that The Sleuth Kit's blkls lists for IMG and that is
# long enough, as a deleted file's bytes stay behind, and prints its offset.
plant() {
  local unit size need first
  unit=$(blkls -f "$2" -l "$1" | awk -F'|' 'NR == 2 {print $5}')
  case $unit in
    Cluster) size=$(fsstat -f "$2" "$1" | awk -F': ' '/^Cluster Size:/ && !n++ {print $2}') ;;
    Sector) size=$(fsstat -f "$2" "$1" | awk -F': ' '/^Sector Size:/ && !n++ {print $2}') ;;
    *) echo "blkls gave no unit for $1" >&2; return 1 ;;
  esac
  need=$(( ($(stat -c %s "$3") + size - 1) / size ))
  # awk reads to the end: leaving early would break blkls's pipe.
  first=$(blkls -f "$2" -l "$1" | awk -F'|' -v need="$need" '
    found == "" && $2 == "f" { if ($1 == prev + 1 && run > 0) run++; else { start = $1; run = 1 }
                               prev = $1; if (run == need) found = start }
    END { print found }')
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

jpeg_rows() { rows "$1" | awk '$2 == "jpeg"'; }
# only_truth FILE: prints each candidate that is not a ground-truth object
# with its exact length.
only_truth() {
  local ours
  ours=$(rows "$1" | sort)
  if [ -z "$ours" ]; then echo "no candidate in $1"; fi
  comm -13 <(truth 1 | sort) - <<< "$ours"
  echo "$KLD_COMPARED"
}

# 1. Sector-aligned search (the default step of 512): every aligned JPEG.
inspect_to "$tmp/aligned.jsonl" carve "$dir/carve.img"
check_out "aligned JPEGs" "$(truth '$2 == "jpeg" && $6 == "aligned"')" jpeg_rows "$tmp/aligned.jsonl"
# Every candidate at all is a ground-truth object with its exact length.
compare "no other objects" only_truth "$tmp/aligned.jsonl"
for off in $(truth '$2 == "jpeg" && $6 == "aligned"' | cut -d' ' -f1); do
  check_eq "status at $off" valid "$(candidate_member "$tmp/aligned.jsonl" "$off" status)"
  check_eq "id at $off" "carved:$off:jpeg" "$(candidate_member "$tmp/aligned.jsonl" "$off" id)"
done
check_same "complete search" report_member "$tmp/aligned.jsonl" eligible -- \
  report_member "$tmp/aligned.jsonl" bytes_searched
check_out "limit not reached" false report_member "$tmp/aligned.jsonl" hit_limit_reached

# 2. Every byte tested: the unaligned JPEG too, and the bytes reopened
# through the candidate source are the originals.
inspect_to "$tmp/all.jsonl" carve "$dir/carve.img" --step 1 --extract "$tmp/x"
check_out "all JPEGs" "$(truth '$2 == "jpeg"')" jpeg_rows "$tmp/all.jsonl"
compare "no other objects, step 1" only_truth "$tmp/all.jsonl"
# Every object carved, of whatever type its validator covers, has the bytes
# of its original.
while read -r off type len; do
  sha=$(awk -F'\t' -v o="$off" '$1 == o {print $4}' "$dir/carve.tsv")
  check_eq "bytes of the $type at $off" "$sha" "$(sha_of < "$(ls "$tmp/x/$off".*)")"
done < <(rows "$tmp/all.jsonl")
# The same objects whatever the number of workers and the chunk size.
inspect_to "$tmp/one.jsonl" carve "$dir/carve.img" --step 1 --workers 1 --chunk 65536
check_same "one worker, small chunks" rows "$tmp/all.jsonl" -- rows "$tmp/one.jsonl"

# 3. foremost finds the same JPEGs at the same offsets with the same bytes:
# its quick mode (sector-aligned) against our default step, its full mode
# against step 1.
check_out "foremost -q" "$(foremost_rows "$dir/carve.img" "$tmp/fq" -q)" jpeg_rows "$tmp/aligned.jsonl"
check_out "foremost" "$(foremost_rows "$dir/carve.img" "$tmp/ff")" jpeg_rows "$tmp/all.jsonl"
for f in "$tmp"/ff/jpg/*.jpg; do
  off=$(awk -v n="$(basename "$f")" '$2 == n {print $NF}' "$tmp/ff/audit.txt")
  check_eq "foremost bytes at $off" "$(sha_of < "$f")" "$(sha_of < "$tmp/x/$off.jpg")"
done

# 4. An unreadable range inside the large JPEG: the search and the validator
# read it as zeros, the report and the candidate say how much, and the run
# goes on to the objects after it.
read -r big big_len < <(awk -F'\t' '$5 == "photo-large.jpg" {print $1, $3}' "$dir/carve.tsv")
bad=$(( (big + 100000) / 4096 * 4096 ))
inspect_to "$tmp/bad.jsonl" carve "$dir/carve.img" --step 1 --unreadable "$bad:4096"
check_out "unreadable bytes" 4096 report_member "$tmp/bad.jsonl" unreadable_bytes
check_out "unreadable ranges" 1 report_member "$tmp/bad.jsonl" unreadable_ranges
check_out "objects after the bad range" "$(truth '$2 == "jpeg"')" jpeg_rows "$tmp/bad.jsonl"
check_eq "unreadable part of the large JPEG" 4096 "$(candidate_member "$tmp/bad.jsonl" "$big" unreadable_bytes)"
check_eq "large JPEG length" "$big_len" "$(candidate_member "$tmp/bad.jsonl" "$big" length)"
check_eq "other JPEGs are whole" 0 \
  "$(candidate_member "$tmp/bad.jsonl" "$(truth '$6 == "unaligned"' | cut -d' ' -f1)" unreadable_bytes)"

# 5. The hit limit stops the search, and the report says so.
inspect_to "$tmp/limit.jsonl" carve "$dir/carve.img" --step 1 --hit-limit 3 --chunk 65536
check_out "hit limit reported" true report_member "$tmp/limit.jsonl" hit_limit_reached
check_out "hits at the limit" 3 report_member "$tmp/limit.jsonl" hits
searched_less() {  # searched_less FILE: 1 when fewer bytes were searched than eligible
  local searched eligible
  searched=$(report_member "$1" bytes_searched)
  eligible=$(report_member "$1" eligible)
  echo $((searched < eligible))
}
check_out "search incomplete" 1 searched_less "$tmp/limit.jsonl"

# 6. The FAT volume: only its free space is carved, so exactly the deleted
# JPEGs come back, with their bytes; foremost, which reads the whole volume,
# also sees the live ones.
inspect_to "$tmp/fat.jsonl" carve "$dir/fat16.img" --extract "$tmp/f"
check_out "fat file system" FAT16 report_member "$tmp/fat.jsonl" filesystem
check_out "deleted JPEGs" "$(awk -F'\t' '$5 == "deleted" {print $1, "jpeg", $2}' "$dir/fat-truth.tsv")" \
  rows "$tmp/fat.jsonl"
while IFS=$'\t' read -r off len sha name state; do
  [ "$state" = deleted ] || continue
  check_eq "bytes of deleted $name" "$sha" "$(sha_of < "$tmp/f/$off.jpg")"
done < "$dir/fat-truth.tsv"
check_oracle "foremost on the volume" "$(awk -F'\t' '{print $1, "jpeg", $2}' "$dir/fat-truth.tsv")" \
  "$(foremost_rows "$dir/fat16.img" "$tmp/ffat" -q)"
inspect_to "$tmp/fatwhole.jsonl" carve "$dir/fat16.img" --whole
check_out "whole volume" "$(awk -F'\t' '{print $1, "jpeg", $2}' "$dir/fat-truth.tsv")" \
  rows "$tmp/fatwhole.jsonl"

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
inspect_to "$tmp/ntfs.jsonl" carve "$ntfs" --extract "$tmp/n"
check_out "ntfs file system" NTFS report_member "$tmp/ntfs.jsonl" filesystem
check_out "ntfs free space" "$at jpeg $(stat -c %s "$planted")" rows "$tmp/ntfs.jsonl"
check_eq "bytes of the planted JPEG" "$(sha_of < "$planted")" "$(sha_of < "$tmp/n/$at.jpg")"
inspect_to "$tmp/ntfswhole.jsonl" carve "$ntfs" --whole
whole_ntfs=$(foremost_rows "$ntfs" "$tmp/fntfs" -q)
check_oracle "foremost sees two JPEGs on NTFS" 2 "$(wc -l <<< "$whole_ntfs")"
check_out "whole NTFS volume" "$whole_ntfs" rows "$tmp/ntfswhole.jsonl"

# 8. An exFAT volume made by mkfs.exfat with a JPEG planted in its free
# space: opened as exFAT, the JPEG found with its bytes.
exfat="$tmp/exfat.img"
truncate -s 16M "$exfat"
mkfs.exfat -c 4096 -L CARVE "$exfat" >/dev/null
at=$(plant "$exfat" exfat "$planted")
inspect_to "$tmp/exfat.jsonl" carve "$exfat" --extract "$tmp/e"
check_out "exfat file system" exFAT report_member "$tmp/exfat.jsonl" filesystem
check_out "exfat free space" "$at jpeg $(stat -c %s "$planted")" rows "$tmp/exfat.jsonl"
check_eq "bytes of the planted JPEG on exFAT" "$(sha_of < "$planted")" \
  "$(sha_of < "$tmp/e/$at.jpg")"
finish
