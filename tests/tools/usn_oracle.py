"""The change-journal oracle of usn_test.sh, written apart from the reader.

usn_oracle.py events J OUT       every record of $J against the driver's events
usn_oracle.py rows IMG J OUT     deleted rows and journal-only rows against the
                                 journal, The Sleuth Kit's fls and istat
usn_oracle.py usnjls IMG OUT     the driver's events against usnjls

Each prints one line per mismatch and ends with $KLD_COMPARED.
"""
import json
import os
import re
import struct
import subprocess
import sys

CREATE, DELETE, OLD, NEW, LINK = 0x100, 0x200, 0x1000, 0x2000, 0x10000
DIRECTORY = 0x10
problems = []


def load(path):
    return [json.loads(line) for line in open(path, encoding="utf-8")]


def decode(data):
    """USN_RECORD_V2 records in 4096-byte pages, zero tails skipped."""
    events = []
    for page in range(0, len(data), 4096):
        at, end = page, min(page + 4096, len(data))
        while at < end and any(data[at:end]):
            length, major, minor = struct.unpack_from("<IHH", data, at)
            assert major == 2 and minor == 0 and 64 <= length <= end - at, f"record at {at}"
            ref, parent, usn, stamp, reason = struct.unpack_from("<QQQqI", data, at + 8)
            attrs, nlen, noff = struct.unpack_from("<IHH", data, at + 52)
            assert usn == at, f"usn {usn} at {at}"
            name = data[at + noff:at + noff + nlen].decode("utf-16-le")
            events.append({"usn": usn, "reference": split(ref), "parent": split(parent),
                           "timestamp": stamp, "reason": reason, "attributes": attrs,
                           "name": name})
            at += length
    return events


def split(ref):
    return {"record": ref & 0xFFFFFFFFFFFF, "sequence": ref >> 48}


def key(ref):
    return (ref["record"], ref["sequence"])


def same_name(a, b):
    return (a["name"] == b["name"] and key(a["parent"]) == key(b["parent"])
            and bool(a["attributes"] & DIRECTORY) == bool(b["attributes"] & DIRECTORY))


def index(events):
    """Per identity: its events, conflict flag and established flags."""
    ids, seqs = {}, {}
    for e in events:
        r, s = key(e["reference"])
        if r <= 15:
            continue
        lst = seqs.setdefault(r, [])
        if not lst or lst[-1][1] != s:
            lst.append((e["usn"], s))
            if (r, s) in ids:
                ids[(r, s)]["conflict"] = True
        i = ids.setdefault((r, s), {"events": [], "est": [], "conflict": False})
        why = e["reason"]
        if why & LINK or (why & CREATE and why & DELETE) or (why & OLD and why & (NEW | CREATE | DELETE)):
            i["conflict"] = True
        p = i["events"][-1] if i["events"] else None
        if p:
            same = same_name(p, e)
            if bool(p["attributes"] & DIRECTORY) != bool(e["attributes"] & DIRECTORY):
                ok = False
            elif p["reason"] & DELETE:
                ok = bool(why & DELETE) and same
            elif why & CREATE:
                ok = bool(p["reason"] & CREATE) and same
            elif not p["reason"] & OLD:
                ok = same or bool(why & NEW)
            else:
                ok = bool(why & NEW) or (bool(why & OLD) and same)
            if not ok:
                i["conflict"] = True
        if why & (DELETE | OLD | LINK):
            est = False
        elif why & (CREATE | NEW):
            est = True
        else:
            est = bool(p and same_name(p, e) and i["est"][-1])
        i["events"].append(e)
        i["est"].append(est)
    return ids, seqs


def deleted(ids):
    return sorted(k for k, i in ids.items()
                  if not i["conflict"] and i["events"][-1]["reason"] & DELETE)


def resolve(ids, seqs, k):
    d = ids[k]["events"][-1]
    parts, cur, seen = [d["name"]], key(d["parent"]), {k}
    while True:
        if cur == (5, 5):
            return "\\" + "\\".join(reversed(parts))
        if cur[0] == 5 or cur in seen or cur[0] not in seqs:
            return None
        seen.add(cur)
        before = [p for p in seqs[cur[0]] if p[0] <= d["usn"]]
        if not before or before[-1][1] != cur[1] or cur not in ids or ids[cur]["conflict"]:
            return None
        i = ids[cur]
        at = [n for n, e in enumerate(i["events"]) if e["usn"] <= d["usn"]]
        if not at:
            return None
        e = i["events"][at[-1]]
        if not e["attributes"] & DIRECTORY or e["reason"] & (DELETE | OLD | LINK) or not i["est"][at[-1]]:
            return None
        parts.append(e["name"])
        cur = key(e["parent"])
        if len(parts) > 64:
            return None


def istat(img, record):
    """(sequence, allocated) of an MFT record, None when TSK has no such record."""
    run = subprocess.run(["istat", img, str(record)], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    seq = int(re.search(r"^Entry:\s+\d+\s+Sequence:\s+(\d+)", run.stdout, re.M).group(1))
    return seq, "Not Allocated" not in run.stdout


def check_events(j, out):
    ours = [l["event"] for l in load(out) if "event" in l]
    theirs = decode(open(j, "rb").read())
    if not theirs:
        problems.append("the journal holds no records")
    if ours != theirs:
        problems.append(f"events differ: {len(ours)} read, {len(theirs)} in $J")
        for a, b in zip(ours, theirs):
            if a != b:
                problems.append(f"first difference: {a} vs {b}")
                break


def check_rows(img, j, out):
    lines = load(out)
    events = decode(open(j, "rb").read())
    ids, seqs = index(events)
    # The deleted files the walk lists (fls -d, orphans by their own names).
    fls = subprocess.run(["fls", "-r", "-d", "-p", img], capture_output=True, text=True, check=True)
    walked = {}
    for line in fls.stdout.splitlines():
        head, _, path = line.partition(":\t")
        m = re.match(r"[-r]/r \* (\d+)-128-\d+$", head.strip())
        if not m or re.search(r"OrphanFile-\d+$", path) or int(m.group(1)) <= 15:
            continue
        record = int(m.group(1))
        seq, _ = istat(img, record)
        uncertain = path.startswith("$OrphanFiles/")
        walked[(record, seq)] = (path.split("/")[-1], None if uncertain else "\\" + path.replace("/", "\\"))
    matched, expected_rows = set(), {}
    for (r, q), (name, path) in walked.items():
        k = (r, q) if (r, q) in ids else (r, q - 1 if q > 1 else 0xFFFF)
        evidence = None
        if k in ids:
            matched.add(k)
            if k in deleted(ids):
                d = ids[k]["events"][-1]
                hist = resolve(ids, seqs, k)
                if not d["attributes"] & DIRECTORY and d["name"] == name and (
                        path is None or hist is None or hist == path):
                    evidence = (d["name"], hist, k)
        expected_rows[f"ntfs:{r}-{q}"] = evidence
    ours = {l["row"]["id"]: l["row"] for l in lines if "row" in l and l["row"]["origin"] == "metadata"}
    if set(ours) != set(expected_rows):
        problems.append(f"deleted rows {sorted(ours)} but fls lists {sorted(expected_rows)}")
    for rid, want in expected_rows.items():
        row = ours.get(rid)
        if row is None:
            continue
        got = None if row["journal_name"] is None else (
            row["journal_name"], row["journal_path"], key(row["journal_reference"]))
        if got != want:
            problems.append(f"{rid}: journal evidence {got}, expected {want}")
    # Journal-only: deleted in the journal, not walked, not held by the MFT.
    expected_only = set()
    for k in deleted(ids):
        if k in matched:
            continue
        state = istat(img, k[0])
        if state and ((state[0] == k[1] and state[1]) or (state[0] == k[1] + 1 and not state[1])):
            continue
        d = ids[k]["events"][-1]
        expected_only.add((f"ntfs:{k[0]}-{k[1]}", d["name"], resolve(ids, seqs, k)))
    got_only = {(l["row"]["id"], l["row"]["name"], l["row"]["journal_path"])
                for l in lines if "row" in l and l["row"]["origin"] == "journal"}
    if not expected_only:
        problems.append("the fixture gives no journal-only row")
    if got_only != expected_only:
        problems.append(f"journal-only rows {sorted(got_only)}, expected {sorted(expected_only)}")
    phases = [l["phase"] for l in lines if "phase" in l]
    want = f"Volume · NTFS USN evidence: {len(matched)} matched, {len(expected_only)} historical only"
    if want not in phases:
        problems.append(f"no phase text {want!r} among {phases}")


REASONS = {0x1: "DATA_OVERWRITE", 0x2: "DATA_EXTEND", 0x4: "DATA_TRUNCATION",
           0x100: "FILE_CREATE", 0x200: "FILE_DELETE", 0x1000: "RENAME_OLD_NAME",
           0x2000: "RENAME_NEW_NAME", 0x8000: "BASIC_INFO_CHANGE", 0x80000000: "CLOSE"}


def check_usnjls(img, out):
    ours = [l["event"] for l in load(out) if "event" in l]
    run = subprocess.run(["usnjls", img], capture_output=True, text=True, check=True)
    theirs = [l.split("\t") for l in run.stdout.splitlines() if l.strip()]
    if len(theirs) != len(ours) or not ours:
        problems.append(f"usnjls lists {len(theirs)} records, the driver {len(ours)}")
    for e, t in zip(ours, theirs):
        ref = f"{e['reference']['record']}-{e['reference']['sequence']}"
        parent = f"{e['parent']['record']}-{e['parent']['sequence']}"
        seconds = e["timestamp"] // 10_000_000 - 11_644_473_600
        names = {n for bit, n in REASONS.items() if e["reason"] & bit}
        unknown = e["reason"] & ~sum(REASONS)
        want = [ref, parent, str(seconds), names, e["name"]]
        got = [t[0], t[1], t[2].split(".")[0], set(t[3].split()), t[4] if len(t) > 4 else None]
        if unknown or got != want:
            problems.append(f"usnjls {t} against {e}")
            break


what = sys.argv[1]
if what == "events":
    check_events(sys.argv[2], sys.argv[3])
elif what == "rows":
    check_rows(sys.argv[2], sys.argv[3], sys.argv[4])
elif what == "usnjls":
    check_usnjls(sys.argv[2], sys.argv[3])
else:
    sys.exit(f"unknown check {what}")
for p in problems:
    print(p)
print(os.environ["KLD_COMPARED"])
