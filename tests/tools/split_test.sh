#!/usr/bin/env bash
# fixtures: split
# A set made by split(1) reads back as the original through its registration
# as a Split RAW source; the set rules refuse gaps, wrong sizes, look-alike
# names and device nodes posing as segments.
. "$(dirname "$0")/testlib.sh"
fx=$KLD_FIXTURES/split
orig=$fx/disk.raw
first=$fx/set/disk.raw.001
size=$(stat -c %s "$orig")

check_out "whole set" "$(sha_of < "$orig")" inspect_sha read "$first"
check_same "fingerprint" inspect fingerprint "$orig" -- inspect fingerprint "$first"
for range in "1048000 2000" "1048576 1048576" "2097151 1048578" "$((size - 1)) 1"; do
  set -- $range
  check_out "range $1+$2" "$(tail -c +$(($1 + 1)) "$orig" | head -c "$2" | sha_of)" \
    inspect_sha read "$first" "$1" "$2"
done
check_out "past the end" "read out of bounds: offset=$size, length=1, source length=$size" refusal read "$first" "$size" 1

# A fresh copy of the set per case, changed by the case.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fresh() { rm -rf "$work/s"; mkdir "$work/s"; cp "$fx"/set/* "$work/s/"; }
set_refusal() { refusal read "$work/s/disk.raw.001" 0 512; }

fresh; rm "$work/s/disk.raw.002"
check_out "gap" "Missing split RAW segment: disk.raw.002" set_refusal
fresh; truncate -s 524288 "$work/s/disk.raw.002"
check_out "short middle segment" "Unexpected split RAW segment length: disk.raw.002" set_refusal
fresh; truncate -s 2097152 "$work/s/disk.raw.004"
check_out "last segment larger than the first" "Unexpected split RAW segment length: disk.raw.004" set_refusal
fresh; truncate -s 1000 "$work/s/disk.raw.004"
check_out "unaligned last segment" "Empty or unaligned split RAW segment: disk.raw.004" set_refusal
fresh; : > "$work/s/disk.raw.004"
check_out "empty last segment" "Empty or unaligned split RAW segment: disk.raw.004" set_refusal
fresh; cp "$work/s/disk.raw.001" "$work/s/disk.raw.000"
check_out "segment 000" "Unexpected split RAW segment: disk.raw.000" set_refusal
fresh; truncate -s 524288 "$work/s/disk.raw.004"; cp "$work/s/disk.raw.004" "$work/s/disk.raw.005"
check_out "two short tails" "Unexpected split RAW segment length: disk.raw.004" set_refusal

# Only the last segment may be short, and it reads to the set's end.
fresh; rm "$work/s/disk.raw.004"
check_out "three full segments" "$(head -c 3145728 "$orig" | sha_of)" inspect_sha read "$work/s/disk.raw.001"
# Unrelated names beside the set are no segments; a look-alike number is
# refused rather than guessed at.
fresh; touch "$work/s/disk.raw.txt" "$work/s/disk.raw.e01" "$work/s/other.002"
check_out "neighbours ignored" "$(sha_of < "$orig")" inspect_sha read "$work/s/disk.raw.001"
fresh; touch "$work/s/disk.raw.0001"
check_out "look-alike number" "Ambiguous split RAW segment: disk.raw.0001" set_refusal

# A segment that is a device, by symlink or by node, is refused before it is
# opened.
plain="Split RAW requires regular files and non-reparse directory components"
fresh; rm "$work/s/disk.raw.003"; ln -s /dev/zero "$work/s/disk.raw.003"
check_out "device symlink as segment" "$plain" set_refusal
fresh; rm "$work/s/disk.raw.001"; mknod "$work/s/disk.raw.001" b 240 0
check_out "block node as first segment" "$plain" set_refusal
finish
