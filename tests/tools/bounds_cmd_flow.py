#!/usr/bin/env python3
"""bounds_cmd_flow.py DRIVER WORKDIR SHMDIR: requests that cost far more than
they warrant, paths that would act on another file, and refusals in the
program's own words, through `kld-inspect command --serve`.

WORKDIR/src holds the FAT image (a 20000 x 20000 JPEG made by cjpeg, a
20000 x 20000 PNG checked by pngcheck and a text file, all deleted by mdel)
and a small RAW image; SHMDIR (in /dev/shm) holds a copy of the FAT image
and a session folder. KLD_INSPECT_TOPOLOGY gives each folder a disk of its
own. Each table row is one request and the exact reply it must get:

- lists of 15,000,000 entries, as arguments of their own and inside record
  arguments (a selection scope's ids and folder path, a query's folder in
  every command that takes one), records of 100 MB and 1,000,000 formats
  (streamed, never built here): refused with the command's limit text, or
  answered as the small request is, the driver's peak memory (VmHWM, reset
  through clear_refs) under 16 MB above its idle size, and a small request
  sent right after it answered too;
- start_scan with 1,000,000 "jpeg" formats: the same rows as ["jpeg"], a
  get_scan_state reply under 64 KB and a saved session of the same size;
- a command name and a format of 10 MB: refused in a reply under 4 KB that
  repeats only their first characters;
- a path holding U+0000 for every command that takes a path: the command's
  refusal for a path it cannot use, and nothing opened, stored or started;
- an image and a saved session in a memory folder under /dev: opened;
- missing, looping and over-long paths and /dev/stdin: the command's own
  text, no bare system text; relative paths: the path rule's text for them;
- thumbnails past the decoded-image limit: the preview's wording;
- arguments in table order, records too; a refused EXT request leaves
  nothing to cancel;
- the sha256 of every source unchanged.

Prints one line per mismatch, then the end line (KLD_COMPARED).
"""
import hashlib
import json
import os
import sys
import threading
import time

import serve_driver
from serve_driver import wait_scan

END = os.environ.get("KLD_COMPARED", "--- compared ---")
PROBLEMS = []

IDS = 15_000_000
# The largest honest cost of a refused request is under 8 MB.
IDLE_MARGIN_KB = 16 * 1024
STATE_REPLY_BYTES = 64 * 1024
# A reply or a scan that takes longer than this has hung: the run fails
# naming the request instead of waiting for the test's own time-out.
HUNG_S = 180.0

DECODE_LIMIT = ("Image signature found, but decoding failed. The file may be damaged, overwritten "
                "or exceed the decoded-image limit. Use Hex to inspect bytes.")
RAW_IMAGE = "Select a non-empty RAW image (.img, .raw, .dd, .bin)"
RELATIVE = "Split RAW requires an absolute local drive path"
UNSUPPORTED_IMAGE = ("Unsupported disk image type. Select RAW, .001, VHD, VHDX, VMDK, E01 or "
                     ".kld.img.")
RAW_UNAVAILABLE = "RAW validation selection contains unavailable, unsupported or duplicate IDs"
# A name or format this long is repeated in a reply under ECHO_REPLY_BYTES.
ECHOED_BYTES = 10 * 1024 * 1024
ECHO_REPLY_BYTES = 4096


def problem(text):
    PROBLEMS.append(text)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Serve(serve_driver.Serve):
    """One driver in --serve mode whose pipes carry bytes: a record of 100 MB
    is written in pieces straight to its input."""

    def __init__(self, driver, data):
        super().__init__(driver, data, binary=True)

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise RuntimeError(f"no {key} for the driver")

    def close(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=300)
        if rc != 0:
            problem(f"the driver exited with {rc}")


def expect(label, reply, ok, value):
    got = reply.get("reply") if reply["ok"] else reply.get("error")
    if reply["ok"] != ok or got != value:
        problem(f"{label}: expected ok={ok} {value!r}, got ok={reply['ok']} {got!r}")



# ---------------------------------------------------------------------------
# 15,000,000 ids, records of 100 MB, 1,000,000 formats

TOKEN = {"stamp": {"session": 0, "revision": 0, "count": 0}, "version": 0}
STAMP = TOKEN["stamp"]
# Where a request's huge value goes: the text "@@" in its arguments.
HUGE = "@@"
BIG_TEXT = 100 * 1024 * 1024
CHUNK = 100_000


def many_ids():
    """An array of IDS one-character ids, a chunk at a time."""
    yield b"["
    chunk = b'"x",' * CHUNK
    for _ in range(IDS // CHUNK - 1):
        yield chunk
    yield b'"x",' * (CHUNK - 1) + b'"x"]'


def big_text():
    """A string of BIG_TEXT bytes."""
    yield b'"'
    chunk = b"s" * (1 << 20)
    for _ in range(BIG_TEXT // len(chunk)):
        yield chunk
    yield b'"'


def million_formats():
    yield b"["
    yield b'"jpeg",' * (1_000_000 - 1) + b'"jpeg"]'


# command, arguments with HUGE where the value goes, the value, and the reply
# (None: the reply the same request gives with a small value in its place).
HUGE_REQUESTS = [
    ("paged_selection_page", {"expected": TOKEN, "ids": HUGE}, many_ids,
     "Too many selection projection IDs"),
    ("update_paged_selection", {"expected": TOKEN, "scope": {"kind": "clear"}, "check": True,
                                "ids": HUGE}, many_ids, "Too many selection projection IDs"),
    ("recover_files", {"session": 0, "ids": HUGE, "destination": "/nowhere", "preserve": False,
                       "allowSameDisk": False}, many_ids, "Stale or invalid recovery selection"),
    ("extract_photo_batch", {"session": 0, "ids": HUGE, "force": False, "expected": None},
     many_ids, "Select 1\u201316 photos per metadata batch"),
    ("validate_raw_files", {"session": 0, "ids": HUGE, "expected": None}, many_ids,
     "Select 1\u2013128 RAW files per validation pass"),
    # Lists inside record arguments.
    ("update_paged_selection", {"expected": TOKEN, "scope": {"kind": "rows", "ids": HUGE},
                                "check": True, "ids": []}, many_ids,
     "Too many explicit selection IDs"),
    ("update_paged_selection", {"expected": TOKEN, "scope": {"kind": "branch", "parent": HUGE},
                                "check": True, "ids": []}, many_ids, "Invalid folder query"),
    ("update_paged_selection", {"expected": TOKEN, "scope": {
        "kind": "query", "ticket": {"stamp": STAMP, "query": {"folder": HUGE}}}, "check": True,
        "ids": []}, many_ids, "Invalid candidate query"),
    ("query_candidate_page", {"expected": STAMP, "query": {"folder": HUGE}, "start": 0,
                              "limit": 10}, many_ids, "Invalid candidate query"),
    ("query_candidate_selection", {"ticket": {"stamp": STAMP, "query": {"folder": HUGE}},
                                   "start": 0, "limit": 10}, many_ids,
     "Invalid candidate query"),
    ("paged_selection_summary", {"expected": TOKEN, "ticket": {"stamp": STAMP, "query": {
        "folder": HUGE}}, "parent": [], "children": []}, many_ids, "Invalid candidate query"),
    # Records of 100 MB: a text past its bound, and a member nobody reads.
    ("query_candidate_page", {"expected": STAMP, "query": {"search": HUGE}, "start": 0,
                              "limit": 10}, big_text, "Invalid candidate query"),
    ("update_paged_selection", {"expected": TOKEN, "scope": {"kind": "branch", "parent": [HUGE]},
                                "check": True, "ids": []}, big_text, "Invalid folder query"),
    ("paged_selection_page", {"expected": {"stamp": {"session": 0, "revision": 0, "count": 0,
                                                     "note": HUGE}, "version": 0}, "ids": []},
     big_text, None),
    # A million formats select what one does.
    ("start_scan", {"sourceId": "image-99", "mode": "deep", "formats": HUGE}, million_formats,
     None),
]


# What each huge value is a long form of.
many_ids.small = ["x"]
big_text.small = "s"
million_formats.small = ["jpeg"]


def small_args(args, value):
    """The arguments with the small form of the value where the huge one goes."""
    return json.loads(json.dumps(args).replace(json.dumps(HUGE), json.dumps(value.small)))


def huge_request(d, command, args, value):
    """Writes one request with `value`'s chunks where HUGE stands."""
    d.next += 1
    rid = d.next
    d.commands[rid] = command
    head, tail = json.dumps({"id": rid, "command": command, "args": args}).split(json.dumps(HUGE))
    w = d.proc.stdin

    def write():
        w.write(head.encode())
        for chunk in value():
            w.write(chunk)
        w.write(tail.encode() + b"\n")
        w.flush()

    # Written on a thread, so a driver that stops reading fails the run
    # instead of holding it.
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    writer.join(HUNG_S)
    if writer.is_alive():
        raise RuntimeError(f"the driver stopped reading {command}'s huge value")
    return rid


def check_huge_requests(driver, data):
    d = Serve(driver, data)
    d.ok("get_scan_state", {})
    # A selection over the empty session, so that each refusal is the list's
    # own and not that of a missing selection.
    TOKEN.update(d.ok("reset_paged_selection", {"expected": STAMP})["token"])
    for command, args, value, text in HUGE_REQUESTS:
        label = f"{command} with {value.__name__} in {json.dumps(args)}"
        if text is None:
            small = d.call(command, small_args(args, value))
            expected_ok, text = small["ok"], small.get("reply") if small["ok"] else small["error"]
        else:
            expected_ok = False
        idle = d.status("VmRSS")
        with open(f"/proc/{d.proc.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak restarts from the idle size
        rid = huge_request(d, command, args, value)
        follow_id = d.send("get_scan_state", {})
        reply = d.wait(rid)
        follow = d.wait(follow_id)
        expect(label, reply, expected_ok, text)
        if not follow["ok"]:
            problem(f"{label}: the request after it failed: {follow}")
        peak = d.status("VmHWM")
        if peak - idle >= IDLE_MARGIN_KB:
            problem(f"{label}: peak {peak} kB is {peak - idle} kB above the idle {idle} kB")
    d.close()


# ---------------------------------------------------------------------------
# Lists at and just under their bounds

# A recovery of this many ids of 36 characters (78 MB of text) costs the
# driver at most this many times the request's bytes above its idle size.
RECOVERY_IDS = 1_999_999
RECOVERY_PEAK_PER_BYTE = 2


def uuid_ids(n):
    """An array of n distinct 36-character ids that name no candidate."""
    yield b"["
    for start in range(0, n, CHUNK):
        count = min(CHUNK, n - start)
        yield b",".join(b'"%08x-0000-4000-8000-%012x"' % (i, i)
                        for i in range(start, start + count))
        if start + count < n:
            yield b","
    yield b"]"


def ones(n):
    def value():
        yield b"["
        yield b",".join([b'"x"'] * n)
        yield b"]"
    value.__name__ = f"{n} ids"
    return value


def check_near_bounds(driver, data, work):
    d = Serve(driver, data)
    d.ok("get_scan_state", {})
    token = d.ok("reset_paged_selection", {"expected": STAMP})["token"]
    dst = work + "/dst"
    recover = {"session": 0, "ids": HUGE, "destination": dst, "preserve": False,
               "allowSameDisk": False}
    nothing = "No files with readable content selected"
    cases = [
        ("paged_selection_page", {"expected": token, "ids": HUGE}, ones(499), True,
         {"token": token, "count": 0, "checked": []}),
        ("paged_selection_page", {"expected": token, "ids": HUGE}, ones(500), True,
         {"token": token, "count": 0, "checked": []}),
        ("paged_selection_page", {"expected": token, "ids": HUGE}, ones(501), False,
         "Too many selection projection IDs"),
        ("extract_photo_batch", {"session": 0, "ids": HUGE, "force": False}, ones(15), False,
         "Photo selection contains unavailable or duplicate IDs"),
        ("extract_photo_batch", {"session": 0, "ids": HUGE, "force": False}, ones(16), False,
         "Photo selection contains unavailable or duplicate IDs"),
        ("extract_photo_batch", {"session": 0, "ids": HUGE, "force": False}, ones(17), False,
         "Select 1\u201316 photos per metadata batch"),
        ("validate_raw_files", {"session": 0, "ids": HUGE}, ones(127), False, RAW_UNAVAILABLE),
        ("validate_raw_files", {"session": 0, "ids": HUGE}, ones(128), False, RAW_UNAVAILABLE),
        ("validate_raw_files", {"session": 0, "ids": HUGE}, ones(129), False,
         "Select 1\u2013128 RAW files per validation pass"),
        ("recover_files", recover, ones(2_000_000), False, nothing),
        ("recover_files", recover, ones(2_000_001), False, "Stale or invalid recovery selection"),
    ]
    for command, args, value, ok, text in cases:
        expect(f"{command} with {value.__name__}", d.wait(huge_request(d, command, args, value)),
               ok, text)

    # Two million ids just under the bound: kept packed, never as a string
    # each, nor the request held whole.
    request_kb = (sum(len(c) for c in uuid_ids(RECOVERY_IDS)) + 1023) // 1024
    idle = d.status("VmRSS")
    with open(f"/proc/{d.proc.pid}/clear_refs", "w") as f:
        f.write("5")
    reply = d.wait(huge_request(d, "recover_files", recover, lambda: uuid_ids(RECOVERY_IDS)))
    expect(f"recover_files with {RECOVERY_IDS} unknown ids", reply, False, nothing)
    peak = d.status("VmHWM")
    if peak - idle > RECOVERY_PEAK_PER_BYTE * request_kb:
        problem(f"recover_files with {RECOVERY_IDS} ids: peak {peak} kB is {peak - idle} kB above "
                f"the idle {idle} kB, more than {RECOVERY_PEAK_PER_BYTE} x the request's "
                f"{request_kb} kB")
    d.close()


# ---------------------------------------------------------------------------
# One session over the FAT image


def nul_cases(work, victim):
    cut = victim + "\u0000/a"
    return [
        ("open_disk_image", {"path": cut + ".kld.img"}, "Unsupported disk image type"),
        ("open_image", {"path": cut + ".img"}, RAW_IMAGE),
        ("open_acquisition_image", {"path": cut + ".kld.img"}, "Output folder is unavailable"),
        ("open_split_image", {"path": cut + ".001", "count": 2}, "Unsafe split RAW path component"),
        ("open_vhd_image", {"path": cut + ".vhd"}, "Unsafe split RAW path component"),
        ("open_vhdx_image", {"path": cut + ".vhdx"}, "Unsafe split RAW path component"),
        ("open_vmdk_image", {"path": cut + ".vmdk"}, "Unsafe split RAW path component"),
        ("open_ewf_image", {"path": cut + ".e01"}, "Unsafe split RAW path component"),
        ("check_destination", {"session": 1, "destination": work + "/dst\u0000/../src"},
         "Select an existing destination folder"),
        ("recover_files", {"session": 1, "ids": [], "destination": work + "/dst\u0000/../src",
                           "preserve": False, "allowSameDisk": False},
         "Select an existing destination folder"),
        ("recover_salvaged", {"session": 1, "id": "x", "destination": work + "/dst\u0000/../src",
                              "preserve": False, "allowSameDisk": False},
         "Select an existing destination folder"),
        ("save_session", {"folder": work + "/dst\u0000/../src"}, "Output folder is unavailable"),
        ("open_session", {"path": work + "/s.kldscan\u0000/a.kldscan"},
         "Select a regular session cache file"),
        ("set_cache_settings", {"folder": "/tmp\u0000/../../etc", "autosave": True},
         "Select an existing folder"),
        ("delete_saved_session", {"path": work + "/data/s.kldscan\u0000/a.kldscan"},
         "Only saved session files can be deleted"),
        ("save_ext_review_session", {"sourceId": "image-1", "reviewId": "r", "evidenceDigest": "d",
                                     "folder": work + "/dst\u0000/x", "request": "r1"},
         "Invalid EXT destination"),
        ("restore_ext_review_session", {"sourceId": "image-1",
                                        "path": work + "/dst\u0000/x.kld-ext-session.json",
                                        "request": "r1"},
         "Invalid EXT session reconnect request"),
        ("recover_ext_review_file", {"sourceId": "image-1", "reviewId": "r", "query": {
            "selection": {"evidence_digest": "d", "row_id": "r"}, "observation_id": "o",
            "mode": "Current", "logical_bytes": 1, "acknowledge_unverified": False},
            "folder": work + "/dst\u0000/x", "request": "r1"},
         "Invalid EXT destination"),
        ("check_acquisition_destination", {"sourceId": "image-1", "path": cut + ".kld.img",
                                           "resume": False},
         "Unsafe split RAW path component"),
        ("start_acquisition", {"sourceId": "image-1", "path": cut + ".kld.img", "resume": False,
                               "retry": False},
         "Unsafe split RAW path component"),
    ]


def raw_call(d, command, args_text):
    """One request whose arguments are the JSON text given, malformed or not."""
    return d.wait(huge_request(d, command, HUGE, lambda: [args_text.encode()]))


def check_refusal_order(d, work, session, count, photos):
    """Each command refuses a list or text past its bound at the step where it
    checks it, after the checks that come first; decoding only reads."""
    revision = d.ok("get_scan_state", {})["candidate_revision"]
    stamp = {"session": session, "revision": revision, "count": count}
    stale = dict(stamp, revision=revision + 1)
    other = dict(stamp, session=session + 1)
    names = lambda n: ["n"] * n
    ids = lambda n: ["x"] * n
    search = lambda n: {"search": "s" * n}
    page = lambda expected, query: ("query_candidate_page", {
        "expected": expected, "query": query, "start": 0, "limit": 0})
    folder = lambda expected, parent: ("query_folder_page", {
        "expected": expected, "parent": parent, "start": 0, "limit": 0})
    branch = lambda expected, parent: ("query_branch_selection", {
        "expected": expected, "parent": parent, "start": 0, "limit": 0})
    ticket = lambda at, query: {"stamp": at, "query": query}
    summary = lambda tok, parent, children: ("paged_selection_summary", {
        "expected": tok, "ticket": ticket(stamp, {}), "parent": parent, "children": children})
    photo = [p["id"] for p in photos]
    # No selection is stored yet.
    unknown = {"stamp": stamp, "version": 1}
    no_selection = [
        ("paged_selection_page", {"expected": unknown, "ids": ids(501)}, "Stale paged selection"),
        ("update_paged_selection", {"expected": unknown, "scope": {"kind": "rows",
                                                                   "ids": ids(501)},
                                    "check": True, "ids": []}, "Stale paged selection"),
        summary(unknown, names(129), names(101)) + ("Stale paged selection",),
    ]
    for command, args, text in no_selection:
        expect(f"{command} before any selection", d.call(command, args), False, text)

    tok = d.ok("reset_paged_selection", {"expected": stamp})["token"]
    old = dict(tok, stamp=other)
    table = [
        page(stale, search(4097)) + ("Stale candidate query",),
        page(other, search(4097)) + ("Scan session changed",),
        page(stamp, search(4097)) + ("Invalid candidate query",),
        page(stale, {"folder": names(129)}) + ("Stale candidate query",),
        page(stamp, {"folder": ["n" * 4097]}) + ("Invalid candidate query",),
        folder(other, names(129)) + ("Scan session changed",),
        folder(stale, names(129)) + ("Stale candidate query",),
        folder(stamp, names(129)) + ("Invalid or stale folder query",),
        folder(stamp, ["n" * 4097]) + ("Invalid or stale folder query",),
        branch(other, names(129)) + ("Scan session changed",),
        branch(stamp, names(129)) + ("Stale candidate query",),
        ("query_candidate_selection", {"ticket": ticket(stale, search(4097)), "start": 0,
                                       "limit": 0}, "Stale candidate query"),
        ("query_candidate_selection", {"ticket": ticket(other, {"folder": names(129)}),
                                       "start": 0, "limit": 0}, "Scan session changed"),
        ("query_candidate_selection", {"ticket": ticket(stamp, search(4097)), "start": 0,
                                       "limit": 0}, "Invalid candidate query"),
        ("paged_selection_page", {"expected": old, "ids": ids(501)}, "Scan session changed"),
        ("paged_selection_page", {"expected": dict(tok, version=tok["version"] + 1),
                                  "ids": ids(501)}, "Stale paged selection"),
        ("paged_selection_page", {"expected": tok, "ids": ids(501)},
         "Too many selection projection IDs"),
        ("refresh_paged_selection", {"expected": tok, "current": other, "ids": ids(501)},
         "Scan session changed"),
        ("refresh_paged_selection", {"expected": tok, "current": stamp, "ids": ids(501)},
         "Too many selection projection IDs"),
        ("update_paged_selection", {"expected": old, "scope": {"kind": "clear"}, "check": True,
                                    "ids": ids(501)}, "Scan session changed"),
        ("update_paged_selection", {"expected": dict(tok, version=tok["version"] + 1),
                                    "scope": {"kind": "rows", "ids": ids(501)}, "check": True,
                                    "ids": ids(501)}, "Too many selection projection IDs"),
        ("update_paged_selection", {"expected": dict(tok, version=tok["version"] + 1),
                                    "scope": {"kind": "rows", "ids": ids(501)}, "check": True,
                                    "ids": []}, "Stale paged selection"),
        ("update_paged_selection", {"expected": tok, "scope": {"kind": "rows", "ids": ids(501)},
                                    "check": True, "ids": []}, "Too many explicit selection IDs"),
        ("update_paged_selection", {"expected": tok, "scope": {
            "kind": "query", "ticket": ticket(stale, search(4097))}, "check": True, "ids": []},
         "Stale candidate query"),
        ("update_paged_selection", {"expected": tok, "scope": {
            "kind": "query", "ticket": ticket(stamp, search(4097))}, "check": True, "ids": []},
         "Invalid candidate query"),
        ("update_paged_selection", {"expected": tok, "scope": {"kind": "branch",
                                                               "parent": names(129)},
                                    "check": True, "ids": []}, "Invalid folder query"),
        summary(old, names(129), names(101)) + ("Scan session changed",),
        summary(dict(tok, version=tok["version"] + 1), names(129), names(101))
        + ("Stale paged selection",),
        summary(tok, names(129), []) + ("Invalid or stale selection summary",),
        summary(tok, [], ["n" + str(i) for i in range(101)])
        + ("Invalid or stale selection summary",),
        ("paged_selection_summary", {"expected": tok, "ticket": ticket(stamp, search(4097)),
                                     "parent": [], "children": []}, "Invalid candidate query"),
        # The batch size is the first check, but it comes after decoding.
        ("extract_photo_batch", {"session": session, "ids": ids(17), "force": "x"},
         "invalid args `force` for command `extract_photo_batch`: invalid type: string \"x\", "
         "expected a boolean"),
        ("extract_photo_batch", {"session": session + 1, "ids": ids(17), "force": False},
         "Select 1\u201316 photos per metadata batch"),
        ("validate_raw_files", {"session": session, "ids": ids(129), "expected": 5},
         "invalid args `expected` for command `validate_raw_files`: invalid type: integer `5`, "
         "expected struct QueryStamp"),
        ("validate_raw_files", {"session": session + 1, "ids": ids(129)},
         "Select 1\u2013128 RAW files per validation pass"),
        ("recover_files", {"session": session + 1, "ids": ids(3), "destination": work + "/dst",
                           "preserve": False, "allowSameDisk": False, "mode": "none"},
         "Invalid recovery mode"),
    ]
    for command, args, text in table:
        label = f"{command} {json.dumps(args)[:120]}"
        expect(label, d.call(command, args), False, text)
    # At the bounds: answered.
    for command, args in [page(stamp, search(4096))[:2], folder(stamp, names(128))[:2],
                          folder(stamp, ["n" * 4096])[:2],
                          ("paged_selection_page", {"expected": tok, "ids": ids(500)}),
                          ("extract_photo_batch", {"session": session, "ids": photo,
                                                   "force": False})]:
        reply = d.call(command, args)
        if not reply["ok"]:
            problem(f"{command} at its bounds: {reply['error']}")

    # Malformed JSON inside one argument names that argument; outside any
    # argument, none.
    dst = json.dumps(work + "/dst")
    deep = "[" * 200 + "]" * 200
    recover = lambda **over: "{" + ",".join(
        f'"{k}":{v}' for k, v in {"session": session, "ids": "[]", "destination": dst,
                                  "preserve": "false", "allowSameDisk": "false",
                                  **over}.items()) + "}"
    malformed = [
        ("check_destination", '{"session":' + deep + ',"destination":' + dst + '}',
         "`session`", "recursion limit exceeded"),
        ("check_destination", '{"session":1,"destination":"\\ud800"}', "`destination`",
         "lone surrogate in hex escape"),
        ("recover_files", recover(destination='"\\ud800"'), "`destination`",
         "lone surrogate in hex escape"),
        ("recover_files", recover(ids='["a","\\udc00"]'), "`ids`",
         "lone surrogate in hex escape"),
        ("recover_files", recover(selectionCount=deep), "`selectionCount`",
         "recursion limit exceeded"),
        ("paged_selection_page", '{"expected":' + json.dumps(tok) + ',"ids":['
         + '"x",' * 600 + '"\\ud800"]}', "`ids`", "lone surrogate in hex escape"),
        ("query_candidate_page", '{"expected":' + json.dumps(stamp)
         + ',"query":{"search":"\\ud800"},"start":0,"limit":0}', "`query`",
         "lone surrogate in hex escape"),
        ("update_paged_selection", '{"expected":' + json.dumps(tok) + ',"scope":{"kind":"rows",'
         '"ids":' + deep + '},"check":true,"ids":[]}', "`scope`", "recursion limit exceeded"),
        ("recover_files", recover(note='"\\ud800"'), None, "lone surrogate in hex escape"),
        ("recover_files", recover(note=deep), None, "recursion limit exceeded"),
        ("check_destination", '{"\\ud800":1,"session":1,"destination":' + dst + '}', None,
         "lone surrogate in hex escape"),
        ("check_destination", '{"session":1 "destination":' + dst + '}', None,
         "expected `,` or `}`"),
        ("check_destination", '[1,' + dst + ']', None, "invalid type: sequence, expected a map"),
    ]
    for command, args_text, key, reason in malformed:
        named = f"invalid args {key} for command" if key else "invalid args for command"
        text = f"{named} `{command}`: {reason}"
        expect(f"{command} {args_text[:60]}", raw_call(d, command, args_text), False, text)


def check_session(driver, work, shm):
    data = work + "/data"
    victim = work + "/src/victim.img"
    d = Serve(driver, data)
    fat = d.ok("open_image", {"path": work + "/src/fat.img"})["id"]
    session = d.ok("start_scan", {"sourceId": fat, "mode": "quick"})
    wait_scan(d)
    rows = d.ok("list_candidates", {"session": session, "start": 0, "limit": 100})
    photos = [r for r in rows if r["kind"] == "Photos"]
    if len(photos) != 2:
        problem(f"the quick scan found photos {[r['name'] for r in photos]}")

    # A picture past the decoder's limits: a thumbnail says what the preview says.
    for row in photos:
        preview = d.call("preview_candidate", {"session": session, "id": row["id"],
                                               "binary": False})
        thumb = d.call("thumbnail_candidate", {"session": session, "id": row["id"],
                                               "pixels": 160, "policy": "balanced",
                                               "cacheMb": 64, "request": "t-" + row["id"]})
        expect(f"preview of {row['name']}", preview, False, DECODE_LIMIT)
        expect(f"thumbnail of {row['name']}", thumb, False, DECODE_LIMIT)

    # Arguments in table order, records too: the first bad one is named.
    order = [
        ("query_candidate_page", {"start": "x", "query": {}, "limit": 0, "expected": {}},
         "invalid args `expected` for command `query_candidate_page`: missing field `session`"),
        ("query_candidate_page", {"expected": {"session": 1, "revision": 0, "count": 0},
                                  "query": {"sort": "Name"}, "start": "x", "limit": 0},
         "invalid args `query` for command `query_candidate_page`: unknown variant `Name`, "
         "expected one of `name`, `size`, `modified`, `taken`"),
        ("inspect_ext_preview_admission", {"request": 5, "selection": {}, "reviewId": "r",
                                           "sourceId": fat},
         "invalid args `selection` for command `inspect_ext_preview_admission`: missing field "
         "`evidence_digest`"),
        ("recover_files", {"selectionToken": [], "selectionStamp": {}, "session": session,
                           "ids": [], "destination": work + "/dst", "preserve": False,
                           "allowSameDisk": False},
         "invalid args `selectionStamp` for command `recover_files`: missing field `session`"),
        ("update_paged_selection", {"ids": 7, "scope": {"kind": "all"}, "check": True,
                                    "expected": TOKEN},
         "invalid args `scope` for command `update_paged_selection`: unknown variant `all`, "
         "expected one of `rows`, `query`, `branch`, `clear`"),
    ]
    for command, args, text in order:
        expect(f"{command} {sorted(args)}", d.call(command, args), False, text)
    check_refusal_order(d, work, session, len(rows), photos)

    # A refused EXT request never reaches the pool, so nothing is there to
    # cancel (tests/tools/ext_cmd_flow.py cancels admitted ones).
    expect("read_ext_evidence of a source nobody registered",
           d.call("read_ext_evidence", {"sourceId": "image-99", "request": "kld-bounds-2"}),
           False, "EXT review source unavailable")
    expect("cancel_ext_evidence of the refused request",
           d.call("cancel_ext_evidence", {"request": "kld-bounds-2"}), True, False)

    # A path holding U+0000 is refused before it is used.
    settings = d.ok("cache_settings", {})
    for command, args, text in nul_cases(work, victim):
        expect(f"{command} with U+0000 in its path", d.call(command, args), False, text)
    if d.ok("cache_settings", {}) != settings:
        problem("a refused cache folder changed the cache settings")
    listed = [r for r in d.ok("list_sources", {}) if r["image"]]
    if [r["id"] for r in listed] != [fat]:
        problem(f"a refused path registered a source: {listed}")
    expect("acquisition_status after the refused start", d.call("acquisition_status",
                                                                 {"ticket": "1"}),
           False, "Acquisition job changed")
    if os.path.exists(victim + ".kldmap") or os.path.exists(work + "/src/victim.img.kldmap"):
        problem("a refused acquisition wrote a map")

    # Missing files: the command's own text; relative ones: the path rule's.
    cache = settings["folder"]
    missing = [
        ("open_image", {"path": work + "/src/missing.img"}, RAW_IMAGE),
        ("open_image", {"path": "fat.img"}, RELATIVE),
        ("open_disk_image", {"path": work + "/src/missing.img"}, RAW_IMAGE),
        ("open_disk_image", {"path": "src/fat.img"}, RELATIVE),
        ("delete_saved_session", {"path": cache + "/missing.kldscan"},
         "Not a regular session file"),
        ("delete_saved_session", {"path": cache + "/no-folder/missing.kldscan"},
         "Session is outside the cache folder"),
    ]
    for command, args, text in missing:
        expect(f"{command} {args['path']}", d.call(command, args), False, text)

    # Paths that lead nowhere and a pipe: the command's own text, never a
    # bare system text; names relative to the working folder: the path
    # rule's.
    loop = work + "/src/loop.img"
    os.symlink("loop.img", loop)
    long_name = work + "/src/" + "l" * 4000 + ".img"
    unusable = [
        ("open_image", {"path": "/dev/stdin"}, "Select a regular disk image file"),
        ("open_disk_image", {"path": "/dev/stdin"}, UNSUPPORTED_IMAGE),
        ("open_image", {"path": loop}, RAW_IMAGE),
        ("open_disk_image", {"path": loop}, RAW_IMAGE),
        ("open_image", {"path": long_name}, RAW_IMAGE),
        ("open_disk_image", {"path": long_name}, RAW_IMAGE),
        ("open_session", {"path": "s.kldscan"}, RELATIVE),
        ("open_session", {"path": "data/s.kldscan"}, RELATIVE),
        ("set_cache_settings", {"folder": "dst", "autosave": True}, RELATIVE),
        ("set_cache_settings", {"folder": "", "autosave": True}, RELATIVE),
    ]
    for command, args, text in unusable:
        expect(f"{command} {json.dumps(args)[:80]}", d.call(command, args), False, text)
    if d.ok("cache_settings", {}) != settings:
        problem("a relative cache folder changed the cache settings")

    # A long name or format is repeated cut short: the refusal stays small.
    nope = d.call("start_scan", {"sourceId": fat, "mode": "deep", "formats": ["nope"]})
    known = (nope.get("error") or "").partition("; known: ")[2]
    if not nope.get("error", "").startswith("unknown signature nope; known: ") or not known:
        problem(f"start_scan with an unknown format: {nope}")
    echoes = [
        ("k" * ECHOED_BYTES, {}, "Command " + "k" * 64 + "\u2026 not found"),
        ("start_scan", {"sourceId": fat, "mode": "deep", "formats": ["f" * ECHOED_BYTES]},
         "unknown signature " + "f" * 64 + "\u2026; known: " + known),
        ("start_scan", {"sourceId": fat, "mode": "deep",
                        "formats": ["jpeg", "\u00e9" * (ECHOED_BYTES // 2)]},
         "unknown signature " + "\u00e9" * 64 + "\u2026; known: " + known),
    ]
    for command, args, text in echoes:
        reply = d.call(command, args)
        expect(f"{command[:16]}... {json.dumps(args)[:60]}", reply, False, text)
        if len(json.dumps(reply).encode()) >= ECHO_REPLY_BYTES:
            problem(f"{command[:16]}...: a reply of {len(json.dumps(reply))} bytes")

    # A million copies of one format select what one does.
    deep = {}
    for label, formats in (("once", ["jpeg"]), ("a million times", ["jpeg"] * 1_000_000)):
        session = d.ok("start_scan", {"sourceId": fat, "mode": "deep", "formats": formats})
        wait_scan(d)
        state = d.call("get_scan_state", {})
        size = len(json.dumps(state))
        if size >= STATE_REPLY_BYTES:
            problem(f"formats {label}: the state reply is {size} bytes")
        if state["reply"]["formats"] != ["jpeg"]:
            problem(f"formats {label}: the state holds {state['reply']['formats'][:3]}...")
        found = d.ok("list_candidates", {"session": session, "start": 0, "limit": 4000})
        d.ok("save_session", {"folder": work + "/dst"})
        saved = d.ok("session_cache_path", {"session": session})
        deep[label] = (sorted((r["name"], r["size"], r["kind"]) for r in found),
                       os.path.getsize(saved) if saved else None)
    if deep["once"][0] != deep["a million times"][0] or not deep["once"][0]:
        problem(f"the formats select other rows: {deep['once'][0]} / {deep['a million times'][0]}")
    once, many = deep["once"][1], deep["a million times"][1]
    if once is None or many is None or abs(many - once) > 256:
        problem(f"the saved sessions are {once} and {many} bytes")

    # An image and a saved session in a memory folder under /dev.
    shm_image = d.call("open_image", {"path": shm + "/img/fat.img"})
    if not shm_image["ok"] or not shm_image["reply"]["id"].startswith("image-"):
        problem(f"the image in {shm}: {shm_image}")
    saved = d.call("save_session", {"folder": shm + "/sessions"})
    path = d.call("session_cache_path", {"session": session})
    if not saved["ok"] or not path["ok"] or not (path["reply"] or "").startswith(shm + "/"):
        problem(f"saving into {shm}: {saved} {path}")
    else:
        opened = d.call("open_session", {"path": path["reply"]})
        if not opened["ok"] or opened["reply"]["cache_state"] != "restored":
            problem(f"reopening the session in {shm}: {opened}")
    d.close()


def main():
    driver, work, shm = sys.argv[1:4]
    sources = [work + "/src/fat.img", work + "/src/victim.img", shm + "/img/fat.img"]
    before = {p: sha256(p) for p in sources}
    check_huge_requests(driver, work + "/data-bounds")
    check_near_bounds(driver, work + "/data-bounds", work)
    check_session(driver, work, shm)
    for p in sources:
        if sha256(p) != before[p]:
            problem(f"{p} changed")
    for p in PROBLEMS:
        print(p)
    print(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
