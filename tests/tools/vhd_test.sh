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
digest_of() {
  python3 - "$1" <<'PY'
import hashlib, struct, sys
data = open(sys.argv[1], "rb").read()
h = hashlib.sha256(b"KLD-VHD-map-v1\0" + struct.pack("<Q", len(data)))
footer = data[-512:]
h.update(footer)
if struct.unpack_from(">I", footer, 60)[0] == 3:
    off = struct.unpack_from(">Q", footer, 16)[0]
    header = data[off:off + 1024]
    h.update(struct.pack("<Q", off) + header)
    table, entries = struct.unpack_from(">Q", header, 16)[0], struct.unpack_from(">I", header, 28)[0]
    h.update(data[table:table + (entries * 4 + 511) // 512 * 512])
print(h.hexdigest())
PY
}
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]).get(sys.argv[2]); print("null" if v is None else v)' "$1" "$2"; }

for name in fixed dynamic odd-fixed odd-dynamic empty-dynamic; do
  f="$d/$name.vhd"
  # qemu probes a fixed VHD as raw, so the format is named.
  qemu-img convert -f vpc -O raw "$f" "$tmp/$name.raw"
  check_eq "$name whole guest" "$(sha_of < "$tmp/$name.raw")" "$("$KLD_INSPECT" read "$f" | sha_of)"
  for range in "2096000 5000" "1 2097151" "3145000 4312"; do
    set -- $range
    check_eq "$name range $range" "$(tail -c +$(($1 + 1)) "$tmp/$name.raw" | head -c "$2" | sha_of)" \
      "$("$KLD_INSPECT" read "$f" "$1" "$2" | sha_of)"
  done
  info=$("$KLD_INSPECT" vhd-info "$f")
  qinfo=$(qemu-img info --output=json -f vpc "$f")
  check_eq "$name size" "$(field "$qinfo" virtual-size)" "$(field "$info" size)"
  case $name in
    *fixed) check_eq "$name variant" fixed "$(field "$info" variant)"
            check_eq "$name block size" null "$(field "$info" block_size)" ;;
    *) check_eq "$name variant" dynamic "$(field "$info" variant)"
       check_eq "$name block size" "$(field "$qinfo" cluster-size)" "$(field "$info" block_size)" ;;
  esac
  check_eq "$name creator" "created by qem2" "$(field "$info" details)"
  check_eq "$name digest" "$(digest_of "$f")" "$(field "$info" mapping_digest)"
  check_eq "$name digest again" "$(field "$info" mapping_digest)" \
    "$(field "$("$KLD_INSPECT" vhd-info "$f")" mapping_digest)"
done
check_eq "empty disk has no block" 0 "$(field "$("$KLD_INSPECT" vhd-info "$d/empty-dynamic.vhd")" allocated_blocks)"
check_eq "qemu left a zero block unallocated" 2 "$(field "$("$KLD_INSPECT" vhd-info "$d/dynamic.vhd")" allocated_blocks)"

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
orig=$(field "$("$KLD_INSPECT" vhd-info "$d/dynamic.vhd")" mapping_digest)
check_eq "BAT edit changes digest" changed \
  "$([ "$(field "$("$KLD_INSPECT" vhd-info "$tmp/bat.vhd")" mapping_digest)" != "$orig" ] && echo changed)"
check_eq "data edit keeps digest" "$orig" "$(field "$("$KLD_INSPECT" vhd-info "$tmp/data.vhd")" mapping_digest)"

# A damaged final footer is refused, never recovered from the leading copy.
cp "$d/dynamic.vhd" "$tmp/footer.vhd"
printf 'X' | dd of="$tmp/footer.vhd" bs=1 seek=$(($(stat -c %s "$tmp/footer.vhd") - 500)) conv=notrunc status=none
check_eq "damaged footer" "malformed VHD image: footer checksum mismatch" \
  "$("$KLD_INSPECT" read "$tmp/footer.vhd" 2>&1 >/dev/null || true)"
finish
