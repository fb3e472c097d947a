#!/usr/bin/env python3
"""source_cmd_flow.py DRIVER FAT16_IMG WORKDIR: the front end's first road
through `kld-inspect command --serve`, held against the field's tools.

- list_sources: this machine's disks and volumes as lsblk lists them, then
  the images by byte order of name, one "healthRevision" per answer and the
  next one on the next call; under KLD_INSPECT_INVENTORY the storage block
  python3 derives from the document it wrote.
- open_disk_image of the FAT image and of its copies (VHD fixed and dynamic,
  VHDX, VMDK by qemu-img, E01 by ewfacquire, a Split RAW set by split): the
  ids, file system texts and sizes (qemu-img info, ewfinfo); the .001 asks for
  its count, open_split_image registers it, the RAW again answers its id.
- a quick scan of each copy, polled, paged by 4000: the deleted rows are the
  ones fls -r -d -p lists for that copy.
- a 512 MiB FAT32 image of 20,000 files: pause, resume and cancel give
  "paused", "scanning", "cancelling", "cancelled"; rows found stay listed.
- the refusals of bad input, and no input byte changed.

Prints one line per mismatch, then the end line (KLD_COMPARED).
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

END = os.environ.get("KLD_COMPARED", "--- compared ---")
PROBLEMS = []


def problem(text):
    PROBLEMS.append(text)


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kw).stdout


class Serve:
    """One driver in --serve mode; each call waits for its own reply."""

    def __init__(self, driver, env=None):
        self.proc = subprocess.Popen([driver, "command", "--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.next = 0

    def call(self, command, args=None):
        self.next += 1
        rid = self.next
        self.proc.stdin.write(json.dumps({"id": rid, "command": command, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the driver ended before answering {command}")
            reply = json.loads(line)
            if reply.get("id") == rid:
                return reply

    def ok(self, command, args=None):
        reply = self.call(command, args)
        if not reply["ok"]:
            raise RuntimeError(f"{command} {args}: {reply['error']}")
        return reply["reply"]

    def close(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=120)
        if rc != 0:
            problem(f"the driver exited with {rc}")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# ---------------------------------------------------------------------------
# list_sources

def disk_number(majmin):
    major, minor = (int(x) for x in majmin.split(":"))
    return (major << 20) | minor


def lsblk_view():
    """(physical ids, volume ids, kname -> packed number) as lsblk sees them."""
    doc = json.loads(run("lsblk", "-J", "-b", "-O"))
    physical, volumes, numbers = set(), set(), {}

    def walk(dev):
        numbers[dev["kname"]] = disk_number(dev["maj:min"])
        mounts = [m for m in (dev.get("mountpoints") or []) if m and not m.startswith("[")]
        if mounts:
            volumes.add("volume-" + dev["kname"])
        for child in dev.get("children") or []:
            walk(child)

    for dev in doc["blockdevices"]:
        if dev["type"] in ("disk", "loop") and int(dev["size"] or 0) > 0:
            physical.add(f"physical-{disk_number(dev['maj:min'])}")
        walk(dev)
    return physical, volumes, numbers


def name_key(row):
    return row["name"].encode("utf-8")


def check_list_shape(rows, label):
    revisions = {r["healthRevision"] for r in rows}
    if len(revisions) != 1:
        problem(f"{label}: healthRevision values {sorted(revisions)}")
    kinds = [("image" if r["image"] else "physical" if r["id"].startswith("physical-")
              else "volume") for r in rows]
    order = {"volume": 0, "physical": 1, "image": 2}
    if [order[k] for k in kinds] != sorted(order[k] for k in kinds):
        problem(f"{label}: rows out of order {[r['id'] for r in rows]}")
    images = [r for r in rows if r["image"]]
    if [name_key(r) for r in images] != sorted(name_key(r) for r in images):
        problem(f"{label}: images not in byte order of name {[r['name'] for r in images]}")
    for r in images:
        if (r["partitionType"], r["partitionStyle"], r["status"], r["mediaType"],
                r["busType"]) != (None, None, [], None, None) or "deviceInfo" in r:
            problem(f"{label}: image row {r['id']} carries storage details")
    return revisions.pop() if len(revisions) == 1 else None


def check_storage_rows(rows):
    """The storage blocks of the disks against sysfs and findmnt: the serial
    the disk reports, and the disk that holds "/" marked and lettered so."""
    root = json.loads(run("findmnt", "-J", "/"))["filesystems"][0]["source"]
    root_kname = os.path.basename(root)
    for r in rows:
        if not r["id"].startswith("physical-"):
            continue
        info = r.get("deviceInfo")
        kname = next((k for k in os.listdir("/sys/block")
                      if os.path.exists(f"/sys/block/{k}/dev") and
                      f"physical-{disk_number(open(f'/sys/block/{k}/dev').read().strip())}"
                      == r["id"]), None)
        if kname is None:
            problem(f"{r['id']}: no disk of that number in /sys/block")
            continue
        serial_file = f"/sys/block/{kname}/serial"
        if os.path.exists(serial_file):
            want = open(serial_file).read().strip() or None
            got = info.get("serialNumber") if info else None
            if got != want:
                problem(f"{r['id']}: serialNumber {got!r}, sysfs {want!r}")
        # A virtio disk is a virtual bus with no media type.
        if "/virtio" in os.path.realpath(f"/sys/block/{kname}/device"):
            if (r["busType"], r["mediaType"]) != ("Virtual", None):
                problem(f"{r['id']} on virtio: busType {r['busType']!r}, "
                        f"mediaType {r['mediaType']!r}")
        holds_root = root_kname == kname or os.path.exists(f"/sys/block/{kname}/{root_kname}")
        if holds_root:
            if "System" not in r["status"]:
                problem(f"{r['id']} holds / but its status is {r['status']}")
            if not info or "/" not in info["driveLetters"]:
                problem(f"{r['id']} holds / but lists {info and info['driveLetters']}")


def check_sources(driver, fat):
    serve = Serve(driver)
    # Other programs attach loop devices at any time: a list is compared
    # with lsblk's views just before and after it, which must agree.
    for _ in range(5):
        seen_before = lsblk_view()
        first = serve.ok("list_sources")
        physical, volumes, numbers = lsblk_view()
        if seen_before[:2] == (physical, volumes):
            break
    ours_physical = {r["id"] for r in first if r["id"].startswith("physical-")}
    ours_volumes = {r["id"] for r in first if r["id"].startswith("volume-")}
    if ours_physical != physical:
        problem(f"physical rows {sorted(ours_physical)}, lsblk {sorted(physical)}")
    if ours_volumes != volumes:
        problem(f"volume rows {sorted(ours_volumes)}, lsblk {sorted(volumes)}")
    if not physical:
        problem("lsblk lists no disk to compare with")
    r1 = check_list_shape(first, "first list")
    check_storage_rows(first)
    # Two images whose names sort by bytes: a capital before a small letter.
    work = os.path.dirname(fat)
    for name in ("zeta.img", "Zulu.img", "alpha.img"):
        shutil.copyfile(fat, os.path.join(work, name))
        serve.ok("open_disk_image", {"path": os.path.join(work, name)})
    second = serve.ok("list_sources")
    r2 = check_list_shape(second, "second list")
    if r1 is None or r2 is None or int(r2) != int(r1) + 1:
        problem(f"healthRevision {r1} then {r2}")
    names = [r["name"] for r in second if r["image"]]
    if names != ["Zulu.img", "alpha.img", "zeta.img"]:
        problem(f"image rows {names}")
    serve.close()
    return numbers


def check_inventory(driver, work, numbers):
    """The storage block python3 predicts from a document it wrote: a GPT
    disk whose basic-data partition's type is in capitals and braces."""
    volume = next((k for k in sorted(numbers) if f"volume-{k}" in lsblk_view()[1]), None)
    if volume is None:
        problem("no mounted volume to describe")
        return
    disk = next(k for k in numbers if volume.startswith(k) and os.path.exists(f"/sys/block/{k}"))
    number = numbers[disk]
    doc = {
        "disks": [{"Number": number, "UniqueId": disk, "SerialNumber": " SER-1 ",
                   "Model": "Model One", "PartitionStyle": "GPT", "BusType": "SATA",
                   "IsSystem": False, "IsBoot": False, "IsOffline": False,
                   "IsReadOnly": False}],
        "partitions": [{"DiskNumber": number, "KernelName": volume,
                        "GptType": "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}",
                        "MountPoints": ["/"]}],
        "media": [], "legacy": []}
    path = os.path.join(work, "inventory.json")
    with open(path, "w") as f:
        json.dump(doc, f)
    # What the rules give: the disk's style and bus on both rows, the
    # partition's type name on the volume.
    want_volume = ("GPT", "Basic Data", "SATA")
    env = dict(os.environ, KLD_INSPECT_INVENTORY=path)
    serve = Serve(driver, env)
    rows = {r["id"]: r for r in serve.ok("list_sources")}
    v = rows.get(f"volume-{volume}")
    p = rows.get(f"physical-{number}")
    if not v or not p:
        problem(f"rows of {volume} and its disk missing: {sorted(rows)}")
    else:
        got = (v["partitionType"], v["partitionStyle"], v["busType"])
        if got != want_volume:
            problem(f"volume-{volume} storage {got}, python3 {want_volume}")
        if (p["partitionType"], p["busType"]) != ("GPT", "SATA"):
            problem(f"physical-{number} storage {(p['partitionType'], p['busType'])}")
    # A document that does not parse: rows without details.
    for bad in ('{"disks":[],"disks":[],"partitions":[],"media":[],"legacy":[]}',
                '{"disks":"x","partitions":[],"media":[],"legacy":[]}',
                '{"disks":[],"partitions":[],"media":[],"legacy":[]} x',
                '{"disks":[{"Number":1'):
        with open(path, "w") as f:
            f.write(bad)
        rows = serve.ok("list_sources")
        for r in rows:
            if (r["partitionType"], r["partitionStyle"], r["status"], r["busType"]) != \
                    (None, None, [], None) or "deviceInfo" in r:
                problem(f"document {bad!r}: row {r['id']} has details")
                break
    serve.close()


# ---------------------------------------------------------------------------
# Images and quick scans

def fls_deleted(image, kind):
    """(path, directory) of fls -r -d -p's deleted entries, as scan rows show
    them; orphans, reused entries and labels aside."""
    args = ["fls", "-r", "-d", "-p"]
    if kind:
        args += ["-i", kind]
    out = subprocess.run(args + [image], capture_output=True, check=True).stdout
    rows = []
    for line in out.decode("utf-8", "surrogateescape").splitlines():
        head, _, p = line.partition(":\t")
        m = re.match(r"(\S)/(\S) (\* )?([0-9-]+)(\(realloc\))?$", head)
        if not m or not m.group(3) or m.group(5) or p.startswith("$OrphanFiles"):
            continue
        if p.endswith("(Volume Label Entry)") or m.group(2) in "vV":
            continue
        rows.append((p.lower(), m.group(2) == "d"))
    return sorted(rows)


def scan_rows(serve, source_id, mode="quick"):
    session = serve.ok("start_scan", {"sourceId": source_id, "mode": mode})
    deadline = time.time() + 300
    while True:
        state = serve.ok("get_scan_state")
        if state["state"] not in ("scanning", "paused", "cancelling"):
            break
        if time.time() > deadline:
            raise RuntimeError(f"scan of {source_id} did not end")
        time.sleep(0.1)
    rows = []
    while True:
        page = serve.ok("list_candidates", {"session": session, "start": len(rows), "limit": 4000})
        if len(page) > 4000:
            problem(f"{source_id}: a page of {len(page)} rows")
        if not page:
            break
        rows += page
    if len(rows) != state["available"]:
        problem(f"{source_id}: {len(rows)} rows paged, {state['available']} available")
    return state, rows


def as_fls(rows):
    out = []
    for r in rows:
        if r["deletion"] != "Deleted":
            continue
        path = r["path"].split(" / ", 1)[1]
        p = "/".join("_" + x[1:] if x.startswith("?") else x for x in path.split("\\"))
        out.append((p.lower(), r["directory"]))
    return sorted(out)


def make_copies(fat, work):
    raw = os.path.join(work, "disk.img")
    shutil.copyfile(fat, raw)
    c = {}
    c["fixed.vhd"] = ("vhd-image-", "VHD Fixed", "vhd")
    run("qemu-img", "convert", "-q", "-f", "raw", "-O", "vpc", "-o",
        "subformat=fixed,force_size=on", raw, os.path.join(work, "fixed.vhd"))
    c["dynamic.vhd"] = ("vhd-image-", "VHD Dynamic", "vhd")
    run("qemu-img", "convert", "-q", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic", raw,
        os.path.join(work, "dynamic.vhd"))
    c["dynamic.vhdx"] = ("vhdx-image-", "VHDX Dynamic", None)
    run("qemu-img", "convert", "-q", "-f", "raw", "-O", "vhdx", "-o", "subformat=dynamic", raw,
        os.path.join(work, "dynamic.vhdx"))
    c["sparse.vmdk"] = ("vmdk-image-", "VMDK Sparse", "vmdk")
    run(os.path.join(os.environ["KLD_SOURCE_DIR"], "tests/fixtures/qemu-vmdk.sh"), "-q", "-f",
        "raw", "-O", "vmdk", "-o", "subformat=monolithicSparse", raw,
        os.path.join(work, "sparse.vmdk"))
    c["DISK.E01"] = ("ewf-image-", "E01", "ewf")
    run("ewfacquire", "-u", "-q", "-t", os.path.join(work, "DISK"), "-c", "none", "-f",
        "encase6", "-C", "case", "-D", "disk", "-e", "examiner", "-E", "1", "-N", "notes", raw)
    os.makedirs(os.path.join(work, "set"))
    run("split", "-b", "4194304", "-d", "-a", "3", "--numeric-suffixes=1", raw,
        os.path.join(work, "set", "disk.raw."))
    return raw, c


QEMU_FORMAT = {".vhd": "vpc", ".vhdx": "vhdx", ".vmdk": "vmdk"}


def logical_size(path):
    if path.endswith(".E01"):
        out = run("ewfinfo", path)
        m = re.search(r"Media size:\s+.*\((\d+) bytes\)", out)
        return int(m.group(1)) if m else None
    fmt = QEMU_FORMAT[os.path.splitext(path)[1]]
    info = json.loads(run("qemu-img", "info", "-f", fmt, "--output=json", path))
    return info["virtual-size"]


def same_disk(path, raw):
    """qemu-img compare for what qemu reads; ewfverify for the E01."""
    if path.endswith(".E01"):
        return subprocess.run(["ewfverify", "-q", path], capture_output=True).returncode == 0
    fmt = QEMU_FORMAT[os.path.splitext(path)[1]]
    return subprocess.run(["qemu-img", "compare", "-q", "-f", fmt, "-F", "raw", path, raw],
                          capture_output=True).returncode == 0


def check_images(driver, fat, work):
    raw, copies = make_copies(fat, work)
    inputs = [os.path.join(work, n) for n in os.listdir(work) if n not in ("fat16.img",)]
    inputs += [os.path.join(work, "set", n) for n in os.listdir(os.path.join(work, "set"))]
    inputs = [p for p in inputs if os.path.isfile(p)]
    hashes = {p: sha256(p) for p in inputs}
    theirs_raw = fls_deleted(raw, None)
    if not theirs_raw:
        problem("fls lists no deleted entry of the FAT image")
    serve = Serve(driver)
    counter = 0
    registered = []
    first = serve.ok("open_disk_image", {"path": raw})
    counter += 1
    want = {"id": f"image-{counter}", "name": "disk.img", "filesystem": "Disk image",
            "total": str(os.path.getsize(raw)), "free": None, "kind": "image", "image": True}
    if first != {"kind": "registered", "source": want}:
        problem(f"disk.img: {first}")
    registered.append((first["source"]["id"], raw, None))
    for name, (prefix, filesystem, kind) in copies.items():
        path = os.path.join(work, name)
        got = serve.ok("open_disk_image", {"path": path})
        counter += 1
        size = logical_size(path)
        want = {"id": f"{prefix}{counter}", "name": name, "filesystem": filesystem,
                "total": str(size), "free": None, "kind": "image", "image": True}
        if got != {"kind": "registered", "source": want}:
            problem(f"{name}: {got}, expected {want}")
        if not same_disk(path, raw):
            problem(f"{name}: the independent reader does not see the FAT image")
        registered.append((got["source"]["id"], path, kind))
    first_segment = os.path.join(work, "set", "disk.raw.001")
    asked = serve.ok("open_disk_image", {"path": first_segment})
    if asked != {"kind": "split_required", "path": first_segment}:
        problem(f"disk.raw.001: {asked}")
    split = serve.ok("open_split_image", {"path": first_segment, "count": 4})
    counter += 1
    want = {"id": f"split-image-{counter}", "name": "disk.raw.001",
            "filesystem": "Split RAW (4 segments)", "total": str(os.path.getsize(raw)),
            "free": None, "kind": "image", "image": True}
    if split != want:
        problem(f"open_split_image: {split}, expected {want}")
    registered.append((split["id"], first_segment, "raw"))
    again = serve.ok("open_disk_image", {"path": raw})
    if again["source"]["id"] != "image-1":
        problem(f"disk.img again: {again}")
    for source_id, path, kind in registered:
        state, rows = scan_rows(serve, source_id)
        if state["state"] != "completed":
            problem(f"{source_id}: scan ended {state['state']}: {state['message']}")
        # fls reads each copy itself where it can, else the raw disk.
        theirs = fls_deleted(path, kind) if kind else theirs_raw
        ours = as_fls(rows)
        for x in sorted(set(ours) - set(theirs)):
            problem(f"{source_id}: we list {x} that fls does not")
        for x in sorted(set(theirs) - set(ours)):
            problem(f"{source_id}: fls lists {x} that we do not")
    serve.close()
    for p, h in hashes.items():
        if sha256(p) != h:
            problem(f"{p} changed")


# ---------------------------------------------------------------------------
# Pause, resume, cancel

def make_big(work):
    img = os.path.join(work, "big.img")
    src = os.path.join(work, "files")
    for d in range(20):
        os.makedirs(os.path.join(src, f"D{d:02d}"))
        for i in range(1000):
            with open(os.path.join(src, f"D{d:02d}", f"F{i:04d}.TXT"), "w") as f:
                f.write(f"file {d} {i}\n" * 8)
    with open(img, "wb") as f:
        f.truncate(512 << 20)
    run("mkfs.fat", "-F", "32", "-n", "BIGVOL", img)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    run("mcopy", "-s", "-i", img, *[os.path.join(src, f"D{d:02d}") for d in range(20)], "::",
        env=env)
    run("mdel", "-i", img, "::/D03/*.TXT", "::/D07/F00*.TXT", env=env)
    shutil.rmtree(src)
    return img


def check_control(driver, work):
    img = make_big(work)
    files = len([l for l in run("fls", "-r", "-p", img).splitlines()
                 if l.startswith("r/r") and not l.endswith("(Volume Label Entry)")])
    if files != 20000:
        problem(f"fls lists {files} files on the 512 MiB image")
    serve = Serve(driver)
    source = serve.ok("open_disk_image", {"path": img})["source"]["id"]
    seen = None
    # A scan may end before the pause reaches it: another one is started.
    for _ in range(5):
        session = serve.ok("start_scan", {"sourceId": source, "mode": "very-deep"})
        states = []
        if serve.call("pause_scan")["ok"]:
            states.append(serve.ok("get_scan_state")["state"])
            if serve.call("resume_scan")["ok"]:
                states.append(serve.ok("get_scan_state")["state"])
                before = serve.ok("list_candidates", {"session": session, "start": 0,
                                                      "limit": 4000})
                if serve.call("cancel_scan")["ok"]:
                    states.append(serve.ok("get_scan_state")["state"])
        while True:
            s = serve.ok("get_scan_state")
            if s["state"] not in ("scanning", "paused", "cancelling"):
                break
            time.sleep(0.05)
        states.append(s["state"])
        if states == ["paused", "scanning", "cancelling", "cancelled"]:
            seen = (session, before, s)
            break
    if not seen:
        problem(f"pause, resume and cancel never seen in order; last {states}")
    else:
        session, before, state = seen
        after = serve.ok("list_candidates", {"session": session, "start": 0, "limit": 4000})
        ids = {r["id"] for r in after}
        if any(r["id"] not in ids for r in before):
            problem("rows listed before the cancel are gone after it")
        if state["available"] < len(before):
            problem(f"{state['available']} rows available after the cancel, {len(before)} before")
        for name in ("pause_scan", "resume_scan"):
            r = serve.call(name)
            want = "No running scan" if name == "pause_scan" else "No paused scan"
            if r["ok"] or r["error"] != want:
                problem(f"{name} after the scan: {r}")
    serve.close()
    # The driver's input ends while a scan runs: the scan is stopped and the
    # driver ends cleanly before the host and display the scan reports to.
    for mode in ("quick", "very-deep"):
        for _ in range(3):
            serve = Serve(driver)
            source = serve.ok("open_disk_image", {"path": img})["source"]["id"]
            serve.ok("start_scan", {"sourceId": source, "mode": mode})
            serve.proc.stdin.close()
            serve.proc.stdout.read()
            rc = serve.proc.wait(timeout=300)
            if rc != 0:
                problem(f"the driver ended with {rc} when its input ended during a {mode} scan")


# ---------------------------------------------------------------------------
# Bad input

def check_refusals(driver, work, fat):
    serve = Serve(driver)
    fifo = os.path.join(work, "pipe.img")
    os.mkfifo(fifo)
    first = os.path.join(work, "set", "disk.raw.001")
    cases = [
        ("open_image", {"path": "/dev/null"}, "Select a regular disk image file"),
        ("open_disk_image", {"path": fifo},
         "Select a non-empty RAW image (.img, .raw, .dd, .bin)"),
        ("open_disk_image", {"path": os.path.join(work, "notes.txt")},
         "Unsupported disk image type. Select RAW, .001, VHD, VHDX, VMDK, E01 or .kld.img."),
        ("open_split_image", {"path": first, "count": 1},
         "Split RAW requires an expected segment count of 2\u2013999"),
    ]
    for size in ("", "1a", "+5", "1" * 21):
        cases.append(("open_split_image", {"path": first, "count": 4, "expectedSize": size},
                      "Invalid expected Split RAW logical size"))
    # A managed acquisition image is never plain RAW, by name or by its map.
    managed = os.path.join(work, "copy.kld.img")
    shutil.copyfile(fat, managed)
    mapped = os.path.join(work, "mapped.img")
    shutil.copyfile(fat, mapped)
    with open(mapped + ".kldmap", "wb") as f:
        f.write(b"KLDMAP01")
    refusal = "Managed acquisition image requires its verified bad-range map"
    cases += [("open_image", {"path": managed}, refusal),
              ("open_disk_image", {"path": mapped}, refusal)]
    for command, args, want in cases:
        r = serve.call(command, args)
        if r["ok"] or r["error"] != want:
            problem(f"{command} {args}: {r}, expected {want!r}")
    through = serve.call("open_disk_image", {"path": managed})
    if through["ok"]:
        problem(f"a .kld.img without a map registered: {through}")
    serve.close()


def main():
    driver, fat, work = sys.argv[1:4]
    before = sha256(fat)
    try:
        local = os.path.join(work, "fat16.img")
        shutil.copyfile(fat, local)
        numbers = check_sources(driver, local)
        check_inventory(driver, work, numbers)
        check_images(driver, local, work)
        check_refusals(driver, work, local)
        check_control(driver, work)
    except (RuntimeError, subprocess.CalledProcessError, OSError, KeyError, ValueError) as e:
        problem(f"stopped: {e}")
    if sha256(fat) != before:
        problem("the fixture image changed")
    for p in PROBLEMS:
        print(p)
    print(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
