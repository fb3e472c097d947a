#!/usr/bin/env bash
# fixtures: split
# A set made by split(1) reads back as the original; the set rules refuse
# gaps, wrong sizes and device nodes posing as segments.
. "$(dirname "$0")/testlib.sh"
fx=$KLD_FIXTURES/split
orig=$fx/disk.raw
first=$fx/set/disk.raw.001
size=$(stat -c %s "$orig")

check_eq "whole set" "$(sha_of < "$orig")" "$("$KLD_INSPECT" read "$first" | sha_of)"
check_eq "fingerprint" "$("$KLD_INSPECT" fingerprint "$orig")" "$("$KLD_INSPECT" fingerprint "$first")"
for range in "1048000 2000" "1048576 1048576" "2097151 1048578" "$((size - 1)) 1"; do
  set -- $range
  check_eq "range $1+$2" "$(tail -c +$(($1 + 1)) "$orig" | head -c "$2" | sha_of)" \
    "$("$KLD_INSPECT" read "$first" "$1" "$2" | sha_of)"
done
err=$("$KLD_INSPECT" read "$first" "$size" 1 2>&1 >/dev/null || true)
check_eq "past the end" "read out of bounds: offset=$size, length=1, source length=$size" "$err"

# A fresh copy of the set per case, changed by the case.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fresh() { rm -rf "$work/s"; mkdir "$work/s"; cp "$fx"/set/* "$work/s/"; }
refusal() { "$KLD_INSPECT" read "$work/s/disk.raw.001" 0 512 2>&1 >/dev/null || true; }

fresh; rm "$work/s/disk.raw.002"
check_eq "gap" "Missing split RAW segment: disk.raw.002" "$(refusal)"
fresh; truncate -s 524288 "$work/s/disk.raw.002"
check_eq "short middle segment" "Unexpected split RAW segment length: disk.raw.002" "$(refusal)"
fresh; truncate -s 2097152 "$work/s/disk.raw.004"
check_eq "last segment larger than the first" "Unexpected split RAW segment length: disk.raw.004" "$(refusal)"
fresh; truncate -s 1000 "$work/s/disk.raw.004"
check_eq "unaligned last segment" "Empty or unaligned split RAW segment: disk.raw.004" "$(refusal)"
fresh; : > "$work/s/disk.raw.004"
check_eq "empty last segment" "Empty or unaligned split RAW segment: disk.raw.004" "$(refusal)"
fresh; cp "$work/s/disk.raw.001" "$work/s/disk.raw.000"
check_eq "segment 000" "Unexpected split RAW segment: disk.raw.000" "$(refusal)"
fresh; truncate -s 524288 "$work/s/disk.raw.004"; cp "$work/s/disk.raw.004" "$work/s/disk.raw.005"
check_eq "two short tails" "Unexpected split RAW segment length: disk.raw.004" "$(refusal)"

# Only the last segment may be short, and it reads to the set's end.
fresh; rm "$work/s/disk.raw.004"
check_eq "three full segments" "$(head -c 3145728 "$orig" | sha_of)" \
  "$("$KLD_INSPECT" read "$work/s/disk.raw.001" | sha_of)"
# Unrelated names beside the set are no segments.
fresh; touch "$work/s/disk.raw.txt" "$work/s/disk.raw.0001" "$work/s/other.002"
check_eq "neighbours ignored" "$(sha_of < "$orig")" "$("$KLD_INSPECT" read "$work/s/disk.raw.001" | sha_of)"

# A segment that is a device, by symlink or by node, is refused before it is
# opened.
fresh; rm "$work/s/disk.raw.003"; ln -s /dev/zero "$work/s/disk.raw.003"
check_eq "device symlink as segment" "unsupported: $work/s/disk.raw.003 is a device, not an image file" "$(refusal)"
fresh; rm "$work/s/disk.raw.001"; mknod "$work/s/disk.raw.001" b 240 0
check_eq "block node as first segment" "unsupported: $work/s/disk.raw.001 is a device, not an image file" "$(refusal)"
finish
