#!/usr/bin/env python3
"""Writes an ATA ioctl report that smartctl replays from standard input.

  smart_replay.py DIR

DIR holds identify.bin, smart.bin and thresholds.bin (512 bytes each) and
status (the text 0, or 1 for a drive whose SMART status check fails). Each
command is reported as smartctl's own debug report lays it out: the
REPORT-IOCTL line, the line with its return value, then the sector dump.
`smartctl -j -i -H -A - < report` then decodes the same bytes as the code
under test.
"""

import os
import sys


def dump(name, data):
    if len(data) != 512:
        raise SystemExit("%s: %d bytes, not 512" % (name, len(data)))
    out = ["===== [%s] DATA START (BASE-16) =====" % name]
    for i in range(0, 512, 16):
        row = data[i:i + 16]
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in row)
        out.append("%03d-%03d: %s |%s|" % (i, i + 15, " ".join("%02x" % b for b in row), text))
    out.append("===== [%s] DATA END (512 Bytes) =====" % name)
    return out


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    d = sys.argv[1]
    lines = []
    for name, file in (("IDENTIFY DEVICE", "identify.bin"),
                       ("SMART READ ATTRIBUTE VALUES", "smart.bin"),
                       ("SMART READ ATTRIBUTE THRESHOLDS", "thresholds.bin")):
        with open(os.path.join(d, file), "rb") as f:
            data = f.read()
        lines.append("REPORT-IOCTL: DeviceFD=3 Command=%s" % name)
        lines.append("REPORT-IOCTL: DeviceFD=3 Command=%s returned 0" % name)
        lines += dump(name, data)
    with open(os.path.join(d, "status")) as f:
        status = f.read().strip()
    if status not in ("0", "1"):
        raise SystemExit("status must be 0 or 1")
    lines.append("REPORT-IOCTL: DeviceFD=3 Command=SMART STATUS CHECK")
    lines.append("REPORT-IOCTL: DeviceFD=3 Command=SMART STATUS CHECK returned %s" % status)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
