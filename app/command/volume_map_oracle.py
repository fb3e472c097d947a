#!/usr/bin/env python3
"""Writes the volume-to-disk cases of the source list: an inventory
document, the listed volumes and drives, the machine's whole disks, and what
the rules give, worked out here with hashlib: which drives keep an identity
and which volume maps to which disk.

One tab-separated record a line ("\\N" for none): "case NAME", "document
JSON", "drive ID PATH NUMBER SERIAL MODEL", "volume ID PATH", "whole NAME
NUMBER DEV_PATH", "identity ID", "map VOLUME PHYSICAL", then "end"."""
import hashlib
import json
import unicodedata

BASIC = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"
LINUX = "0fc63daf-8483-4772-8e79-3d69d8477de4"
MBR_DATA = {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x83}
PLACEHOLDERS = {"none", "unknown", "default", "123456789", "1234567890", "notavailable"}


def number(major, minor):
    return (major << 20) | minor


def strip_ws(text):
    ws = lambda c: unicodedata.category(c) == "Zs" or c in "\t\n\v\f\r\x85\u2028\u2029"
    i, j = 0, len(text)
    while i < j and ws(text[i]):
        i += 1
    while j > i and ws(text[j - 1]):
        j -= 1
    return text[i:j]


def clean(text):
    if text is None:
        return None
    t = strip_ws(text)
    ok = 1 <= len(t.encode()) <= 256 and all(0x20 <= ord(c) < 0x7F for c in t) and "?" not in t
    return t if ok else None


def digest(tag, text):
    return hashlib.sha256((tag + text).encode()).hexdigest()


def identity(drive):
    s, m = clean(drive.get("serial")), clean(drive.get("model"))
    if s is None or m is None:
        return None
    normal = "".join(c.lower() for c in s if c.isascii() and c.isalnum())
    if len(normal) < 4 or len(set(normal)) == 1 or normal in PLACEHOLDERS:
        return None
    if m.lower() in ("none", "unspecified", "unknown"):
        return None
    return {"disk": drive["number"], "serial": digest("KLD health serial v1:", s),
            "unique": digest("KLD health serial uniqueness v1:", normal)}


def identity_map(drives):
    ids = [(d["id"], identity(d)) for d in drives]
    ids = [(i, x) for i, x in ids if x]
    out = {}
    for n, (i, x) in enumerate(ids):
        clash = any(m != n and (j == i or y["disk"] == x["disk"] or y["unique"] == x["unique"])
                    for m, (j, y) in enumerate(ids))
        if not clash:
            out[i] = x
    return out


def serial_unique(ident, disks, serial):
    s = clean(serial)
    if s is None or digest("KLD health serial v1:", s) != ident["serial"]:
        return False
    want = strip_ws(serial).lower()
    hits = [d for d in disks if d.get("SerialNumber") is not None
            and strip_ws(d["SerialNumber"]).lower() == want]
    return len(hits) == 1


def maps(volume, ident, inv):
    kname = volume["id"][len("volume-"):]
    if not volume["id"].startswith("volume-") or not kname or volume["path"] != "/dev/" + kname:
        return False
    part = next((p for p in inv["partitions"]
                 if p.get("KernelName") == kname and p.get("DiskNumber") is not None), None)
    if not part or part["DiskNumber"] != ident["disk"]:
        return False
    disk = next((d for d in inv["disks"] if d.get("Number") == ident["disk"]), None)
    if not disk or disk.get("PartitionStyle") is None or disk.get("SerialNumber") is None:
        return False
    style = disk["PartitionStyle"]
    if style == "GPT":
        g = part.get("GptType")
        data = g is not None and g.strip("{}").lower() == BASIC
    elif style == "MBR":
        data = part.get("MbrType") in MBR_DATA
    else:
        data = False
    return data and serial_unique(ident, inv["disks"], disk["SerialNumber"])


def volume_map(case):
    inv = case["inventory"]
    idents = identity_map(case["drives"])
    paths = {d["id"]: d["path"] for d in case["drives"]}
    whole = {w["dev_path"]: w["number"] for w in case["whole_disks"]}
    out = {}
    for v in case["volumes"]:
        passed = [pid for pid, x in idents.items()
                  if whole.get(paths[pid]) == x["disk"] and maps(v, x, inv)]
        if len(passed) == 1:
            out[v["id"]] = passed[0]
    return sorted(idents), out


SDA, SDB = number(8, 0), number(8, 16)
WHOLE = [{"name": "sda", "number": SDA, "dev_path": "/dev/sda"},
         {"name": "sdb", "number": SDB, "dev_path": "/dev/sdb"}]


def drive(kname, num, serial, model="Disk Model"):
    return {"id": f"physical-{num}", "path": f"/dev/{kname}", "number": num, "serial": serial,
            "model": model}


def disk(num, serial, style):
    d = {"Number": num, "PartitionStyle": style, "BusType": "SATA"}
    if serial is not None:
        d["SerialNumber"] = serial
    return d


def part(kname, num, gpt=None, mbr=None):
    p = {"DiskNumber": num, "KernelName": kname}
    if gpt is not None:
        p["GptType"] = gpt
    if mbr is not None:
        p["MbrType"] = mbr
    return p


def vol(kname, path=None):
    return {"id": f"volume-{kname}", "path": path or f"/dev/{kname}"}


def cases():
    one = [drive("sda", SDA, "WD-SER-1")]
    two = [drive("sda", SDA, "WD-SER-1"), drive("sdb", SDB, "ST-SER-2")]
    yield "gpt basic data in capitals and braces", one, [vol("sda1")], {
        "disks": [disk(SDA, "WD-SER-1", "GPT")],
        "partitions": [part("sda1", SDA, gpt="{" + BASIC.upper() + "}")]}
    yield "gpt linux file system", one, [vol("sda1")], {
        "disks": [disk(SDA, "WD-SER-1", "GPT")], "partitions": [part("sda1", SDA, gpt=LINUX)]}
    yield "mbr types 0x83, 0x05, 0x07, 0x0c, 0xee", one, [vol(f"sda{i}") for i in range(1, 6)], {
        "disks": [disk(SDA, "WD-SER-1", "MBR")],
        "partitions": [part("sda1", SDA, mbr=0x83), part("sda2", SDA, mbr=0x05),
                       part("sda3", SDA, mbr=0x07), part("sda4", SDA, mbr=0x0C),
                       part("sda5", SDA, mbr=0xEE)]}
    yield "one serial on two drives", [drive("sda", SDA, "SAME-1"), drive("sdb", SDB, "SAME-1")], \
        [vol("sda1"), vol("sdb1")], {
            "disks": [disk(SDA, "SAME-1", "MBR"), disk(SDB, "SAME-1", "MBR")],
            "partitions": [part("sda1", SDA, mbr=0x83), part("sdb1", SDB, mbr=0x83)]}
    yield "one serial on two inventory disks", two, [vol("sda1"), vol("sdb1")], {
        "disks": [disk(SDA, "WD-SER-1", "MBR"), disk(SDB, "wd-ser-1 ", "MBR")],
        "partitions": [part("sda1", SDA, mbr=0x83), part("sdb1", SDB, mbr=0x83)]}
    yield "no serial in the inventory", one, [vol("sda1")], {
        "disks": [disk(SDA, None, "MBR")], "partitions": [part("sda1", SDA, mbr=0x83)]}
    yield "serial with white space, and in another case", two, [vol("sda1"), vol("sdb1")], {
        "disks": [disk(SDA, "\u00a0 WD-SER-1\t", "MBR"), disk(SDB, "st-ser-2", "MBR")],
        "partitions": [part("sda1", SDA, mbr=0x83), part("sdb1", SDB, mbr=0x83)]}
    yield "partition style spelled otherwise", two, [vol("sda1"), vol("sdb1")], {
        "disks": [disk(SDA, "WD-SER-1", "gpt"), disk(SDB, "ST-SER-2", "GPT ")],
        "partitions": [part("sda1", SDA, gpt=BASIC), part("sdb1", SDB, gpt=BASIC)]}
    yield "the volume's path is another device", one, [vol("sda1", "/dev/sdb1")], {
        "disks": [disk(SDA, "WD-SER-1", "MBR")], "partitions": [part("sda1", SDA, mbr=0x83)]}
    yield "the inventory puts the partition on the other disk", two, [vol("sda1")], {
        "disks": [disk(SDA, "WD-SER-1", "MBR"), disk(SDB, "ST-SER-2", "MBR")],
        "partitions": [part("sda1", SDB, mbr=0x83)]}
    yield "drives without a usable identity", [drive("sda", SDA, "WD-SER-1", model=None),
                                               drive("sdb", SDB, "0000000")], \
        [vol("sda1"), vol("sdb1")], {
            "disks": [disk(SDA, "WD-SER-1", "MBR"), disk(SDB, "0000000", "MBR")],
            "partitions": [part("sda1", SDA, mbr=0x83), part("sdb1", SDB, mbr=0x83)]}
    yield "a whole-disk file system", one, [vol("sda")], {
        "disks": [disk(SDA, "WD-SER-1", "MBR")], "partitions": [part("sda", SDA, mbr=0x83)]}


def main():
    none = lambda v: "\\N" if v is None else str(v)
    for name, drives, volumes, inventory in cases():
        inventory.setdefault("media", [])
        inventory.setdefault("legacy", [])
        case = {"drives": drives, "volumes": volumes, "whole_disks": WHOLE,
                "inventory": inventory}
        identities, mapping = volume_map(case)
        out = [["case", name], ["document", json.dumps(inventory)]]
        out += [["drive", d["id"], d["path"], d["number"], none(d["serial"]), none(d["model"])]
                for d in drives]
        out += [["volume", v["id"], v["path"]] for v in volumes]
        out += [["whole", w["name"], w["number"], w["dev_path"]] for w in WHOLE]
        out += [["identity", i] for i in identities]
        out += [["map", v, p] for v, p in sorted(mapping.items())]
        out.append(["end"])
        for record in out:
            print("\t".join(str(x) for x in record))


if __name__ == "__main__":
    main()
