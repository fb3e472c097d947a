#!/usr/bin/env python3
"""Plays the source page's rescue tools against `kld-inspect command --serve`.

  rescue_flow.py lostparts DRIVER FIXTURES WORK
      open_disk_image of wiped.img, find_lost_partitions in both sweeping
      depths against the layout sfdisk wrote and fsstat's types, each found
      volume selected and scanned against fls on the undamaged disk, the
      report's ticket used up, and a stop during a long search.
  rescue_flow.py acquire DRIVER SOURCE DEST_DIR SAME_DISK_DIR MEMORY_DIR [STOP]
      the destination check, an imaging run polled every 500 ms to its end,
      the image against the source (cmp), with STOP: stopped while running
      and resumed; a resume of the complete image; the image opened again.
  rescue_flow.py scanned DRIVER SOURCE LAYOUT ORIGINALS DEST_DIR MEMORY_DIR DATA SAME_DISK_DATA
                         DEVICE
      a user's road over one session: the source scanned quick, then imaged
      onto the other disk (sha256sum of the image against the source's),
      searched for lost partitions (against LAYOUT) and its deleted files
      recovered (against the copies in ORIGINALS), all under the session's own hold
      on its disk; a second driver process finds that disk held (DEVICE is
      the name the refusal gives it); recovery and saves onto the source's
      disk refused as overlapping it, a folder in memory taking both; the
      session saved there reopened by a third process; missing folders
      refused by the destination check; DATA holds the first process's
      default settings (another disk), SAME_DISK_DATA those of a last one
      whose default cache folder lies on the source's disk.

Prints one line per mismatch, then the end line (KLD_COMPARED) only when it
got as far as comparing.
"""
import filecmp
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

END = os.environ.get("KLD_COMPARED", "--- compared ---")
problems = []


def problem(text):
    problems.append(text)
    print(text, flush=True)


class Serve:
    """One driver; requests by id, replies matched by id in any order, event
    lines kept in order. OPTIONS go to the driver before --serve."""

    def __init__(self, driver, data=None, options=()):
        args = [driver, "command"] + (["--data", data] if data else []) + list(options)
        self.proc = subprocess.Popen(args + ["--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.replies = {}
        self.events = []
        self.cv = threading.Condition()
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            obj = json.loads(line, object_pairs_hook=ordered)
            with self.cv:
                if "event" in obj:
                    self.events.append(obj)
                else:
                    self.replies[obj.get("id")] = obj
                self.cv.notify_all()
        with self.cv:
            self.replies["eof"] = None
            self.cv.notify_all()

    def send(self, command, args=None):
        self.next_id += 1
        rid = f"r{self.next_id}"
        self.proc.stdin.write(json.dumps({"id": rid, "command": command, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        return rid

    def wait(self, rid, timeout=600):
        deadline = time.time() + timeout
        with self.cv:
            while rid not in self.replies:
                if "eof" in self.replies or time.time() > deadline:
                    raise RuntimeError(f"no reply to {rid}")
                self.cv.wait(1)
            return self.replies.pop(rid)

    def call(self, command, args=None):
        """(ok, reply or error text)."""
        r = self.wait(self.send(command, args))
        return (True, r["reply"]) if r["ok"] else (False, r["error"])

    def must(self, command, args=None):
        ok, value = self.call(command, args)
        if not ok:
            raise RuntimeError(f"{command} {args}: {value}")
        return value

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait(timeout=600) != 0:
            problem(f"driver exited with {self.proc.returncode}")


class Keys(dict):
    """A JSON object that remembers its keys as written."""
    order = ()


def ordered(pairs):
    obj = Keys(pairs)
    obj.order = tuple(k for k, _ in pairs)
    return obj


def keys_ascending(where, obj):
    if list(obj.order) != sorted(obj.order):
        problem(f"{where}: keys not ascending: {list(obj.order)}")


def expect(where, got, want):
    if got != want:
        problem(f"{where}: expected {want!r}, got {got!r}")


def fsstat_type(image, sector):
    out = subprocess.run(["fsstat", "-o", str(sector), image], capture_output=True, text=True,
                         check=True).stdout
    m = re.search(r"^File System Type: (\S+)", out, re.M)
    return m.group(1) if m else None


def fls_files(image, sector, deleted_only):
    """Paths (lower case) of the regular files fls lists, system files left out."""
    args = ["fls", "-r", "-p", "-o", str(sector), image]
    if deleted_only:
        args.insert(1, "-d")
    out = subprocess.run(args, capture_output=True, check=True).stdout.decode("utf-8", "replace")
    files = set()
    for line in out.splitlines():
        head, _, path = line.partition(":\t")
        if not re.match(r"r/r \S+$", head.replace("* ", "")):
            continue
        if path.split("/")[0].startswith("$") or ":" in path or "(Volume Label Entry)" in path:
            continue
        files.add(path.lower())
    return files


def our_files(serve, session):
    rows, start = [], 0
    while True:
        page = serve.must("list_candidates", {"session": session, "start": start, "limit": 4000})
        rows += page
        if len(page) < 4000:
            break
        start += len(page)
    files = set()
    for r in rows:
        if r["directory"]:
            continue
        # "Volume / " and the path inside the volume, backslashed.
        path = r["path"].removeprefix("Volume / ").replace("\\", "/").strip("/")
        if path.split("/")[0].startswith("$"):
            continue
        files.add(path.lower())
    return files, rows


def wait_scan(serve):
    for _ in range(1200):
        state = serve.must("get_scan_state")
        if state["state"] in ("completed", "partial", "limited", "cancelled", "failed", "idle"):
            return state
        time.sleep(0.5)
    raise RuntimeError("scan did not end")


def find(serve, source, depth, sector=512, start="0", end=None):
    return serve.call("find_lost_partitions", {"sourceId": source, "sector": sector,
                                               "depth": depth, "start": start, "end": end})


def lostparts(driver, fixtures, work):
    d_img = os.path.join(fixtures, "d.img")
    wiped = os.path.join(fixtures, "wiped.img")
    layout = [line.split() for line in open(os.path.join(fixtures, "layout.txt"))]
    layout = [(name, int(start), int(sectors)) for name, start, sectors in layout]
    serve = Serve(driver)
    opened = serve.must("open_disk_image", {"path": wiped})
    source = opened["source"]["id"]

    def openable(report):
        return {int(r["start"]): r for r in report["candidates"] if r["can_open"]}

    for depth in ("thorough", "aligned"):
        ok, report = find(serve, source, depth)
        if not ok:
            problem(f"{depth}: {report}")
            continue
        keys_ascending(f"{depth} report", report)
        expect(f"{depth} report keys", len(report.order), 11)
        for r in report["candidates"]:
            keys_ascending(f"{depth} row {r['index']}", r)
            expect(f"{depth} row keys", len(r.order), 13)
        want = [(s, n) for _, s, n in layout if depth == "thorough" or s % 2048 == 0]
        got = sorted((int(r["start"]) // 512, int(r["length"]) // 512)
                     for r in openable(report).values())
        expect(f"{depth}: volumes (sector, sectors)", got, sorted(want))
        for name, start, _ in layout:
            row = openable(report).get(start * 512)
            if row is None:
                continue
            expect(f"{depth} {name}: relation", row["relation"], "unlisted")
            expect(f"{depth} {name}: file system", row["filesystem"], fsstat_type(d_img, start))

    # Each volume: a fresh thorough search, its candidate selected and scanned.
    for name, start, sectors in layout:
        for live in (False, True):
            ok, report = find(serve, source, "thorough")
            if not ok:
                problem(f"{name}: {report}")
                continue
            row = openable(report).get(start * 512)
            if row is None:
                problem(f"{name}: no candidate at sector {start}")
                continue
            args = {"ticket": report["ticket"], "index": row["index"],
                    "acknowledgeConflict": False, "includeLive": live}
            ok, picked = serve.call("select_lost_partition", args)
            if not ok:
                problem(f"{name}: select: {picked}")
                continue
            expect(f"{name}: row keys", list(picked.order),
                   ["id", "name", "filesystem", "total", "free", "kind", "image"])
            if not re.fullmatch(r"virtual-image-[0-9]+", picked["id"]):
                problem(f"{name}: id {picked['id']}")
            mark = "live + deleted" if live else "deleted only"
            expect(f"{name}: name", picked["name"],
                   f"wiped.img [virtual {start * 512}+{sectors * 512}; {mark}]")
            expect(f"{name}: again", serve.call("select_lost_partition", args),
                   (False, "Partition search report changed; search again"))
            session = serve.must("start_scan", {"sourceId": picked["id"], "mode": "quick"})
            final = wait_scan(serve)
            if final["state"] != "completed":
                problem(f"{name}: scan ended {final['state']}: {final.get('message')}")
            ours, rows = our_files(serve, session)
            theirs = fls_files(d_img, start, not live)
            if live and not theirs:
                problem(f"{name}: fls lists no file")
            for p in sorted(ours ^ theirs):
                problem(f"{name} ({mark}): {p} listed by {'us' if p in ours else 'fls'} only")

    # A stop during a long search: the search answers the cancel, keeps no
    # report and frees the slot.
    big = os.path.join(work, "src", "sparse.img")
    with open(big, "wb") as f:
        f.truncate(64 << 30)
    big_id = serve.must("open_disk_image", {"path": big})["source"]["id"]
    rid = serve.send("find_lost_partitions", {"sourceId": big_id, "sector": 512,
                                              "depth": "thorough", "start": "0", "end": None})
    for _ in range(2000):
        if serve.must("get_scan_state")["cache_busy"]:
            break
        time.sleep(0.01)
    serve.must("cancel_scan")
    r = serve.wait(rid)
    expect("stopped search", (r["ok"], r.get("error")), (False, "Source verification cancelled"))
    ok, report = find(serve, big_id, "table")
    if not ok:
        problem(f"after the stop: {report}")
    serve.close()


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def poll(serve, ticket, stop_when_running=False):
    """Polls acquisition_status every 500 ms; (states seen, last status)."""
    seen = []
    while True:
        status = serve.must("acquisition_status", {"ticket": ticket})
        expect("status keys", list(status.order),
               ["ticket", "path", "state", "stop", "error", "progress"])
        keys_ascending("progress", status["progress"])
        if not seen or seen[-1] != status["state"]:
            seen.append(status["state"])
        if status["state"] == "running" and stop_when_running:
            serve.must("control_acquisition", {"ticket": ticket, "action": "stop"})
            stop_when_running = False
        if status["state"] not in ("verifying", "running", "paused", "stopping"):
            return seen, status
        time.sleep(0.5)


def acquire(driver, source, dest_dir, same_disk_dir, memory_dir, stop=False):
    serve = Serve(driver)
    src_id = serve.must("open_disk_image", {"path": source})["source"]["id"]
    name = os.path.basename(source).rsplit(".", 1)[0]
    dest = os.path.join(dest_dir, name + ".kld.img")
    check = serve.must("check_acquisition_destination",
                       {"sourceId": src_id, "path": dest, "resume": False})
    expect("check keys", list(check.order), ["free", "map"])
    expect("check map", check["map"], dest + ".kldmap")
    if not check["free"].isdigit():
        problem(f"free {check['free']!r}")
    different = (False, "Acquisition requires a different physical destination disk")
    for folder in (same_disk_dir, memory_dir):
        expect(f"check in {folder}", serve.call(
            "check_acquisition_destination",
            {"sourceId": src_id, "path": os.path.join(folder, "x.kld.img"), "resume": False}),
            different)
    source_sha = sha256_of(source)
    args = {"sourceId": src_id, "path": dest, "resume": False, "retry": True}
    ticket = serve.must("start_acquisition", args)
    expect("first ticket", ticket, "1")
    seen, status = poll(serve, ticket, stop_when_running=stop)
    if stop:
        expect("stopped run", (status["state"], status["stop"]), ("finished", "cancelled"))
        if "running" not in seen:
            problem(f"states seen {seen}")
        rescued, total = int(status["progress"]["rescued"]), int(status["progress"]["total"])
        if not 0 <= rescued < total:
            problem(f"stopped at {rescued} of {total}")
        ticket = serve.must("start_acquisition", dict(args, resume=True))
        seen, status = poll(serve, ticket)
    expect("run", (status["state"], status["stop"], status["error"]), ("finished", "complete", ""))
    if seen[0] not in ("verifying", "running"):
        problem(f"states seen {seen}")
    expect("progress", (status["progress"]["rescued"], status["progress"]["bad"]),
           (str(os.path.getsize(source)), "0"))
    if not filecmp.cmp(source, dest, shallow=False):
        problem("image differs from the source (cmp)")
    # A resume of the complete image ends at once and changes neither file.
    map_sha = sha256_of(dest + ".kldmap")
    ticket = serve.must("start_acquisition", dict(args, resume=True))
    _, status = poll(serve, ticket)
    expect("resume of the complete image", (status["state"], status["stop"]),
           ("finished", "complete"))
    expect("map after that resume", sha256_of(dest + ".kldmap"), map_sha)
    expect("image after that resume", sha256_of(dest), source_sha)
    expect("control of an ended job",
           serve.call("control_acquisition", {"ticket": ticket, "action": "pause"}),
           (False, "Acquisition is no longer running"))
    opened = serve.must("open_disk_image", {"path": dest})["source"]
    if not re.fullmatch(r"acquisition-image-[0-9]+", opened["id"]):
        problem(f"opened image id {opened['id']}")
    expect("opened image file system", opened["filesystem"], "Mapped acquisition")
    expect("source unchanged", sha256_of(source), source_sha)
    serve.close()


OVERLAP = ("Destination overlaps the source physical disk. Select another disk or explicitly "
           "acknowledge the overwrite risk.")
CACHE_OVERLAP = ("Cache not saved: storage overlaps the scan source. Choose a folder on another "
                 "physical disk.")
MISSING = "Select an existing destination folder"


def foreign(device):
    return (f"Physical disk {device} is reserved by another Keldara session or output operation. "
            "Choose another disk or close that session.")


def sha256sum(path):
    """The independent tool's digest of a file."""
    out = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout
    return out.split()[0]


def scan_quick(serve, source):
    """The scan's end, once its automatic save (if any) has ended too."""
    session = serve.must("start_scan", {"sourceId": source, "mode": "quick"})
    final = wait_scan(serve)
    for _ in range(1200):
        if not final["cache_busy"]:
            break
        time.sleep(0.5)
        final = serve.must("get_scan_state")
    if final["state"] != "completed":
        problem(f"the scan ended {final['state']}: {final.get('message')}")
    return session, final


def recover_to(serve, session, ids, dest, allow=False):
    return serve.call("recover_files", {"session": session, "ids": ids, "destination": dest,
                                        "preserve": True, "allowSameDisk": allow, "mode": None,
                                        "policy": None, "request": None})


def files_under(folder):
    out = {}
    for root, _, names in os.walk(folder):
        for n in names:
            out.setdefault(n, []).append(sha256_of(os.path.join(root, n)))
    return out


def check_written(where, got, ids, folder, originals):
    """The batch wrote every id, each file with its original's bytes."""
    ok, summary = got
    if not ok:
        problem(f"{where}: refused: {summary}")
        return
    if summary["written"] != len(ids) or summary["failed"] != 0:
        problem(f"{where}: summary {summary}")
    files = files_under(folder)
    want = {name: [sha256_of(os.path.join(originals, name))] for name in os.listdir(originals)}
    expect(f"{where}: the files and their digests", files, want)


def scanned(driver, source, layout_path, originals, dest_dir, memory_dir, data, same_disk_data,
            device):
    layout = [line.split() for line in open(layout_path)]
    source_sha = sha256sum(source)
    source_dir = os.path.dirname(source)
    a = Serve(driver, data)
    src_id = a.must("open_disk_image", {"path": source})["source"]["id"]
    session, final = scan_quick(a, src_id)
    # The scan-end save went to the default folder on the other disk.
    sessions = os.path.join(os.path.realpath(data), "sessions")
    if not final["cache_status"].startswith(f"Cache saved: {sessions}/"):
        problem(f"the scan-end save: {final['cache_status']}")

    # Imaged right after the scan, under the scan's hold on the disk.
    dest = os.path.join(dest_dir, "scanned.kld.img")
    ticket = a.must("start_acquisition", {"sourceId": src_id, "path": dest, "resume": False,
                                          "retry": False})
    _, status = poll(a, ticket)
    expect("imaging after the scan", (status["state"], status["stop"], status["error"]),
           ("finished", "complete", ""))
    expect("the image against sha256sum of the source", sha256sum(dest), source_sha)

    # A lost-partition search of the same source in the same session.
    ok, report = find(a, src_id, "table")
    if not ok:
        problem(f"lost partitions after the scan: {report}")
    else:
        got = sorted(int(r["start"]) // 512 for r in report["candidates"] if r["can_open"])
        expect("lost partitions after the scan", got, sorted(int(s) for _, s, _ in layout))

    # Recovery of the listed files onto the other disk.
    rows = []
    while True:
        page = a.must("list_candidates", {"session": session, "start": len(rows), "limit": 4000})
        rows += page
        if len(page) < 4000:
            break
    # The files deleted from the source, by their names.
    names = sorted(os.listdir(originals))
    ids = sorted(r["id"] for r in rows if not r["directory"] and r["recoverable"]
                 and r["name"] in names)
    expect("the deleted files the scan listed",
           sorted(r["name"] for r in rows if r["id"] in ids), names)
    out = os.path.join(dest_dir, "recovered")
    os.makedirs(out)
    check_written("recovery after imaging", recover_to(a, session, ids, out), ids, out, originals)

    # Another process finds the disk held: the foreign-reservation text.
    b = Serve(driver)
    other = b.must("open_disk_image", {"path": source})["source"]["id"]
    expect("a scan by a second process", b.call("start_scan", {"sourceId": other, "mode": "quick"}),
           (False, foreign(device)))
    other_ticket = b.must("start_acquisition", {"sourceId": other, "retry": False, "resume": False,
                                                "path": os.path.join(dest_dir, "other.kld.img")})
    _, other_status = poll(b, other_ticket)
    expect("imaging by a second process", (other_status["state"], other_status["error"]),
           ("failed", foreign(device)))
    b.close()

    # The source's own disk: refused as overlapping it, not as held.
    beside = tempfile.mkdtemp(prefix="beside.", dir=source_dir)
    expect("recovery beside the source", recover_to(a, session, ids, beside), (False, OVERLAP))
    expect("a save beside the source", a.call("save_session", {"folder": source_dir}),
           (False, CACHE_OVERLAP))
    if os.listdir(beside):
        problem(f"a refused recovery wrote {os.listdir(beside)}")
    acknowledged = tempfile.mkdtemp(prefix="acknowledged.", dir=source_dir)
    check_written("recovery beside the source, acknowledged",
                  recover_to(a, session, ids, acknowledged, allow=True), ids, acknowledged,
                  originals)

    # Missing folders: the destination check's own text.
    missing = os.path.join(dest_dir, "no-such-folder")
    expect("check of a missing folder",
           a.call("check_destination", {"session": session, "destination": missing}),
           (False, MISSING))
    expect("recovery into a missing folder", recover_to(a, session, ids, missing), (False, MISSING))
    expect("salvage into a missing folder",
           a.call("recover_salvaged", {"session": session, "id": ids[0], "destination": missing,
                                       "preserve": False, "allowSameDisk": False, "policy": None}),
           (False, MISSING))
    if os.path.exists(missing):
        problem("a refused recovery made the missing folder")

    # A folder in memory lies on no disk: it takes a recovery and a save.
    expect("check of a folder in memory",
           a.call("check_destination", {"session": session, "destination": memory_dir}),
           (True, False))
    in_memory = os.path.join(memory_dir, "recovered")
    os.makedirs(in_memory)
    check_written("recovery into memory", recover_to(a, session, ids, in_memory), ids, in_memory,
                  originals)
    ok, saved = a.call("save_session", {"folder": memory_dir})
    path = None
    if not ok or not saved.startswith("Cache saved: "):
        problem(f"a save into memory: {saved}")
    else:
        path = saved[len("Cache saved: "):].split(" \u00b7 ")[0]
        if os.path.dirname(path) != os.path.realpath(memory_dir):
            problem(f"saved as {path}")
    found = a.must("get_scan_state")["found"]
    a.close()

    if path:
        c = Serve(driver, data)
        reopened = c.call("open_session", {"path": path})
        if not reopened[0]:
            problem(f"reopening the session saved in memory: {reopened[1]}")
        else:
            expect("the reopened session", (reopened[1]["state"], reopened[1]["found"]),
                   ("completed", found))
        c.close()

    # Default settings with the data folder on the source's disk: the
    # scan-end save and a later one both say the folder overlaps.
    d = Serve(driver, same_disk_data)
    again = d.must("open_disk_image", {"path": source})["source"]["id"]
    _, ended = scan_quick(d, again)
    expect("the scan-end save beside the source", ended["cache_status"], CACHE_OVERLAP)
    expect("a default save beside the source", d.call("save_session", {"folder": None}),
           (False, CACHE_OVERLAP))
    d.close()
    expect("the source after everything", sha256sum(source), source_sha)


def play(road):
    """Runs one road: its mismatches as it goes, then the end line only when
    it got as far as comparing; the exit status."""
    try:
        road()
    except Exception as e:  # the flow could not go on: no end line
        print(f"flow failed: {e!r}")
        return 1
    print(END)
    return 0


def main():
    if sys.argv[1] == "lostparts":
        return play(lambda: lostparts(*sys.argv[2:5]))
    if sys.argv[1] == "scanned":
        return play(lambda: scanned(*sys.argv[2:11]))
    return play(lambda: acquire(*sys.argv[2:7], stop=len(sys.argv) > 7 and sys.argv[7] == "stop"))


if __name__ == "__main__":
    sys.exit(main())
