#!/usr/bin/env bash
# fixtures: vhd
# kld-inspect reads every VHD fixture as qemu-img does: the whole guest disk
# and ranges across block edges have qemu's bytes; sizes and block sizes
# agree with qemu-img info; the mapping digest is what an independent
# computation over the file's footer, header and BAT gives.
. "$(dirname "$0")/testlib.sh"
d="$KLD_FIXTURES/vhd"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The mapping digest recomputed from the file: tag, zero byte, file length,
# footer, then for a dynamic disk the header offset, header and BAT sectors.
digest_of() { python3 "$(dirname "$0")/vhd_mapping_oracle.py" reader "$1"; }
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]).get(sys.argv[2]); print("null" if v is None else v)' "$1" "$2"; }
# info_field FILE KEY: a member of the driver's vhd-info.
info_field() {
  local info
  info=$(inspect vhd-info "$1")
  field "$info" "$2"
}

for name in fixed dynamic odd-fixed odd-dynamic empty-dynamic; do
  f="$d/$name.vhd"
  # qemu probes a fixed VHD as raw, so the format is named.
  qemu-img convert -f vpc -O raw "$f" "$tmp/$name.raw"
  check_out "$name whole guest" "$(sha_of < "$tmp/$name.raw")" inspect_sha read "$f"
  for range in "2096000 5000" "1 2097151" "3145000 4312"; do
    set -- $range
    check_out "$name range $range" "$(tail -c +$(($1 + 1)) "$tmp/$name.raw" | head -c "$2" | sha_of)" \
      inspect_sha read "$f" "$1" "$2"
  done
  qinfo=$(qemu-img info --output=json -f vpc "$f")
  check_out "$name size" "$(field "$qinfo" virtual-size)" info_field "$f" size
  case $name in
    *fixed) check_out "$name variant" fixed info_field "$f" variant
            check_out "$name block size" null info_field "$f" block_size ;;
    *) check_out "$name variant" dynamic info_field "$f" variant
       check_out "$name block size" "$(field "$qinfo" cluster-size)" info_field "$f" block_size ;;
  esac
  check_out "$name creator" "created by qem2" info_field "$f" details
  check_out "$name digest" "$(digest_of "$f")" info_field "$f" mapping_digest
  # The digest is of the container's bytes, not of where it lies.
  cp "$f" "$tmp/copy-$name.vhd"
  check_out "$name digest of a copy" "$(digest_of "$f")" info_field "$tmp/copy-$name.vhd" mapping_digest
done
check_out "empty disk has no block" 0 info_field "$d/empty-dynamic.vhd" allocated_blocks
check_out "qemu left a zero block unallocated" 2 info_field "$d/dynamic.vhd" allocated_blocks

# A changed BAT entry changes the digest; changed guest data does not.
cp "$d/dynamic.vhd" "$tmp/bat.vhd"
cp "$d/dynamic.vhd" "$tmp/data.vhd"
python3 - "$tmp/bat.vhd" "$tmp/data.vhd" <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(512 + 16); table = struct.unpack(">Q", f.read(8))[0]
    f.seek(table); first = f.read(4)
    f.seek(table); f.write(b"\xff\xff\xff\xff")
with open(sys.argv[2], "r+b") as f:
    f.seek(struct.unpack(">I", first)[0] * 512 + 512 + 100); b = f.read(1)
    f.seek(-1, 1); f.write(bytes([b[0] ^ 1]))
PY
check_differ "BAT edit changes digest" info_field "$d/dynamic.vhd" mapping_digest -- \
  info_field "$tmp/bat.vhd" mapping_digest
check_same "data edit keeps digest" info_field "$d/dynamic.vhd" mapping_digest -- \
  info_field "$tmp/data.vhd" mapping_digest

# A damaged final footer is refused, never recovered from the leading copy.
cp "$d/dynamic.vhd" "$tmp/footer.vhd"
printf 'X' | dd of="$tmp/footer.vhd" bs=1 seek=$(($(stat -c %s "$tmp/footer.vhd") - 500)) conv=notrunc status=none
check_out "damaged footer" "malformed VHD image: footer checksum mismatch" refusal read "$tmp/footer.vhd"
finish
