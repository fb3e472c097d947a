#!/usr/bin/env python3
"""Plays the scan page's roads through a source's gates against `kld-inspect command --serve`.

  scan_gates_flow.py mapped DRIVER FIXTURE
      FIXTURE (JSON, written by scan_gates_cmd_test.sh): the managed images
      "gaps" (read failures injected while imaging, and the imaging stopped
      by them before its end) and "clean" (none), the map the independent
      reader (kldmap_check.py) gives for "gaps", the
      deleted files of the volume with the sectors istat gives them and
      their SHA-256, and a folder on another disk for recoveries. Each image
      is opened with open_acquisition_image and scanned quick, "gaps" also
      deep. The scan's end, each file's row (its state and the last sentence
      of its detail), its preview and its recovery are checked word for word
      against what the map took of the file: its first byte, bytes further
      in, or nothing; the deep scan's carved rows against their whole ranges.
      The missing ranges' reads fail, but no disk does: the deep scan ends
      limited, not stopped as on a failing disk.
  scan_gates_flow.py reuse DRIVER IMAGE
      IMAGE scanned quick, then continued with a deep mode: the progress the
      continuation publishes (the driver's --scan-progress lines) names the
      reused metadata and counts no walked record, the quick scan's rows stay
      as they were and carved rows join them.
  scan_gates_flow.py usn DRIVER IMAGE SECOND NAME RECORD
      IMAGE (an NTFS volume with a change journal) scanned quick with its
      journal, saved into SECOND (another disk) and reopened by a new driver
      process: the rows come back with their content, and the deleted file
      NAME (MFT record RECORD) recovers into SECOND with the bytes icat reads.

Prints one line per mismatch, then the end line (KLD_COMPARED) only when it
got as far as comparing.
"""
import json
import os
import subprocess
import sys
import time

from rescue_flow import Serve, expect, play, problem, sha256sum, wait_scan

GAP_NOTE = " Acquisition map marks part of the file range missing."
INCOMPLETE_NOTE = " Acquisition image is incomplete; unreadable ranges are not zero-filled content."
GAP = "Acquisition map marks part of the file range missing"
UNAVAILABLE = "File content is unavailable"
NOT_SELECTED = "No files with readable content selected"
LIMITED = ("Scan incomplete: Acquisition image has missing ranges; scan coverage is incomplete. "
           "Some data was not examined.")
REUSED = "Volume \u00b7 reused completed metadata from verified image"


def rows_of(serve, session):
    rows = []
    while True:
        page = serve.must("list_candidates", {"session": session, "start": len(rows),
                                              "limit": 4000})
        rows += page
        if len(page) < 4000:
            return rows


def scan(serve, source, mode, extra=None):
    """The scan's end, once a scan-end save (if any) has ended too."""
    session = serve.must("start_scan", dict({"sourceId": source, "mode": mode}, **(extra or {})))
    final = wait_scan(serve)
    while final["cache_busy"]:
        time.sleep(0.2)
        final = serve.must("get_scan_state")
    return session, final


def recover(serve, session, row, folder):
    os.makedirs(folder)
    return serve.call("recover_files", {"session": session, "ids": [row["id"]],
                                        "destination": folder, "preserve": False,
                                        "allowSameDisk": False, "mode": None, "policy": None,
                                        "request": None})


def files_under(folder):
    return sorted(os.path.join(r, n) for r, dirs, names in os.walk(folder) for n in names + dirs)


def missing_in(missing, start, length):
    """Whether [start, start + length) meets a range the map did not copy."""
    return any(m["offset"] < start + length and start < m["offset"] + m["length"] for m in missing)


def taken(missing, start, sectors):
    """What the map took of bytes from `start` over the given sectors: the
    first byte, bytes further in, or nothing."""
    if missing_in(missing, start, 1):
        return "first"
    if any(missing_in(missing, s * 512, 512) for s in sectors):
        return "later"
    return "none"


def check_road(where, serve, session, row, what, original, out):
    """A row's state, preview and recovery for what the map took of its
    tested range ("first": the range the row is tested by; "later": bytes
    past it; "none": nothing)."""
    view = serve.call("preview_candidate", {"session": session, "id": row["id"], "binary": False,
                                            "salvage": False})
    got = recover(serve, session, row, out)
    if what == "first":
        expect(f"{where}: state", (row["status"], row["recoverable"]), ("Unavailable", False))
        if not row["detail"].endswith(GAP_NOTE):
            problem(f"{where}: detail {row['detail']!r} does not end with the gap note")
        expect(f"{where}: preview", view, (False, UNAVAILABLE))
        expect(f"{where}: recovery", got, (False, NOT_SELECTED))
        expect(f"{where}: the destination after the refusal", files_under(out), [])
        return
    if row["status"] == "Unavailable" or not row["recoverable"]:
        problem(f"{where}: {row['status']}, recoverable {row['recoverable']}")
    if not row["detail"].endswith(INCOMPLETE_NOTE) or GAP_NOTE in row["detail"]:
        problem(f"{where}: detail {row['detail']!r} does not end with the incomplete note")
    ok, summary = got
    counts = (summary["written"], summary["partial"], summary["failed"]) if ok else summary
    if what == "later":
        expect(f"{where}: preview", view, (False, GAP))
        expect(f"{where}: recovery", counts, (0, 0, 1))
        expect(f"{where}: recovery messages", ok and summary["messages"], [f"{row['name']}: {GAP}"])
        expect(f"{where}: the destination after the refusal", files_under(out), [])
        return
    if not view[0]:
        problem(f"{where}: preview refused: {view[1]}")
    expect(f"{where}: recovery", counts, (1, 0, 0))
    expect(f"{where}: the recovered bytes (sha256sum)",
           [sha256sum(p) for p in files_under(out)], [original])


def mapped(driver, fixture_path):
    with open(fixture_path, encoding="utf-8") as f:
        fx = json.load(f)
    coverage = fx["map"]["coverage"]
    # Every byte not copied is missing, whether given up, pending or untried.
    gaps = coverage["segments"]
    missing = coverage["bad"] + coverage["pending"] + coverage["untried"]
    if not gaps or coverage["details_limited"] or missing != sum(g["length"] for g in gaps):
        problem(f"the map reader gives {coverage}: nothing to compare")
    files = fx["files"]
    before = {p: sha256sum(p) for p in (fx["source"], fx["gaps"], fx["clean"])}
    serve = Serve(driver)

    # Quick: a deleted FAT file is tested by its first byte (its layout is
    # never proven contiguous); the rest of it by the gates that read it.
    source = serve.must("open_acquisition_image", {"path": fx["gaps"]})["id"]
    session, final = scan(serve, source, "quick")
    expect("quick scan of the image with missing ranges",
           (final["state"], final["message"], final["unreadable"]),
           ("limited", LIMITED, str(missing)))
    by_name = {r["name"]: r for r in rows_of(serve, session) if not r["directory"]}
    for name, want in sorted(fx["quick"].items()):
        sectors = files[name]["sectors"]
        what = taken(gaps, sectors[0] * 512, sectors)
        expect(f"quick {name}: what the map took (kldmap_check.py over istat)", what, want)
        if name not in by_name:
            problem(f"quick: no row {name}; rows {sorted(by_name)}")
            continue
        check_road(f"quick {name}", serve, session, by_name[name], what,
                   files[name]["sha256"], os.path.join(fx["out"], "quick", name))

    # Deep: a carved row is tested over its whole range.
    session, final = scan(serve, source, "deep")
    expect("deep scan of the image with missing ranges", (final["state"], final["message"]),
           ("limited", LIMITED))
    if int(final["unreadable"]) < missing:
        problem(f"deep scan: unreadable {final['unreadable']} below the map's {missing}")
    carved = {int(r["offset"]): r for r in rows_of(serve, session)
              if r["name"].startswith("carved-")}
    for name, want in sorted(fx["carved"].items()):
        f = files[name]
        start = f["sectors"][0] * 512
        what = "first" if missing_in(gaps, start, f["size"]) else "none"
        expect(f"deep {name}: what the map took of its whole range", what, want)
        if start not in carved:
            problem(f"deep: no carved row at {name}'s first byte {start}; carved {sorted(carved)}")
            continue
        check_road(f"deep carved {name}", serve, session, carved[start], what, f["sha256"],
                   os.path.join(fx["out"], "deep", name))

    # The same volume imaged whole: a plain completed scan, no map note.
    whole = serve.must("open_acquisition_image", {"path": fx["clean"]})["id"]
    session, final = scan(serve, whole, "quick")
    expect("quick scan of the whole image", (final["state"], final["message"], final["unreadable"]),
           ("completed", "Scan completed.", "0"))
    rows = rows_of(serve, session)
    if not rows:
        problem("the whole image gave no rows")
    for r in rows:
        if "Acquisition" in r["detail"]:
            problem(f"whole image: {r['name']}: {r['detail']!r}")
    serve.close()
    for path, digest in before.items():
        expect(f"{path} afterwards (sha256sum)", sha256sum(path), digest)


def reuse(driver, image):
    image_sha = sha256sum(image)
    serve = Serve(driver, options=["--scan-progress"])
    source = serve.must("open_disk_image", {"path": image})["source"]["id"]
    session, final = scan(serve, source, "quick")
    expect("the quick scan", (final["state"], final["message"]), ("completed", "Scan completed."))
    walked = [e["payload"] for e in serve.events if e["event"] == "scan-progress"]
    if not any(p["records"] > 0 for p in walked):
        problem(f"the quick scan published no walked record: {walked}")
    quick_rows = rows_of(serve, session)
    if not quick_rows:
        problem("the quick scan gave no rows")
    revision = final["candidate_revision"]
    first = len(serve.events)

    continued, final = scan(serve, source, "deep", {"continueSession": session})
    expect("the continuation", (final["state"], final["message"], final["candidate_revision"]),
           ("completed", "Scan completed.", revision))
    shown = [e["payload"] for e in serve.events[first:] if e["event"] == "scan-progress"]
    metadata = [p["message"] for p in shown if p["phase"] == "metadata"]
    if REUSED not in metadata:
        problem(f"the continuation's metadata phase: {metadata}")
    if not any(p["phase"] == "search" for p in shown):
        problem(f"the continuation published no deep search: {shown}")
    expect("records the continuation walked", sorted({p["records"] for p in shown}), [0])
    rows = rows_of(serve, continued)
    expect("the quick scan's rows after the continuation", rows[:len(quick_rows)], quick_rows)
    if not any(r["name"].startswith("carved-") for r in rows[len(quick_rows):]):
        problem("the continuation added no carved row")
    serve.close()
    expect("the image afterwards (sha256sum)", sha256sum(image), image_sha)


def usn(driver, image, second, name, record):
    image_sha = sha256sum(image)
    a = Serve(driver)
    source = a.must("open_disk_image", {"path": image})["source"]["id"]
    session, final = scan(a, source, "quick", {"usnJournal": True})
    expect("the journal scan", (final["state"], final["usn_journal"]), ("completed", True))
    scanned = rows_of(a, session)
    ok, saved = a.call("save_session", {"folder": second})
    a.close()
    if not ok or not saved.startswith("Cache saved: "):
        problem(f"the save: {saved}")
        return
    path, _, identity = saved[len("Cache saved: "):].partition(" \u00b7 ")
    expect("the saved identity", identity,
           "USN verified-reconnect format (live source and journal revalidation required)")

    b = Serve(driver)
    ok, state = b.call("open_session", {"path": path})
    if not ok:
        b.close()
        problem(f"open_session: {state}")
        return
    expect("the reopened session", (state["cache_state"], state["cache_status"], state["found"]),
           ("restored", "USN source and journal evidence reverified", len(scanned)))
    reopened = rows_of(b, state["session"])
    expect("the reopened rows", reopened, scanned)
    want = subprocess.run(["icat", image, record], capture_output=True, check=True).stdout
    if not want:
        problem(f"icat reads nothing of record {record}: nothing to compare")
    named = [r for r in reopened if r["name"] == name and not r["directory"]]
    if len(named) != 1:
        problem(f"rows named {name}: {named}")
        b.close()
        return
    out = os.path.join(second, "recovered")
    got = recover(b, state["session"], named[0], out)
    b.close()
    ok, summary = got
    expect("the recovery", ok and (summary["written"], summary["failed"]), (1, 0))
    written = files_under(out)
    if len(written) != 1:
        problem(f"recovered {written}")
    else:
        with open(written[0], "rb") as f:
            expect(f"{name} against icat", f.read() == want, True)
    expect("the image afterwards (sha256sum)", sha256sum(image), image_sha)


def main():
    roads = {"mapped": mapped, "reuse": reuse, "usn": usn}
    return play(lambda: roads[sys.argv[1]](*sys.argv[2:]))


if __name__ == "__main__":
    sys.exit(main())
