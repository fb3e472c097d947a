#!/usr/bin/env python3
"""Checks one kld-inspect preview or thumbnail line against the planted file
and the independent tools; prints one line per mismatch, then the end line.

preview_oracle.py MODE LINE FILE [ARG...]
  media KIND MIME FORMAT  data is the file's Base64 (base64 -d | cmp), ffprobe's
                          format_name is FORMAT; pdf: pdfinfo opens the decoded bytes
  image W H TRUNCATED     data is a PNG whose identify size is the 1280x900 box of W x H
  thumb W H EDGE RAW      data is a JPEG whose identify size is the EDGE box of W x H
  text EXPECTED_FILE      kind text, data equals the file's text (whole, or its head cut
                          at a character boundary when truncated)
  office GOLDEN TRUNCATED  Office text equal to the GOLDEN file, the truncated flag as given
  error TEXT              the error equals TEXT
  hex                     the dump's columns are the file's first 4 KiB
"""
import base64
import json
import os
import subprocess
import sys
import tempfile


def fit(w, h, bw, bh):
    f = min(bw / w, bh / h)
    return max(1, round(w * f)), max(1, round(h * f))


def identify(data):
    with tempfile.NamedTemporaryFile() as t:
        t.write(data)
        t.flush()
        fmt, w, h = subprocess.run(["identify", "-format", "%m %w %h", t.name], check=True,
                                   capture_output=True, text=True).stdout.split()
    return fmt, int(w), int(h)


def main():
    mode, line, path, args = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], sys.argv[4:]
    bad = []
    planted = open(path, "rb").read() if os.path.isfile(path) else None
    if mode != "error" and "error" in line:
        bad.append(f"error: {line['error']}")
    elif mode == "media":
        kind, mime, fmt = args
        if (line["kind"], line["mime"]) != (kind, mime):
            bad.append(f"kind/mime {line['kind']}/{line['mime']} != {kind}/{mime}")
        data = subprocess.run(["base64", "-d"], input=line["data"].encode(), check=True,
                              capture_output=True).stdout
        with tempfile.NamedTemporaryFile() as t:
            t.write(data)
            t.flush()
            if subprocess.run(["cmp", "-s", t.name, path]).returncode != 0:
                bad.append("decoded data differs from the planted file")
            if kind == "pdf":
                if subprocess.run(["pdfinfo", t.name], capture_output=True).returncode != 0:
                    bad.append("pdfinfo cannot open the decoded PDF")
            else:
                got = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=format_name",
                                      "-of", "default=nw=1:nk=1", t.name], check=True,
                                     capture_output=True, text=True).stdout.strip()
                if got != fmt:
                    bad.append(f"ffprobe format_name {got!r} != {fmt!r}")
        if line["truncated"] or line.get("photo") is not None:
            bad.append("media preview truncated or with photo")
    elif mode in ("image", "thumb"):
        w, h = int(args[0]), int(args[1])
        want_mime = "image/png" if mode == "image" else "image/jpeg"
        if (line["kind"], line["mime"]) != ("image", want_mime):
            bad.append(f"kind/mime {line['kind']}/{line['mime']}")
        fmt, gw, gh = identify(base64.b64decode(line["data"], validate=True))
        box = fit(w, h, 1280, 900) if mode == "image" else fit(w, h, int(args[2]), int(args[2]))
        if fmt != ("PNG" if mode == "image" else "JPEG"):
            bad.append(f"identify says {fmt}")
        if (gw, gh) != box:
            bad.append(f"identify {gw}x{gh} != box {box[0]}x{box[1]} of {w}x{h}")
        truncated = args[2] == "true" if mode == "image" else args[3] == "true"
        if line["truncated"] != truncated:
            bad.append(f"truncated {line['truncated']} != {truncated}")
    elif mode == "text":
        want = open(args[0], "rb").read().decode("utf-8")
        if line["kind"] != "text" or line["mime"] is not None:
            bad.append(f"kind {line['kind']} mime {line['mime']}")
        got = line["data"]
        if line["truncated"]:
            if not want.startswith(got) or not got:
                bad.append("truncated text is not a head of the file's text")
            elif not 65536 - 3 <= len(got.encode()) <= 65536:
                bad.append(f"truncated text of {len(got.encode())} bytes")
        elif got != want:
            bad.append(f"text {got[:80]!r} != {want[:80]!r}")
    elif mode == "office":
        want = open(args[0], "rb").read().decode("utf-8")
        if line["kind"] != "text" or line["mime"] is not None:
            bad.append(f"kind {line['kind']} mime {line['mime']}")
        if line["data"] != want:
            bad.append(f"text {line['data'][:200]!r} != {want[:200]!r}")
        if not line["note"].startswith("Extracted Office text (not full document layout). "):
            bad.append(f"note {line['note']!r}")
        if line["truncated"] != (args[1] == "true"):
            bad.append(f"truncated {line['truncated']} != {args[1]}")
    elif mode == "error":
        if line.get("error") != args[0]:
            bad.append(f"error {line.get('error')!r} != {args[0]!r}")
    elif mode == "hex":
        if line["kind"] != "hex":
            bad.append(f"kind {line['kind']}")
        shown = bytearray()
        for row in line["data"].splitlines():
            shown += bytes.fromhex(row[10:10 + 48].replace("  ", " ").strip() or "")
        if bytes(shown) != planted[:4096]:
            bad.append("the dump's bytes are not the file's first 4 KiB")
        if line["truncated"] != (len(planted) > 4096):
            bad.append("truncated flag")
    else:
        bad.append(f"unknown mode {mode}")
    for b in bad:
        print(b)
    print(os.environ["KLD_COMPARED"])


main()
