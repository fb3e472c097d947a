#!/usr/bin/env python3
"""Sources in a memory folder, through `kld-inspect command --serve`.

memory_cmd_flow.py DRIVER WORK SHM FIXTURE.json

SHM/src holds one FAT image as disk.img (RAW), disk.E01, disk.vhd,
disk.vhdx and disk.vmdk, SHM/split the same image as disk.001 onward; the
fixture names the deleted files fls lists and the SHA-256 of each before it
was deleted. WORK/data, data-a and data-b are the drivers' data folders (on
a disk).

1. Every form opens and scans, and its rows hold every deleted file.
2. The RAW image and the E01 are recovered into memory folders; their saved
   sessions are reopened by the same driver and recovered from again.
3. Two drivers have scanned the RAW image. The first recovers into
   SHM/shared and is stopped (SIGSTOP) while it holds the folder; the
   second's recovery into it is refused with the reservation text and
   writes nothing; the first, let go on, writes every file whole.

One line per mismatch, then KLD_COMPARED.
"""
import json
import os
import signal
import sys
import time

from recover_cmd_flow import END, Driver, check_recovered, deleted_ids, problem, recover, rows_of

FOLDER_LOCK = ".keldara-folder.lock"
RESERVED = ("Physical disk {} is reserved by another Keldara session or output operation. "
            "Choose another disk or close that session.")
# Each source form and the request that opens it.
FORMS = [
    ("RAW", "open_disk_image", "src/disk.img"),
    ("E01", "open_disk_image", "src/disk.E01"),
    ("VHD", "open_disk_image", "src/disk.vhd"),
    ("VHDX", "open_disk_image", "src/disk.vhdx"),
    ("VMDK", "open_disk_image", "src/disk.vmdk"),
    ("Split RAW", "open_split_image", "split/disk.001"),
]
# A stopped recovery that had ended already is tried again with a fresh folder.
ROUNDS = 5


def scan_ended(d):
    """The scan's end as the page waits for it: its automatic save has ended too."""
    while True:
        scan = d.ok("get_scan_state", {})
        if scan["state"] not in ("idle", "scanning", "paused", "cancelling") and \
                not scan["cache_busy"]:
            return scan
        time.sleep(0.1)


def open_and_scan(d, form, command, path, fixture):
    """The source's id, its session and the ids of fls's deleted files."""
    args = {"path": path, "count": 4} if command == "open_split_image" else {"path": path}
    opened = d.ok(command, args)
    source = opened["source"]["id"] if "source" in opened else opened["id"]
    session = d.ok("start_scan", {"sourceId": source, "mode": "quick"})
    scan = scan_ended(d)
    if scan["state"] != "completed":
        problem(f"{form}: the scan ended {scan['state']}: {scan['message']}")
    ids = deleted_ids(rows_of(d, session), fixture)
    if len(ids) != len(fixture["fls_deleted"]):
        problem(f"{form}: {len(ids)} of fls's {len(fixture['fls_deleted'])} deleted files found")
    return source, session, ids


def recovered_into(d, session, ids, out, fixture, what):
    os.makedirs(out)
    r = recover(d, session, sorted(ids), out)
    if not r["ok"]:
        problem(f"{what}: recover_files refused: {r['error']}")
        return None
    return check_recovered(r["reply"], out, ids, fixture, what)


def each_form(driver, work, shm, fixture):
    d = Driver(driver, os.path.join(work, "data"))
    for form, command, path in FORMS:
        source, session, ids = open_and_scan(d, form, command, os.path.join(shm, path), fixture)
        if form not in ("RAW", "E01"):
            continue
        out = os.path.join(shm, "out-" + form)
        digests = recovered_into(d, session, ids, out, fixture, f"{form} recovered into memory")
        # The session saved when the scan ended, reopened: the source is proved
        # the same again, with no disk under it.
        saved = d.ok("session_cache_path", {"session": session})
        if not saved:
            problem(f"the {form} session was not saved")
            continue
        scan = d.ok("open_session", {"path": saved})
        if scan["cache_state"] != "restored" or scan["state"] != "completed":
            problem(f"reopening the {form} session: {scan['cache_state']} {scan['state']} "
                    f"{scan['message']}")
        again = deleted_ids(rows_of(d, scan["session"]), fixture)
        if sorted(again) != sorted(ids):
            problem(f"the reopened {form} session's deleted files have other ids")
        got = recovered_into(d, scan["session"], again, out + "-reopened", fixture,
                             f"{form} recovered after the reopen")
        if got != digests:
            problem(f"the {form} recovery after the reopen gave other digests")
    d.close()


def recovery_started(d, rid):
    """Polls until the batch reports progress; False when it ended first."""
    while True:
        with d.lock:
            if rid in d.replies:
                return False
        s = d.ok("get_scan_state", {})
        p = s.get("recovery_progress")
        if p is not None and p["processed"] >= 1:
            return True


def two_processes(driver, work, shm, fixture):
    first = Driver(driver, os.path.join(work, "data-a"))
    second = Driver(driver, os.path.join(work, "data-b"))
    image = os.path.join(shm, "src/disk.img")
    _, first_session, ids = open_and_scan(first, "RAW (first driver)", "open_disk_image", image,
                                          fixture)
    _, second_session, second_ids = open_and_scan(second, "RAW (second driver)",
                                                  "open_disk_image", image, fixture)
    for n in range(ROUNDS):
        shared = os.path.join(shm, f"shared-{n}")
        os.makedirs(shared)
        rid = first.send("recover_files", {
            "session": first_session, "ids": sorted(ids), "destination": shared,
            "preserve": True, "allowSameDisk": False, "mode": None, "policy": None,
            "request": "first"})
        held = recovery_started(first, rid)
        if held:
            os.kill(first.proc.pid, signal.SIGSTOP)
            # The lock file goes before the answer: still there, the folder is
            # still held.
            with first.lock:
                held = rid not in first.replies and os.path.exists(
                    os.path.join(shared, FOLDER_LOCK))
            if held:
                staged = sorted(os.listdir(shared))
                r = recover(second, second_session, sorted(second_ids), shared)
                if r["ok"] or r["error"] != RESERVED.format(shared):
                    problem(f"the second recovery into the held folder: {r}")
                if sorted(os.listdir(shared)) != staged:
                    problem("the refused recovery changed the held folder")
            os.kill(first.proc.pid, signal.SIGCONT)
        reply = first.wait(rid)
        if not reply["ok"]:
            problem(f"the first recovery was refused: {reply['error']}")
            break
        check_recovered(reply["reply"], shared, ids, fixture,
                        "the first recovery into the shared folder")
        if held:
            break
    else:
        problem(f"the first recovery never held the folder in {ROUNDS} rounds")
    first.close()
    second.close()


def main():
    driver, work, shm, fixture_path = sys.argv[1:5]
    fixture = json.load(open(fixture_path, encoding="utf-8"))
    try:
        each_form(driver, work, shm, fixture)
        two_processes(driver, work, shm, fixture)
    except (RuntimeError, KeyError, TypeError, ValueError) as e:
        problem(f"the flow stopped: {e!r}")
        return 1
    print(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
