#!/usr/bin/env python3
"""Plays the front end's recovery road against `kld-inspect command --serve`.

recover_cmd_flow.py DRIVER DATA IMAGE FIXTURE.json SECOND BESIDE PHASE

PHASE "first": list the sources, open the image, scan it quick, find the
deleted files fls listed, check destinations, recover them onto the second
disk while polling the progress, recover the deleted folders beside the
image, set the cache folder, save, list and try to delete the session, and
recover one folder through the paged selection. PHASE "second" (a new
driver process over the same data folder): reopen the saved session and
recover the same ids again. Every step is checked against the fixture's
record (SHA-256 of each file before it was deleted, taken by sha256sum) and
python3's own sums; one line per mismatch, then KLD_COMPARED.
"""
import hashlib
import json
import os
import subprocess
import sys
import threading
import time

END = os.environ.get("KLD_COMPARED", "--- compared ---")
ROOT = "Original Structure"
problems = []


def problem(text):
    problems.append(text)
    print(text, flush=True)


class Driver:
    """One `command --serve` process: requests by id, events kept apart."""

    def __init__(self, driver, data):
        self.proc = subprocess.Popen([driver, "command", "--data", data, "--serve"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.lock = threading.Condition()
        self.replies = {}
        self.events = []
        self.next_id = 0
        self.ended = False  # the driver's output has ended
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        try:
            for line in self.proc.stdout:
                msg = json.loads(line)
                with self.lock:
                    if "event" in msg:
                        self.events.append(msg)
                    else:
                        self.replies[msg["id"]] = msg
                    self.lock.notify_all()
        finally:
            # A line that is not JSON ends the reading too.
            with self.lock:
                self.ended = True
                self.lock.notify_all()

    def send(self, command, args):
        with self.lock:
            self.next_id += 1
            rid = self.next_id
        self.proc.stdin.write(json.dumps({"id": rid, "command": command, "args": args}) + "\n")
        self.proc.stdin.flush()
        return rid

    def wait(self, rid, timeout=600):
        deadline = time.time() + timeout
        with self.lock:
            while rid not in self.replies:
                # Told under the lock, so a wait cannot miss the end.
                if self.ended:
                    raise RuntimeError(f"the driver ended before answering {rid}")
                left = deadline - time.time()
                if left <= 0:
                    raise RuntimeError(f"no reply to request {rid}")
                self.lock.wait(left)
            return self.replies.pop(rid)

    def call(self, command, args):
        return self.wait(self.send(command, args))

    def ok(self, command, args):
        r = self.call(command, args)
        if not r["ok"]:
            raise RuntimeError(f"{command} refused: {r['error']}")
        return r["reply"]

    def close(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=120)
        if rc != 0:
            problem(f"driver exited with {rc}: {self.proc.stderr.read().strip()}")


def expect_error(d, command, args, text):
    r = d.call(command, args)
    if r["ok"] or r["error"] != text:
        problem(f"{command}: expected the refusal {text!r}, got {r}")


def digests_under(folder):
    """SHA-256 of every file below the folder, by its path there; a file
    recovered with its folders lies under the result view's root folder."""
    out = {}
    for root, _, files in os.walk(folder):
        for n in files:
            p = os.path.join(root, n)
            rel = os.path.relpath(p, folder)
            if rel.startswith(ROOT + "/"):
                rel = rel[len(ROOT) + 1:]
            else:
                rel = "(outside the root folder) " + rel
            out[rel] = hashlib.sha256(open(p, "rb").read()).hexdigest()
    return out


def rows_of(d, session):
    rows = []
    while True:
        page = d.ok("list_candidates", {"session": session, "start": len(rows), "limit": 4000})
        rows += page
        if len(page) < 4000:
            return rows


def fls_key(path):
    """A path as fls prints it, as the row's folders and name give it."""
    return tuple(path.split("/"))


def row_key(row):
    return tuple(row["folders"][1:]) + (row["name"],)


def deleted_ids(rows, fixture):
    """The ids of the rows that are fls's deleted files, by path."""
    by_path = {row_key(r): r for r in rows if not r["directory"]}
    ids = {}
    for path in fixture["fls_deleted"]:
        r = by_path.get(fls_key(path))
        if r is None:
            problem(f"no candidate row for fls's deleted file {path}")
        else:
            ids[r["id"]] = path
    return ids


def check_recovered(summary, out, ids, fixture, what):
    if summary["written"] != len(ids) or summary["failed"] != 0:
        problem(f"{what}: summary {summary}")
    got = digests_under(out)
    want = {p: fixture["sha256"][p] for p in ids.values()}
    for path, sha in want.items():
        if got.get(path) != sha:
            problem(f"{what}: {path} recovered as {got.get(path)}, its original was {sha}")
    extra = set(got) - set(want)
    if extra:
        problem(f"{what}: unexpected outputs {sorted(extra)}")
    return got


def recover(d, session, ids, dest, **extra):
    args = {"session": session, "ids": ids, "destination": dest, "preserve": True,
            "allowSameDisk": False, "mode": None, "policy": None, "request": None}
    args.update(extra)
    return d.call("recover_files", args)


def first(d, image, fixture, second, beside, state):
    sources = d.ok("list_sources", {})
    if not isinstance(sources, list):
        problem(f"list_sources answered {sources!r}")
    opened = d.ok("open_disk_image", {"path": image})
    if opened.get("kind") != "registered":
        problem(f"open_disk_image answered {opened}")
    source = opened["source"]["id"]
    session = d.ok("start_scan", {"sourceId": source, "mode": "quick"})
    # The scan's end as the page waits for it before it offers a recovery:
    # the automatic save that follows the scan has ended too.
    while True:
        scan = d.ok("get_scan_state", {})
        if scan["state"] not in ("idle", "scanning", "paused", "cancelling") and not scan["cache_busy"]:
            break
        time.sleep(0.2)
    if scan["state"] != "completed":
        problem(f"the scan ended {scan['state']}: {scan['message']}")
    rows = rows_of(d, session)
    ids = deleted_ids(rows, fixture)
    state["session"] = session
    state["found"] = scan["found"]
    state["rows"] = sorted(r["id"] for r in rows)
    state["ids"] = sorted(ids)

    for dest, want in ((second, False), (beside, True)):
        got = d.call("check_destination", {"session": session, "destination": dest})
        if not got["ok"] or got["reply"] is not want:
            problem(f"check_destination {dest}: expected {want}, got {got}")

    # A refused recovery writes nothing.
    refused = os.path.join(second, "refused")
    os.makedirs(refused)
    expect_error(d, "recover_files", {"session": session, "ids": sorted(ids), "destination": refused,
                                      "preserve": True, "allowSameDisk": False, "mode": "JPEG"},
                 "Invalid recovery mode")
    expect_error(d, "recover_files", {"session": session, "ids": sorted(ids), "destination": refused,
                                      "preserve": True, "allowSameDisk": False, "policy": "Skip"},
                 "Invalid existing file policy")
    if os.listdir(refused):
        problem(f"a refused recovery wrote {os.listdir(refused)}")

    # The batch, with the progress polled while it runs.
    out = os.path.join(second, "out")
    os.makedirs(out)
    events_before = len(d.events)
    rid = d.send("recover_files", {"session": session, "ids": sorted(ids), "destination": out,
                                   "preserve": True, "allowSameDisk": False, "mode": None,
                                   "policy": None, "request": "batch-1"})
    seen = []
    while True:
        with d.lock:
            done = rid in d.replies
        if done:
            break
        s = d.ok("get_scan_state", {})
        if s["recovering"]:
            seen.append(s.get("recovery_progress"))
    reply = d.wait(rid)
    if not reply["ok"]:
        problem(f"recover_files refused: {reply['error']}")
        return
    state["digests"] = check_recovered(reply["reply"], out, ids, fixture, "first recovery")
    if not seen:
        problem("get_scan_state never showed the recovery running")
    for p in seen:
        if p is not None and (p["request"] != "batch-1" or p["total"] != len(ids)
                              or not 0 <= p["processed"] <= len(ids)):
            problem(f"recovery_progress {p}")
    if not any(p is not None for p in seen):
        problem("recovery_progress never shown while the batch ran")
    after = d.ok("get_scan_state", {})
    if after["recovering"] or after.get("recovery_progress") is not None:
        problem(f"the recovery marks stayed: {after['recovering']} {after.get('recovery_progress')}")
    titles = [e["payload"]["title"] for e in d.events[events_before:] if e["event"] == "notification"]
    if titles != ["Recovery completed"]:
        problem(f"notifications after the recovery: {titles}")

    # Folders beside the image are refused with the overlap text.
    folders = [r["id"] for r in rows if r["directory"]]
    if not folders:
        problem("no deleted folder among the rows")
    near = os.path.join(beside, "folders")
    os.makedirs(near)
    r = recover(d, session, folders, near)
    overlap = ("Destination overlaps the source physical disk. Select another disk or explicitly "
               "acknowledge the overwrite risk.")
    # The disk the session holds for its source is refused as the source's,
    # before anything is reserved or written.
    if r["ok"] or r["error"] != overlap:
        problem(f"folders beside the image: expected the refusal {overlap!r}, got {r}")
    if os.listdir(near):
        problem(f"folders beside the image were written: {os.listdir(near)}")

    # The cache folder: refused on the image's disk, taken on the second.
    expect_error(d, "set_cache_settings", {"folder": beside, "autosave": False},
                 "Cache folder is on the source physical disk")
    cache = os.path.join(second, "cache")
    os.makedirs(cache)
    settings = d.ok("set_cache_settings", {"folder": cache, "autosave": False})
    if settings["folder"] != cache or settings["warning"] != "":
        problem(f"set_cache_settings answered {settings}")
    saved = d.ok("save_session", {"folder": None})
    prefix = "Cache saved: "
    if not saved.startswith(prefix) or " \u00b7 " not in saved:
        problem(f"save_session answered {saved!r}")
    path = saved[len(prefix):].split(" \u00b7 ")[0]
    if os.path.dirname(path) != cache or not os.path.isfile(path):
        problem(f"the saved file {path} is not in {cache}")
    state["saved"] = path
    listed = d.ok("list_saved_sessions", {})
    current = [s["path"] for s in listed if s["current"]]
    if current != [path]:
        problem(f"list_saved_sessions marks {current} current, expected {[path]}")
    expect_error(d, "delete_saved_session", {"path": path}, "The current session cannot be deleted")
    if d.ok("session_cache_path", {"session": session}) != path:
        problem("session_cache_path is not the saved file")

    # One folder through the paged selection.
    branch = fixture["branch"]
    scan = d.ok("get_scan_state", {})
    stamp = {"session": session, "revision": scan["candidate_revision"], "count": len(rows)}
    sel = d.ok("reset_paged_selection", {"expected": stamp})
    sel = d.ok("update_paged_selection", {"expected": sel["token"],
                                          "scope": {"kind": "branch",
                                                    "parent": ["Original Structure", branch]},
                                          "check": True, "ids": []})
    ticket = {"stamp": stamp, "query": {}}
    summary = d.ok("paged_selection_summary", {"expected": sel["token"], "ticket": ticket,
                                               "parent": ["Original Structure"],
                                               "children": [branch]})
    in_branch = [r for r in rows if r["folders"][1:2] == [branch] and r["recoverable"]
                 and not r.get("journal_name")]
    files = [r for r in in_branch if not r["directory"]]
    known = sum(int(r["size"]) for r in files if r["size"].isdigit())
    if summary["count"] != len(in_branch) or summary["known_bytes"] != str(known):
        problem(f"paged summary {summary['count']} rows {summary['known_bytes']} bytes, python3 "
                f"counts {len(in_branch)} rows {known} bytes")
    paged = os.path.join(second, "paged")
    os.makedirs(paged)
    r = recover(d, session, [], paged, selectionToken=sel["token"], selectionCount=summary["count"])
    if not r["ok"]:
        problem(f"paged recovery refused: {r['error']}")
    else:
        want = {row["id"]: ids[row["id"]] for row in files if row["id"] in ids}
        s = r["reply"]
        got = digests_under(paged)
        for path in want.values():
            if got.get(path) != fixture["sha256"][path]:
                problem(f"paged: {path} recovered as {got.get(path)}")
        if set(got) != set(want.values()) or s["written"] != len(want):
            problem(f"paged: wrote {sorted(got)}, the folder holds {sorted(want.values())}; {s}")


def second_run(d, fixture, second, state):
    scan = d.ok("open_session", {"path": state["saved"]})
    if scan["found"] != state["found"] or scan["state"] != "completed":
        problem(f"open_session: found {scan['found']} state {scan['state']}, the first run found "
                f"{state['found']}")
    session = scan["session"]
    rows = rows_of(d, session)
    if sorted(r["id"] for r in rows) != state["rows"]:
        problem("the reopened session lists other ids")
    ids = deleted_ids(rows, fixture)
    if sorted(ids) != state["ids"]:
        problem("the reopened session's deleted files have other ids")
    out = os.path.join(second, "again")
    os.makedirs(out)
    r = recover(d, session, sorted(ids), out)
    if not r["ok"]:
        problem(f"recover_files after the reopen refused: {r['error']}")
        return
    got = check_recovered(r["reply"], out, ids, fixture, "recovery after the reopen")
    if got != state["digests"]:
        problem("the recovery after the reopen gave other digests")


def main():
    driver, data, image, fixture_path, second, beside, state_path, phase = sys.argv[1:9]
    fixture = json.load(open(fixture_path, encoding="utf-8"))
    d = Driver(driver, data)
    try:
        if phase == "first":
            state = {}
            first(d, image, fixture, second, beside, state)
            json.dump(state, open(state_path, "w"))
        else:
            second_run(d, fixture, second, json.load(open(state_path)))
    except (RuntimeError, KeyError, TypeError, ValueError) as e:
        problem(f"the flow stopped: {e!r}")
        d.proc.kill()
        return 1
    d.close()
    print(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
