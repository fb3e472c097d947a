#!/usr/bin/env python3
"""inspect_oracle.py MODE ...: holds kld-inspect inspect and compare lines
against The Sleuth Kit's istat cluster lists, the planted files and the
acquisition map an independent reader printed. Prints one line per mismatch,
then the end sentinel of testlib.sh ($KLD_COMPARED). Modes:

  fields LINE_FILE PATH=VALUE ...       members of the line (dotted paths)
  overlap LINE_FILE IMG INODE_A INODE_B CLUSTER
      integrity.allocated_bytes = |istat A clusters & istat B clusters| x CLUSTER
  header LINE_FILE FILE                 header_hex and size from the file
  requests LINE_FILE IMG INODE CLUSTER BAD_OFFSET BAD_LENGTH
      failed_request_bytes is the sum of its ranges, every range lies in the
      file's istat clusters (within its size), and the bad range that lies in
      the file is covered
  mapbad LINE_FILE MAP_JSON IMG INODE CLUSTER
      acquisition_coverage.bad_bytes = bytes of the map's bad ranges inside
      the file's istat byte ranges (cut at its size)
  disjoint IMG INODE_A INODE_B          "disjoint" when the two istat cluster
                                        lists share none, else "shared" (no sentinel)
"""
import json
import os
import re
import subprocess
import sys


def load(path):
    with open(path) as f:
        text = f.read()
    lines = [l for l in text.splitlines() if l.strip()]
    if len(lines) != 1:
        raise SystemExit(f"expected one line in {path}, got {len(lines)}")
    return json.loads(lines[0])


def get(obj, dotted):
    for part in dotted.split("."):
        obj = obj[int(part)] if isinstance(obj, list) else obj[part]
    return obj


def istat(img, inode):
    """(size, clusters as units of the listing) from istat's last attribute."""
    out = subprocess.run(["istat", img, str(inode)], check=True, capture_output=True,
                         text=True).stdout
    size = None
    m = re.search(r"^Size: (\d+)", out, re.M)
    if m:
        size = int(m.group(1))
    data = [m for m in re.finditer(r"^Type: \$DATA .*size: (\d+)", out, re.M)]
    if data:
        size = int(data[-1].group(1))
    head = re.search(r"^(Sectors|Direct Blocks):\s*$", out, re.M)
    if not head and data:
        head = data[-1]
    if not head:
        raise SystemExit(f"istat {inode}: no block list")
    units = []
    for line in out[head.end():].splitlines()[1:]:
        if not re.fullmatch(r"[\d ]+", line.strip() or "x"):
            break
        units += [int(x) for x in line.split()]
    units = [u for u in units if u != 0] if "Sectors" in out[head.start():head.end()] else units
    return size, units


def byte_ranges(img, inode, cluster):
    """The file's bytes on the volume, in order, cut at its size."""
    size, units = istat(img, inode)
    fat = "Sectors" in subprocess.run(["istat", img, str(inode)], check=True,
                                      capture_output=True, text=True).stdout
    unit = 512 if fat else cluster
    out, left = [], size
    for u in units:
        if left <= 0:
            break
        take = min(unit, left)
        out.append((u * unit, u * unit + take))
        left -= take
    return out


def clusters(img, inode, cluster):
    return {start // cluster for start, _ in byte_ranges(img, inode, cluster)}


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    bad = []
    if mode == "fields":
        line = load(args[0])
        for pair in args[1:]:
            path, want = pair.split("=", 1)
            got = get(line, path)
            got = json.dumps(got) if not isinstance(got, str) else got
            if got != want:
                bad.append(f"{path}: expected [{want}], got [{got}]")
    elif mode == "overlap":
        line, img, a, b, cluster = load(args[0]), args[1], args[2], args[3], int(args[4])
        shared = clusters(img, a, cluster) & clusters(img, b, cluster)
        if not shared:
            bad.append("the fixture's files share no cluster")
        want = str(len(shared) * cluster)
        got = line["inspection"]["integrity"]["allocated_bytes"]
        if got != want:
            bad.append(f"allocated_bytes: expected [{want}], got [{got}]")
    elif mode == "header":
        line, path = load(args[0]), args[1]
        data = open(path, "rb").read()
        want = " ".join(f"{b:02X}" for b in data[:16])
        if line["inspection"]["header_hex"] != want:
            bad.append(f"header_hex: expected [{want}], got [{line['inspection']['header_hex']}]")
        if line["inspection"]["size"] != str(len(data)):
            bad.append(f"size: expected [{len(data)}], got [{line['inspection']['size']}]")
    elif mode == "requests":
        line, img, inode, cluster = load(args[0]), args[1], args[2], int(args[3])
        bad_lo, bad_hi = int(args[4]), int(args[4]) + int(args[5])
        ev = line["inspection"]["integrity"]["request_evidence"]
        files = byte_ranges(img, inode, cluster)
        ranges = [(int(r["source_offset"]), int(r["source_offset"]) + int(r["length"]))
                  for r in ev["ranges"]]
        if not ranges:
            bad.append("no failed request range")
        if int(ev["failed_request_bytes"]) != sum(e - s for s, e in ranges):
            bad.append(f"failed_request_bytes {ev['failed_request_bytes']} is not the ranges' sum")
        for s, e in ranges:
            inside = sum(max(0, min(e, fe) - max(s, fs)) for fs, fe in files)
            if inside != e - s:
                bad.append(f"range [{s}, {e}) leaves the file's clusters")
        for fs, fe in files:
            lo, hi = max(fs, bad_lo), min(fe, bad_hi)
            if lo < hi and sum(max(0, min(e, hi) - max(s, lo)) for s, e in ranges) != hi - lo:
                bad.append(f"bad bytes [{lo}, {hi}) of the file are not reported")
    elif mode == "mapbad":
        line, mapped, img, inode, cluster = (load(args[0]), load(args[1]), args[2], args[3],
                                             int(args[4]))
        files = byte_ranges(img, inode, cluster)
        want = 0
        for r in mapped["ranges"]:
            if r["state"] != "bad":
                continue
            s, e = r["start"], r["start"] + r["length"]
            want += sum(max(0, min(e, fe) - max(s, fs)) for fs, fe in files)
        if want == 0:
            bad.append("the map marks none of the file's bytes bad")
        got = line["inspection"]["integrity"]["acquisition_coverage"]["bad_bytes"]
        if got != str(want):
            bad.append(f"bad_bytes: expected [{want}], got [{got}]")
    elif mode == "disjoint":
        img, a, b = args
        print("shared" if clusters(img, a, 4096) & clusters(img, b, 4096) else "disjoint")
        return
    else:
        raise SystemExit(f"unknown mode {mode}")
    for b in bad:
        print(b)
    print(os.environ["KLD_COMPARED"])


main()
