#!/usr/bin/env bash
# fixtures: vhdx
# kld-inspect reads qemu's VHDX images as qemu-img converts them to raw; the
# mapping digest and disk identifier it reports equal an independent
# recomputation from the file; damaged copies are refused with their texts.
. "$(dirname "$0")/testlib.sh"
command -v qemu-img >/dev/null || { echo "qemu-img missing (run scripts/setup)" >&2; exit 1; }
dir="$KLD_FIXTURES/vhdx"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kld-vhdx-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The mapping digest and page-83 identifier, recomputed from the file's bytes
# in the stored order: tag, backing length, file type signature, both headers,
# both region tables, the metadata table, each item (offset, bytes), the BAT.
oracle() {
  python3 - "$1" <<'PY'
import hashlib, struct, sys
f = open(sys.argv[1], 'rb')
def at(off, n):
    f.seek(off); b = f.read(n); assert len(b) == n; return b
f.seek(0, 2); L = f.tell()
BAT = bytes.fromhex('6677c22d23f600429d64115e9bfd4a08')
META = bytes.fromhex('06a27c8b90479a4bb8fe575f050f886e')
ITEMS = [bytes.fromhex(x) for x in (
    '3767a1ca36fa434db3b633f0aa44e76b', '2442a52f1bcd7648b2115dbed83bf4b8',
    'ab12cabee6b2234593efc309e000c746', '1dbf41816fa90947ba47f233a8faab5f',
    'c748a3cd5d4471449cc9e9885251c556')]
h = hashlib.sha256(b'KLD-VHDX-map-v1\0' + struct.pack('<Q', L) + at(0, 8))
h.update(at(65536, 4096)); h.update(at(131072, 4096))
rt = at(196608, 65536); h.update(rt); h.update(at(262144, 65536))
regions = {}
for i in range(struct.unpack_from('<I', rt, 8)[0]):
    e = rt[16 + 32 * i: 48 + 32 * i]
    regions[e[:16]] = struct.unpack_from('<Q', e, 16)[0]
ms = regions[META]; mt = at(ms, 65536); h.update(mt)
found = {}
for i in range(struct.unpack_from('<H', mt, 10)[0]):
    e = mt[32 + 32 * i: 64 + 32 * i]
    found[e[:16]] = struct.unpack_from('<II', e, 16)
vals = []
for g in ITEMS:
    off, ln = found[g]
    b = at(ms + off, ln); vals.append(b)
    h.update(struct.pack('<Q', ms + off) + b)
bs = struct.unpack_from('<I', vals[0])[0]; V = struct.unpack_from('<Q', vals[1])[0]
S = struct.unpack_from('<I', vals[3])[0]
P = -(-V // bs); CR = (2 ** 23 * S) // bs; T = P + (P - 1) // CR
h.update(at(regions[BAT], 8 * T))
print(h.hexdigest(), vals[2].hex())
PY
}

optional='"Known VHDX region marked optional; both required structures were validated"'
zeros='"2 unallocated/explicit-zero blocks; unallocated guest reads use the permitted zero policy"'
size=$((6 * 1048576 + 66048))
for case in "dynamic dynamic 1048576 $optional,$zeros" "dynamic-32m dynamic 33554432 $optional" \
            "fixed fixed 1048576 $optional"; do
  read -r name variant block warnings <<< "$case"
  img="$dir/$name.vhdx"
  qemu-img convert -f vhdx -O raw "$img" "$tmp/$name.raw"
  raw="$tmp/$name.raw"
  check_out "$name full read" "$(sha_of < "$raw")" inspect_sha read "$img"
  # Across the end of block 0 into block 1 (zero in the guest), and the last bytes.
  check_out "$name across blocks" "$(tail -c +1048000 "$raw" | head -c 5000 | sha_of)" \
    inspect_sha read "$img" 1047999 5000
  check_out "$name tail" "$(tail -c 777 "$raw" | sha_of)" \
    inspect_sha read "$img" $((size - 777)) 777
  read -r digest identifier <<< "$(oracle "$img")"
  check_out "$name info" \
    "{\"variant\":\"$variant\",\"size\":$size,\"block_size\":$block,\"logical_sector_size\":512,\"physical_sector_size\":512,\"identifier\":\"$identifier\",\"warnings\":[$warnings],\"mapping_digest\":\"$digest\"}" \
    inspect vhdx-info "$img"
done

err() { refusal read "$1"; }
check_out "fixed disk with zero blocks" \
  "malformed VHDX image: invalid BAT payload state/offset for standalone disk" err "$dir/fixed-zero.vhdx"

# A byte of header 2's log GUID changed: its checksum no longer holds.
cp "$dir/dynamic.vhdx" "$tmp/flipped.vhdx"
printf '\x01' | dd of="$tmp/flipped.vhdx" bs=1 seek=$((131072 + 48)) conv=notrunc status=none
check_out "header checksum" "malformed VHDX image: header/region CRC-32C mismatch" err "$tmp/flipped.vhdx"

# The last MiB cut off: the last payload block no longer lies inside the file.
cp "$dir/fixed.vhdx" "$tmp/short.vhdx"
truncate -s -1M "$tmp/short.vhdx"
check_out "truncated file" "malformed VHDX image: unaligned or out-of-bounds region/block range" \
  err "$tmp/short.vhdx"
finish
