#!/usr/bin/env python3
"""Plays the storage-health dialog against `kld-inspect command --serve`.

health_cmd_flow.py DRIVER DEVICE LOCKS: DEVICE is a loop disk the caller
attached; the driver sees it as a scripted NVMe disk (KLD_INSPECT_HEALTH,
written here with the disk's replies), LOCKS the folder of its disk locks.
Checks the context, an observed read (its report re-derived from the reply
bytes written here), the refusals before any device work, the read evidence
a scan of the disk leaves and the advice that follows it, a stale revision
after list_sources, a cancel of a slow read and the read admitted after it,
that the disk's lock is free whenever no read runs, and this machine's own
listed disks without an identity refused. Prints one line per mismatch, then
the end line.
"""
import json
import os
import queue
import struct
import subprocess
import sys
import tempfile
import threading
import time

END = os.environ.get("KLD_COMPARED", "--- compared ---")
UUID = "6f1c2f9e-3b7a-4c55-9a44-2d6a1e0b9c11"
SOURCE_CHANGED = "Storage health source changed; refresh sources and reopen review"
problems = []


def problem(text):
    problems.append(text)
    print(text)


def unique_keys(pairs):
    """An object in its key order; a repeated key is a broken reply."""
    obj = dict(pairs)
    if len(obj) != len(pairs):
        problem(f"a repeated key in {pairs}")
    return obj


def health_log():
    log = bytearray(512)
    struct.pack_into("<BHBBB", log, 0, 0, 318, 97, 10, 4)  # warning, kelvin, spare, threshold, used
    for i in range(10):
        struct.pack_into("<QQ", log, 32 + 16 * i, 5000 + i if i != 8 else 0, 0)
    return bytes(log)


def controller():
    page = bytearray(4096)
    struct.pack_into("<H", page, 0, 0x144D)
    struct.pack_into("<I", page, 80, 0x00010400)
    struct.pack_into("<I", page, 516, 1)
    return bytes(page)


class Serve:
    """One driver: requests by id, replies awaited by id."""

    def __init__(self, driver, env):
        self.proc = subprocess.Popen([driver, "command", "--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)
        self.replies = {}
        self.arrived = queue.Queue()
        self.next = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            obj = json.loads(line, object_pairs_hook=unique_keys)
            self.arrived.put((obj.get("id"), obj, time.monotonic()))
        self.arrived.put((None, None, time.monotonic()))

    def send(self, command, args):
        self.next += 1
        rid = f"q{self.next}"
        self.proc.stdin.write(json.dumps({"id": rid, "command": command, "args": args}) + "\n")
        self.proc.stdin.flush()
        return rid

    def wait(self, rid, timeout=30):
        deadline = time.monotonic() + timeout
        while rid not in self.replies:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"no reply to {rid}")
            got, obj, at = self.arrived.get(timeout=left)
            if obj is None:
                raise RuntimeError("the driver ended: " + self.proc.stderr.read().strip())
            self.replies[got] = (obj, at)
        return self.replies[rid]

    def call(self, command, args):
        obj, _ = self.wait(self.send(command, args))
        return obj

    def close(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=60)
        if rc != 0:
            problem(f"driver exited with {rc}: {self.proc.stderr.read().strip()}")


def lock_free(locks, disk):
    path = os.path.join(locks, f"Keldara-PhysicalDisk-{disk}")
    if not os.path.exists(path):
        return True
    return subprocess.run(["flock", "-n", path, "true"], check=False).returncode == 0


def expect_error(what, obj, text):
    if obj.get("ok") is not False or obj.get("error") != text:
        problem(f"{what}: expected the refusal {text!r}, got {obj}")


def check_report(report, log):
    """The reply's NVMe members against the log bytes as the format lays them out."""
    nvme = report.get("nvme") or {}
    want = {
        "critical_warning": log[0],
        "temperature_kelvin": struct.unpack_from("<H", log, 1)[0],
        "available_spare_percent": log[3],
        "spare_threshold_percent": log[4],
        "percentage_used": log[5],
        "data_units_read": str(int.from_bytes(log[32:48], "little")),
        "media_errors": str(int.from_bytes(log[160:176], "little")),
        "error_log_entries": str(int.from_bytes(log[176:192], "little")),
    }
    for key, value in want.items():
        if nvme.get(key) != value:
            problem(f"nvme {key}: expected {value!r}, got {nvme.get(key)!r}")
    windows = (report.get("windows") or {}).get("counters") or {}
    if (windows.get("temperature"), windows.get("temperature_max")) != (38, 84):
        problem(f"hwmon temperatures: expected 38/84, got {windows}")


def main():
    driver, device, locks = sys.argv[1], sys.argv[2], sys.argv[3]
    st = os.stat(device)
    disk = (os.major(st.st_rdev) << 20) | os.minor(st.st_rdev)
    source = f"physical-{disk}"
    work = tempfile.mkdtemp(prefix="kld-healthflow-")
    log = health_log()
    with open(os.path.join(work, "log.bin"), "wb") as f:
        f.write(log)
    with open(os.path.join(work, "id.bin"), "wb") as f:
        f.write(controller())

    def script(delay_ms):
        path = os.path.join(work, f"script-{delay_ms}.json")
        with open(path, "w") as f:
            json.dump({"device": device, "serial": "S123", "model": "Fast NVMe",
                       "hwmon": {"temp1_input": "38500", "temp1_max": "84850"},
                       "replies": {"2": {"file": os.path.join(work, "log.bin"),
                                         "delay_ms": delay_ms},
                                   "4": {"file": os.path.join(work, "id.bin")}}}, f)
        env = dict(os.environ)
        env["KLD_INSPECT_HEALTH"] = path
        return env

    def read_args(revision="1", session="0", request=UUID, sid=source):
        return {"sourceId": sid, "inventoryRevision": revision, "session": session,
                "request": request}

    # The context, one observed read, and the refusals.
    s = Serve(driver, script(0))
    ctx = s.call("storage_health_context", {"sourceId": source, "inventoryRevision": "1"})
    reply = ctx.get("reply") or {}
    if not ctx.get("ok") or reply.get("query_allowed") is not True or \
            reply.get("disk_number") != disk:
        problem(f"context: expected a read allowed on disk {disk}, got {ctx}")
    got = s.call("read_storage_health", read_args())
    r = got.get("reply") or {}
    if not got.get("ok"):
        problem(f"read: {got}")
    else:
        keys = list(r.keys())
        if keys != ["context", "request", "observed_at_ms", "report", "caution"]:
            problem(f"reply keys {keys}")
        report = r["report"]
        for key, value in [("availability", "Observed"), ("bus", "Nvme"),
                           ("method", "NvmeHealthLog"), ("completed_queries", 6),
                           ("disk_number", disk)]:
            if report.get(key) != value:
                problem(f"report {key}: expected {value!r}, got {report.get(key)!r}")
        if (report.get("protocol") or {}).get("standard") != "NVMe 1.4.0":
            problem(f"protocol: {report.get('protocol')}")
        if r.get("request") != UUID:
            problem(f"request: {r.get('request')}")
        # No scan has read the disk yet: its evidence is incomplete.
        if r.get("caution") != "HealthEvidenceIncomplete":
            problem(f"caution: {r.get('caution')}")
        check_report(report, log)
    if not lock_free(locks, disk):
        problem("the disk's lock is held after the read")
    for what, args, text in [
            ("129-character id", read_args(request="a" * 129), "Invalid storage health request"),
            ("id with _", read_args(request="a_b"), "Invalid storage health request"),
            ("revision 007", read_args(revision="001"), SOURCE_CHANGED),
            ("revision +1", read_args(revision="+1"), SOURCE_CHANGED),
            ("empty revision", read_args(revision=""), SOURCE_CHANGED),
            ("another session", read_args(session="3"), SOURCE_CHANGED),
            ("unlisted source", read_args(sid="physical-1"), SOURCE_CHANGED)]:
        expect_error(what, s.call("read_storage_health", args), text)
    bad = s.call("read_storage_health", {"sourceId": source, "inventoryRevision": "1",
                                         "session": 3, "request": UUID})
    expect_error("session as a number", bad,
                 "invalid args `session` for command `read_storage_health`: "
                 "invalid type: integer `3`, expected a string")
    again = s.call("read_storage_health", read_args())
    if not again.get("ok"):
        problem(f"a read after the refusals: {again}")
    # A scan of the disk (a FAT volume) leaves its read evidence; the context
    # shows it, and the advice of a read goes with it.
    scan = s.call("start_scan", {"sourceId": source, "mode": "quick"})
    if not scan.get("ok"):
        problem(f"start_scan: {scan}")
    state = {}
    for _ in range(600):
        state = s.call("get_scan_state", {}).get("reply") or {}
        if state.get("state") in ("completed", "partial", "limited", "cancelled", "failed"):
            break
        time.sleep(0.1)
    if state.get("state") != "completed":
        problem(f"the scan of the disk ended {state.get('state')}: {state.get('message')}")
    session = str(state.get("session"))
    risk = ((s.call("storage_health_context", {"sourceId": source, "inventoryRevision": "1"})
             .get("reply") or {}).get("risk") or {})
    want = {"status": "Observed", "risk": "NoReadErrorsObserved",
            "read_requests": str(state.get("read_requests")), "read_errors": "0",
            "unreadable_bytes": "0"}
    for key, value in want.items():
        if risk.get(key) != value:
            problem(f"scan evidence {key}: expected {value!r}, got {risk.get(key)!r}")
    after_scan = s.call("read_storage_health", read_args(session=session, request="after-scan"))
    if (after_scan.get("reply") or {}).get("caution") != "NoSafetyGuarantee":
        problem(f"the advice after a clean scan: {after_scan}")
    # A new source listing (of this machine's disks) makes the revision the
    # read was offered under an earlier one.
    listing = s.call("list_sources", {})
    if not listing.get("ok"):
        problem(f"list_sources: {listing}")
    expect_error("a read under an earlier listing", s.call("read_storage_health", read_args()),
                 SOURCE_CHANGED)
    s.close()

    # A slow read: refused beside it, cancelled, and the next admitted.
    s = Serve(driver, script(3000))
    slow = s.send("read_storage_health", read_args())
    time.sleep(0.3)
    expect_error("a second read", s.call("read_storage_health", read_args(request="second")),
                 "Wait for the current operation to finish")
    expect_error("a source listing beside the read", s.call("list_sources", {}),
                 "Wait for the current storage health operation to finish")
    expect_error("cancel of 129 characters",
                 s.call("cancel_storage_health", {"request": "a" * 129}),
                 "Invalid storage health request")
    other = s.call("cancel_storage_health", {"request": "not-running"})
    if other.get("reply") is not False:
        problem(f"cancel of another id: {other}")
    cancel = s.send("cancel_storage_health", {"request": UUID})
    c_obj, c_at = s.wait(cancel)
    if c_obj.get("reply") is not True:
        problem(f"cancel: {c_obj}")
    r_obj, r_at = s.wait(slow)
    expect_error("the cancelled read", r_obj, "Storage health request cancelled")
    print(f"# cancel to reply: {(r_at - c_at) * 1000:.1f} ms", file=sys.stderr)
    if not lock_free(locks, disk):
        problem("the disk's lock is held after the cancel")
    nxt = s.call("read_storage_health", read_args(request="after-cancel"))
    if not nxt.get("ok") or nxt["reply"]["report"]["availability"] != "Observed":
        problem(f"the read after the cancel: {nxt}")
    s.close()

    # This machine's disks as list_sources gives them: each row's id is its
    # disk number by sysfs; a disk without a usable identity (one that could
    # not be opened, say) is offered no read, and none is admitted.
    plain = dict(os.environ)
    plain.pop("KLD_INSPECT_HEALTH", None)
    s = Serve(driver, plain)
    rows = [r for r in s.call("list_sources", {}).get("reply") or []
            if r["id"].startswith("physical-")]
    if not rows:
        problem("list_sources gave no physical disk")
    for row in rows:
        name = row["name"].split()[-1] if row["name"].startswith("Physical Disk ") else \
            row["name"].split()[1]
        with open(f"/sys/block/{name}/dev") as f:
            major, minor = (int(x) for x in f.read().split(":"))
        if row["id"] != f"physical-{(major << 20) | minor}":
            problem(f"{name}: id {row['id']} is not its disk number")
        ctx = s.call("storage_health_context",
                     {"sourceId": row["id"], "inventoryRevision": row["healthRevision"]})
        c = ctx.get("reply") or {}
        if not ctx.get("ok") or c.get("physical_disk") is not True:
            problem(f"{name}: context: {ctx}")
            continue
        if c.get("query_allowed"):
            continue  # a real disk with an identity: not read by this test
        if c.get("disk_number") is not None:
            problem(f"{name}: a disk number without a read allowed: {c}")
        expect_error(f"{name}: a read", s.call("read_storage_health", read_args(
            revision=row["healthRevision"], sid=row["id"])),
            "Storage health requires an unambiguous registered physical disk")
    s.close()
    print(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
