#!/usr/bin/python3
"""image_oracle.py REFERENCE OURS [TOLERANCE]: compares the picture OURS (a
PNG the driver wrote) with REFERENCE as PIL decodes it (its first frame; the
largest entry of an icon). Both are taken to premultiplied 8-bit RGBA; prints
one line per mismatch (size, mean absolute difference per sample above
TOLERANCE, default 1.0, or of one row above 8 x TOLERANCE), then the end
line in $KLD_COMPARED."""
import os
import sys

from PIL import Image


def rgba(path):
    im = Image.open(path)
    im.seek(0)
    if im.mode in ('I;16', 'I;16B', 'I;16L', 'I'):
        im = im.point(lambda v: v * (1 / 256)).convert('L')
    im = im.convert('RGBA')
    return im.size, im.tobytes()


def premultiplied(data):
    out = bytearray(len(data))
    for i in range(0, len(data), 4):
        a = data[i + 3]
        for c in range(3):
            out[i + c] = (data[i + c] * a + 127) // 255
        out[i + 3] = a
    return out


def main():
    ref, ours = sys.argv[1], sys.argv[2]
    tolerance = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    (rs, rd), (os_, od) = rgba(ref), rgba(ours)
    if rs != os_:
        print(f'size {os_[0]}x{os_[1]}, reference {rs[0]}x{rs[1]}')
    elif not rd:
        print('empty picture')
    else:
        a, b = premultiplied(rd), premultiplied(od)
        diffs = [abs(x - y) for x, y in zip(a, b)]
        diff = sum(diffs) / len(diffs)
        if diff > tolerance:
            print(f'mean absolute difference {diff:.3f} above {tolerance}')
        row = rs[0] * 4
        worst = max(sum(diffs[i:i + row]) / row for i in range(0, len(diffs), row))
        if worst > 8 * tolerance:
            print(f'a row differs by {worst:.3f} on average, above {8 * tolerance}')
    print(os.environ['KLD_COMPARED'])


main()
