#!/usr/bin/env bash
# fixtures: vmdk
# kld-inspect reads every sparse VMDK fixture as qemu-img does: the whole
# guest disk and ranges across grains have qemu's bytes; size, grain size
# and content id agree with qemu-img info; the mapping digest is what an
# independent computation over the file's metadata gives; the kinds the
# reader does not serve are refused with their texts.
. "$(dirname "$0")/testlib.sh"
d="$KLD_FIXTURES/vmdk"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The mapping digest recomputed from the file: tag, zero byte, file length,
# header, then (offset, length, bytes) of the descriptor, both directories
# and each grain table followed by its redundant copy.
digest_of() {
  python3 - "$1" <<'PY'
import hashlib, struct, sys
data = open(sys.argv[1], "rb").read()
hdr = data[:512]
flags, cap, grain, doff, dsize, _, rgd, gd = struct.unpack_from("<IQQQQIQQ", hdr, 8)
h = hashlib.sha256(b"KLD-VMDK-sparse-map-v1\0" + struct.pack("<Q", len(data)) + hdr)
def add(off, n):
    h.update(struct.pack("<QQ", off, n) + data[off:off + n])
grains = -(-cap // grain); tables = -(-grains // 512); dbytes = -(-tables // 128) * 512
add(doff * 512, dsize * 512)
add(gd * 512, dbytes)
if flags & 2: add(rgd * 512, dbytes)
for i in range(tables):
    t = struct.unpack_from("<I", data, gd * 512 + 4 * i)[0]
    if t: add(t * 512, 2048)
    if flags & 2:
        r = struct.unpack_from("<I", data, rgd * 512 + 4 * i)[0]
        if r: add(r * 512, 2048)
print(h.hexdigest())
PY
}
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]); [v := v[k] for k in sys.argv[2].split(".")]; print(v)' "$1" "$2"; }
# info_field FILE KEY: a member of the driver's vmdk-info.
info_field() {
  local info
  info=$(inspect vmdk-info "$1")
  field "$info" "$2"
}

for name in sparse odd empty short-cid; do
  f="$d/$name.vmdk"
  qemu-img convert -f vmdk -O raw "$f" "$tmp/$name.raw"
  check_out "$name whole guest" "$(sha_of < "$tmp/$name.raw")" inspect_sha read "$f"
  for range in "65000 1000" "1 1048575" "3145000 4312"; do
    set -- $range
    check_out "$name range $range" "$(tail -c +$(($1 + 1)) "$tmp/$name.raw" | head -c "$2" | sha_of)" \
      inspect_sha read "$f" "$1" "$2"
  done
  qinfo=$(qemu-img info --output=json -f vmdk "$f")
  check_out "$name size" "$(field "$qinfo" virtual-size)" info_field "$f" size
  check_out "$name grain" "$(field "$qinfo" cluster-size)" info_field "$f" grain_size
  check_out "$name cid" "$(printf '%08x' "$(field "$qinfo" format-specific.data.cid)")" info_field "$f" identifier
  check_out "$name digest" "$(digest_of "$f")" info_field "$f" mapping_digest
  # The digest is of the container's bytes, not of the folder it lies in
  # (the descriptor names its extent, so the copy keeps the name).
  mkdir -p "$tmp/copy"
  cp "$f" "$tmp/copy/$name.vmdk"
  check_out "$name digest of a copy" "$(digest_of "$f")" info_field "$tmp/copy/$name.vmdk" mapping_digest
done
check_out "empty disk has no grain" 0 info_field "$d/empty.vmdk" allocated_grains

# One grain-table entry cleared in both copies changes the digest; guest
# data does not.
mkdir "$tmp/gt" "$tmp/data"
cp "$d/sparse.vmdk" "$tmp/gt/sparse.vmdk"
cp "$d/sparse.vmdk" "$tmp/data/sparse.vmdk"
python3 - "$tmp/gt/sparse.vmdk" "$tmp/data/sparse.vmdk" <<'PY'
import struct, sys
def tables(f):
    hdr = f.read(512)
    rgd, gd = struct.unpack_from("<QQ", hdr, 48)
    out = []
    for d in (gd, rgd):
        f.seek(d * 512); out.append(struct.unpack("<I", f.read(4))[0] * 512)
    return out
with open(sys.argv[1], "r+b") as f:
    for t in tables(f):
        f.seek(t); grain = struct.unpack("<I", f.read(4))[0]
        f.seek(t); f.write(b"\0\0\0\0")
with open(sys.argv[2], "r+b") as f:
    f.seek(grain * 512 + 7); b = f.read(1); f.seek(-1, 1); f.write(bytes([b[0] ^ 1]))
PY
check_differ "grain table edit changes digest" info_field "$d/sparse.vmdk" mapping_digest -- \
  info_field "$tmp/gt/sparse.vmdk" mapping_digest
check_same "data edit keeps digest" info_field "$d/sparse.vmdk" mapping_digest -- \
  info_field "$tmp/data/sparse.vmdk" mapping_digest

# Kinds the reader refuses, and a renamed file (its extent line names it).
cp "$d/sparse.vmdk" "$tmp/renamed.vmdk"
refuse() { refusal read "$1"; }
check_out "renamed" "unsupported: VMDK embedded extent must name the supplied backing file exactly; external or renamed backing refused" \
  refuse "$tmp/renamed.vmdk"
check_out "zeroed grains" "unsupported: VMDK unsupported sparse header version" refuse "$d/refused/zeroed-grain.vmdk"
check_out "stream optimized" "unsupported: VMDK unsupported sparse header version" refuse "$d/refused/stream.vmdk"
check_out "flat" "unsupported: VMDK standalone embedded sparse header required" refuse "$d/refused/flat.vmdk"
finish
