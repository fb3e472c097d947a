#!/usr/bin/python3
"""vhd_mapping_oracle.py reader|descriptor FILE: the VHD reader's map digest
(tag, file length, footer, then for a dynamic disk the header offset, the
header and the BAT sectors) or the descriptor's mapping digest on top of it
(tag, the reader digest, then index, entry and sector bitmap of every
allocated block), as 64 hexadecimal digits. Reads by seeks, so a large
sparse file costs only its structures."""
import hashlib
import struct
import sys


def digests(path):
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
        f.seek(size - 512)
        footer = f.read(512)
        h = hashlib.sha256(b"KLD-VHD-map-v1\0" + struct.pack("<Q", size) + footer)
        entries = []
        if struct.unpack_from(">I", footer, 60)[0] == 3:
            off = struct.unpack_from(">Q", footer, 16)[0]
            f.seek(off)
            header = f.read(1024)
            h.update(struct.pack("<Q", off) + header)
            table = struct.unpack_from(">Q", header, 16)[0]
            n = struct.unpack_from(">I", header, 28)[0]
            f.seek(table)
            bat = f.read((n * 4 + 511) // 512 * 512)
            h.update(bat)
            entries = struct.unpack_from(f">{n}I", bat)
        reader = h.digest()
        d = hashlib.sha256(b"KLD-VHD-mapping-v1\0" + reader)
        for j, g in enumerate(entries):
            if g != 0xFFFFFFFF:
                f.seek(g * 512)
                d.update(struct.pack("<QI", j, g) + f.read(512))
        return reader.hex(), d.hexdigest()


reader, descriptor = digests(sys.argv[2])
print(reader if sys.argv[1] == "reader" else descriptor)
