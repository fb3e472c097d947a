#!/usr/bin/env python3
"""Writes a small uncompressed little-endian DNG: make_dng.py WIDTH HEIGHT OUT [--data-bytes N]."""
import struct
import sys

width, height, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
data_bytes = width * height * 2
if "--data-bytes" in sys.argv:
    data_bytes = int(sys.argv[sys.argv.index("--data-bytes") + 1])

SHORT, LONG, RATIONAL, SRATIONAL, ASCII, BYTE = 3, 4, 5, 10, 2, 1
entries = []  # (tag, type, count, payload bytes)

def add(tag, typ, values):
    if typ == ASCII:
        payload = values.encode() + b"\0"
        count = len(payload)
    elif typ == BYTE:
        payload = bytes(values)
        count = len(values)
    elif typ == SHORT:
        payload = b"".join(struct.pack("<H", v) for v in values)
        count = len(values)
    elif typ == LONG:
        payload = b"".join(struct.pack("<I", v) for v in values)
        count = len(values)
    elif typ in (RATIONAL, SRATIONAL):
        fmt = "<II" if typ == RATIONAL else "<ii"
        payload = b"".join(struct.pack(fmt, n, d) for n, d in values)
        count = len(values)
    entries.append((tag, typ, count, payload))

strip_offset_placeholder = 0
add(254, LONG, [0])
add(256, LONG, [width])
add(257, LONG, [height])
add(258, SHORT, [16])
add(259, SHORT, [1])
add(262, SHORT, [32803])
add(271, ASCII, "Keldara")
add(272, ASCII, "Test Sensor")
add(273, LONG, [strip_offset_placeholder])
add(277, SHORT, [1])
add(278, LONG, [height])
add(279, LONG, [data_bytes])
add(284, SHORT, [1])
add(33421, SHORT, [2, 2])
add(33422, BYTE, [0, 1, 1, 2])
add(50706, BYTE, [1, 4, 0, 0])
add(50708, ASCII, "Keldara Test Sensor")
add(50717, LONG, [65535])
add(50721, SRATIONAL, [(1, 1), (0, 1), (0, 1), (0, 1), (1, 1), (0, 1), (0, 1), (0, 1), (1, 1)])
add(50778, SHORT, [21])
entries.sort()

ifd_offset = 8
ifd_size = 2 + 12 * len(entries) + 4
extra_at = ifd_offset + ifd_size
extra = b""
placed = []
for tag, typ, count, payload in entries:
    if len(payload) > 4:
        placed.append((tag, typ, count, None, extra_at + len(extra)))
        extra += payload + (b"\0" if len(payload) % 2 else b"")
    else:
        placed.append((tag, typ, count, payload.ljust(4, b"\0"), None))
data_at = extra_at + len(extra)

ifd = struct.pack("<H", len(placed))
for tag, typ, count, inline, offset in placed:
    if tag == 273:
        inline = struct.pack("<I", data_at)
    value = inline if inline is not None else struct.pack("<I", offset)
    ifd += struct.pack("<HHI", tag, typ, count) + value
ifd += struct.pack("<I", 0)

pixels = bytearray()
row = bytearray()
for x in range(width):
    row += struct.pack("<H", (x * 37) & 0xFFF)
for y in range(height):
    pixels += row
pixels = bytes(pixels[:data_bytes]).ljust(data_bytes, b"\0")

with open(out, "wb") as f:
    f.write(b"II*\0" + struct.pack("<I", ifd_offset) + ifd + extra + pixels)
