#!/usr/bin/env python3
"""photo_oracle.py OURS.json EXIFTOOL.json: the photo record kld-inspect exif
printed against the one exiftool's `-j -n` values give under the reader's
value rules (dates checked and rewritten, texts cleaned and cut at 160
characters, ranges, f/ with two decimals, exposures compared as numbers).
Prints one line per mismatch, then the end line in $KLD_COMPARED."""
import calendar
import json
import os
import re
import sys


def date(v):
    if not isinstance(v, str):
        return None
    v = v.split("\0")[0].strip()
    m = re.fullmatch(r"(\d{4}):(\d{2}):(\d{2}) (\d{2}):(\d{2}):(\d{2})", v)
    if not m:
        return None
    y, mo, d, h, mi, s = map(int, m.groups())
    if y == 0 or not 1 <= mo <= 12 or not 1 <= d <= calendar.monthrange(y, mo)[1]:
        return None
    if h > 23 or mi > 59 or s > 59:
        return None
    return f"{y:04}-{mo:02}-{d:02}T{h:02}:{mi:02}:{s:02}"


def text(v):
    if v is None:
        return None
    v = str(v).split("\0")[0].strip()
    if not v or any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in v):
        return None
    return v[:160]


def ranged(v, lo, hi):
    return v if isinstance(v, int) and lo <= v <= hi else None


def main():
    ours = json.load(open(sys.argv[1]))
    tool = json.load(open(sys.argv[2]))[0]
    kind = tool.get("FileType", "")
    want = {
        "date_taken": date(tool.get("DateTimeOriginal")),
        "date_digitized": date(tool.get("CreateDate")),
        "exif_modified": date(tool.get("ModifyDate")),
        "make": text(tool.get("Make")),
        "model": text(tool.get("Model")),
        "lens": text(tool.get("LensModel")),
        "orientation": ranged(tool.get("Orientation"), 1, 8),
        "width": ranged(tool.get("ExifImageWidth"), 1, 100000),
        "height": ranged(tool.get("ExifImageHeight"), 1, 100000),
        "iso": ranged(tool.get("ISO"), 1, 10000000),
    }
    off = tool.get("OffsetTimeOriginal")
    want["date_offset"] = (off if want["date_taken"] and isinstance(off, str)
                           and re.fullmatch(r"[+-]([01]\d|2[0-3]):[0-5]\d", off) else None)
    fnum = tool.get("FNumber")
    want["aperture"] = f"f/{fnum:.2f}" if isinstance(fnum, (int, float)) and fnum > 0 else None
    has_data = any(want[k] is not None for k in want if k != "date_offset") or \
        tool.get("ExposureTime") is not None
    want["source"] = "JPEG EXIF" if kind == "JPEG" else "TIFF/RAW EXIF"
    want["status"] = "found" if has_data else "not found within limits"
    want["date_source"] = want["source"] if want["date_taken"] else None
    for k, v in want.items():
        if ours.get(k) != v:
            print(f"{k}: ours {ours.get(k)!r}, exiftool's {v!r}")
    exposure = tool.get("ExposureTime")
    shutter = ours.get("shutter")
    if exposure is None or shutter is None:
        if (exposure is None) != (shutter is None):
            print(f"shutter: ours {shutter!r}, exiftool's {exposure!r}")
    else:
        m = re.fullmatch(r"(\d+)/(\d+) s", shutter)
        if not m or abs(int(m[1]) / int(m[2]) - float(exposure)) > 1e-9 * max(1, float(exposure)):
            print(f"shutter: ours {shutter!r}, exiftool's {exposure!r}")
    print(os.environ["KLD_COMPARED"])


main()
