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

for name in sparse odd empty; do
  f="$d/$name.vmdk"
  qemu-img convert -f vmdk -O raw "$f" "$tmp/$name.raw"
  check_eq "$name whole guest" "$(sha_of < "$tmp/$name.raw")" "$("$KLD_INSPECT" read "$f" | sha_of)"
  for range in "65000 1000" "1 1048575" "3145000 4312"; do
    set -- $range
    check_eq "$name range $range" "$(tail -c +$(($1 + 1)) "$tmp/$name.raw" | head -c "$2" | sha_of)" \
      "$("$KLD_INSPECT" read "$f" "$1" "$2" | sha_of)"
  done
  info=$("$KLD_INSPECT" vmdk-info "$f")
  qinfo=$(qemu-img info --output=json -f vmdk "$f")
  check_eq "$name size" "$(field "$qinfo" virtual-size)" "$(field "$info" size)"
  check_eq "$name grain" "$(field "$qinfo" cluster-size)" "$(field "$info" grain_size)"
  check_eq "$name cid" "$(printf '%08x' "$(field "$qinfo" format-specific.data.cid)")" "$(field "$info" identifier)"
  check_eq "$name digest" "$(digest_of "$f")" "$(field "$info" mapping_digest)"
  check_eq "$name digest again" "$(field "$info" mapping_digest)" \
    "$(field "$("$KLD_INSPECT" vmdk-info "$f")" mapping_digest)"
done
check_eq "empty disk has no grain" 0 "$(field "$("$KLD_INSPECT" vmdk-info "$d/empty.vmdk")" allocated_grains)"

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
orig=$(field "$("$KLD_INSPECT" vmdk-info "$d/sparse.vmdk")" mapping_digest)
check_eq "grain table edit changes digest" changed \
  "$([ "$(field "$("$KLD_INSPECT" vmdk-info "$tmp/gt/sparse.vmdk")" mapping_digest)" != "$orig" ] && echo changed)"
check_eq "data edit keeps digest" "$orig" "$(field "$("$KLD_INSPECT" vmdk-info "$tmp/data/sparse.vmdk")" mapping_digest)"

# Kinds the reader refuses, and a renamed file (its extent line names it).
cp "$d/sparse.vmdk" "$tmp/renamed.vmdk"
refuse() { "$KLD_INSPECT" read "$1" 2>&1 >/dev/null || true; }
check_eq "renamed" "unsupported: VMDK embedded extent must name the supplied backing file exactly; external or renamed backing refused" \
  "$(refuse "$tmp/renamed.vmdk")"
check_eq "zeroed grains" "unsupported: VMDK unsupported sparse header version" "$(refuse "$d/refused/zeroed-grain.vmdk")"
check_eq "stream optimized" "unsupported: VMDK unsupported sparse header version" "$(refuse "$d/refused/stream.vmdk")"
check_eq "flat" "unsupported: VMDK standalone embedded sparse header required" "$(refuse "$d/refused/flat.vmdk")"
finish
