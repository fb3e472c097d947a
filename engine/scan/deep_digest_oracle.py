#!/usr/bin/env python3
"""Rebuilds a deep-scan plan digest from its inputs with hashlib.

Input file (argv[1]), one item a line:
  mode ORDINAL          (the mode code; the digest hashes ORDINAL - 2)
  profile TEXT
  volume LENGTH
  step STEP
  json PATH             (the signature selection's JSON as written)
  window SCOPE START LENGTH [START LENGTH ...]
Prints the digest in lowercase hexadecimal, then "end". Exits non-zero when
the JSON is not compact JSON of the expected shape.
"""
import hashlib
import json
import struct
import sys

MEMBERS = ["id", "name", "extension", "headers", "footer", "min_size", "max_size", "assembler"]
ASSEMBLERS = {"jpeg", "png", "gif", "bmp", "pdf", "zip", "sqlite", "riff", "mp4", "seven_zip",
              "tiff", "rar", "psd", "ogg", "gzip", "tar", "cfb", "flac", "ebml", "mp3",
              "transport", "cab", "dxf", "footer", "header_only"}


def check_selection(text):
    items = json.loads(text)
    if json.dumps(items, separators=(",", ":"), ensure_ascii=False) != text:
        sys.exit("selection JSON is not compact")
    if not isinstance(items, list):
        sys.exit("selection JSON is not an array")
    for item in items:
        if list(item.keys()) != MEMBERS:
            sys.exit("members out of order: %r" % list(item.keys()))
        if item["assembler"] not in ASSEMBLERS:
            sys.exit("unknown assembler %r" % item["assembler"])
        for header in item["headers"]:
            if list(header.keys()) != ["offset", "bytes"]:
                sys.exit("header members out of order")
            if not all(0 <= b <= 255 for b in header["bytes"]):
                sys.exit("header byte out of range")


def main():
    h = hashlib.sha256()
    h.update(b"KLD-deep-window-v1")
    fields = {}
    windows = []
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            key, _, rest = line.rstrip("\n").partition(" ")
            if key == "window":
                windows.append([int(v) for v in rest.split()])
            else:
                fields[key] = rest
    with open(fields["json"], encoding="utf-8") as f:
        selection = f.read()
    check_selection(selection)
    h.update(bytes([int(fields["mode"]) - 2]))
    h.update(fields["profile"].encode("utf-8"))
    h.update(struct.pack("<Q", int(fields["volume"])))
    h.update(struct.pack("<Q", int(fields["step"])))
    h.update(selection.encode("utf-8"))
    for w in windows:
        scope, pieces = w[0], w[1:]
        h.update(bytes([scope]))
        h.update(struct.pack("<Q", len(pieces) // 2))
        for v in pieces:
            h.update(struct.pack("<Q", v))
    print(h.hexdigest())
    print("end")


if __name__ == "__main__":
    main()
