#!/usr/bin/env python3
"""Plays the results pane against `kld-inspect command --serve`.

preview_cmd_flow.py DRIVER WORK RECON_IMG: WORK holds fat.img and big.img
(made by preview_cmd_test.sh) and the files copied into fat.img; RECON_IMG is
a volume of tests/fixtures/build-reconstruct.sh with its .sha256, .size and
.name. Each failed check prints one line; the end line (KLD_COMPARED) comes
only when every step could be compared.
"""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile

END = os.environ.get("KLD_COMPARED", "--- compared ---")
failures = []


def check(name, good, why=""):
    if not good:
        print(f"{name}: {why}")
        failures.append(name)


class Driver:
    def __init__(self, path):
        self.proc = subprocess.Popen([path, "command", "--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.next = 0

    def send(self, command, args):
        self.next += 1
        rid = f"q{self.next}"
        self.proc.stdin.write(json.dumps({"id": rid, "command": command, "args": args}) + "\n")
        self.proc.stdin.flush()
        return rid

    def wait(self, rid):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the driver ended before answering {rid}")
            reply = json.loads(line, object_pairs_hook=list)
            obj = dict(reply)
            if obj.get("id") == rid:
                return obj["ok"], obj.get("reply", obj.get("error"))

    def ask(self, command, args):
        return self.wait(self.send(command, args))

    def value(self, command, args):
        ok, got = self.ask(command, args)
        if not ok:
            raise RuntimeError(f"{command} refused: {got}")
        return got

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=120)


def tool(*argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


def scan(d, image, mode="quick"):
    opened = dict(d.value("open_disk_image", {"path": image}))
    source = dict(opened["source"])["id"]
    session = d.value("start_scan", {"sourceId": source, "mode": mode})
    while True:
        state = dict(d.value("get_scan_state", {}))
        if state["state"] not in ("scanning", "paused", "cancelling"):
            break
        time.sleep(0.5)
    rows = [dict(r) for r in d.value("list_candidates",
                                      {"session": session, "start": 0, "limit": 4000})]
    return session, state, {r["name"].lower(): r for r in rows}


def row_named(rows, tail):
    """The row whose name ends with `tail` (a deleted FAT name loses its first letter)."""
    found = [r for n, r in rows.items() if n.endswith(tail.lower())]
    if len(found) != 1:
        raise RuntimeError(f"no single row named *{tail}: {sorted(rows)}")
    return found[0]


def main():
    driver, work, recon = sys.argv[1], sys.argv[2], sys.argv[3]
    images = [os.path.join(work, "fat.img"), recon]
    before = [tool("sha256sum", i).split()[0] for i in images]
    d = Driver(driver)
    session, state, rows = scan(d, os.path.join(work, "fat.img"))
    check("scan completed", state["state"] == "completed", str(state["state"]))
    png, jpeg = row_named(rows, "ic.png"), row_named(rows, "hoto.jpg")
    dng, nef = row_named(rows, "hot.dng"), row_named(rows, "ake.nef")

    # The PNG's preview is a PNG of identify's size.
    preview = dict(d.value("preview_candidate", {"session": session, "id": png["id"],
                                                 "binary": False}))
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(base64.b64decode(preview["data"], validate=True))
        f.flush()
        got = tool("identify", "-format", "%m %wx%h", f.name)
    # identify's size fitted to the 1280x900 preview box (small pictures are
    # enlarged until one side meets it).
    w, h = (int(v) for v in tool("identify", "-format", "%w %h",
                                 os.path.join(work, "pic.png")).split())
    scale = min(1280 / w, 900 / h)
    want = f"PNG {max(1, round(w * scale))}x{max(1, round(h * scale))}"
    check("preview of the PNG", got == want and preview["mime"] == "image/png",
          f"{got!r} != {want!r}")

    # The DOCX shows the text zipfile reads in its document part; its copy
    # whose archive reader would take a second directory is refused.
    twin, decoy = row_named(rows, "win.docx"), row_named(rows, "ecoy.docx")
    with zipfile.ZipFile(os.path.join(work, "twin.docx")) as z:
        xml = z.read("word/document.xml").decode()
    want = "--- word/document.xml ---\n" + "".join(re.findall(r"<w:t>([^<]*)</w:t>", xml)) + "\n"
    shown = dict(d.value("preview_candidate", {"session": session, "id": twin["id"],
                                               "binary": False}))
    check("DOCX text", shown["kind"] == "text" and shown["data"] == want and
          want.count("Checked text ") == 1, json.dumps(shown)[:300])
    ok, text = d.ask("preview_candidate", {"session": session, "id": decoy["id"],
                                           "binary": False})
    check("DOCX with a second directory", not ok and
          text == "Office ZIP directory identity mismatch", str(text))

    # A second 160-pixel thumbnail comes from the cache and reads nothing.
    first = d.value("thumbnail_candidate", {"session": session, "id": png["id"], "pixels": 160,
                                            "policy": "balanced", "cacheMb": 64,
                                            "request": "t1"})
    reads = dict(d.value("get_scan_state", {}))["read_requests"]
    second = d.value("thumbnail_candidate", {"session": session, "id": png["id"], "pixels": 160,
                                             "policy": "balanced", "cacheMb": 64,
                                             "request": "t2"})
    after = dict(d.value("get_scan_state", {}))["read_requests"]
    check("thumbnail from the cache", first == second and reads == after and first is not None,
          f"{reads} -> {after}")

    # The JPEG's metadata: exiftool's date, one revision up, in the updates.
    revision = dict(d.value("get_scan_state", {}))["candidate_revision"]
    batch = [dict(i) for i in d.value("extract_photo_batch", {"session": session,
                                                              "ids": [jpeg["id"]],
                                                              "force": False,
                                                              "expected": None})]
    exif = json.loads(tool("exiftool", "-j", "-DateTimeOriginal",
                           os.path.join(work, "photo.jpg")))[0]["DateTimeOriginal"]
    want_date = exif[:10].replace(":", "-") + "T" + exif[11:]
    photo = dict(batch[0]["photo"] or [])
    stamp = dict(batch[0]["published_stamp"] or [])
    check("photo batch date", photo.get("date_taken") == want_date,
          f"{photo.get('date_taken')} != {want_date}")
    check("photo batch stamp", stamp.get("revision") == revision + 1 and
          stamp.get("session") == session, str(stamp))
    # [revision, [[index, row], ...]]
    _, updated = d.value("list_candidate_updates", {"session": session, "since": revision})
    rows_seen = [dict(pair[1]) for pair in updated]
    check("updates carry the photo",
          any(r["id"] == jpeg["id"] and dict(r.get("photo") or []).get("date_taken") == want_date
              for r in rows_seen), json.dumps(updated)[:300])

    # RAW validation: the DNG decodes, the renamed JPEG fails, a PNG is refused.
    verdicts = [dict(i) for i in d.value("validate_raw_files", {"session": session,
                                                                "ids": [dng["id"], nef["id"]],
                                                                "expected": None})]
    status = {v["id"]: dict(v["decode"])["status"] for v in verdicts}
    check("DNG decodes", status.get(dng["id"]) == "RAW Decodable", str(status))
    # The probe refuses the JPEG's bytes: not decoded, whichever of its two
    # verdicts it gives.
    check("renamed JPEG fails", status.get(nef["id"]) in ("RAW Decode failed", "RAW Unverified"),
          str(status))
    ok, text = d.ask("validate_raw_files", {"session": session, "ids": [png["id"]],
                                            "expected": None})
    check("PNG refused", not ok and text == "RAW validation selection contains unavailable, "
          "unsupported or duplicate IDs", str(text))

    # Inspection and comparison of the JPEG.
    report = dict(d.value("inspect_candidate", {"session": session, "id": jpeg["id"]}))
    check("inspection report", report.get("size") == str(os.path.getsize(
        os.path.join(work, "photo.jpg"))) and report.get("header_hex", "").startswith("FF D8"),
          json.dumps(report)[:300])
    # The same id twice is admitted and refused by the comparison itself; the
    # renamed copy holds the same bytes.
    ok, text = d.ask("compare_candidates", {"session": session, "first": jpeg["id"],
                                            "second": jpeg["id"]})
    check("the same id twice", not ok and
          text == "Select two distinct candidates from the same source", str(text))
    comparison = dict(d.value("compare_candidates", {"session": session, "first": jpeg["id"],
                                                     "second": nef["id"]}))
    # Deleted FAT files have an inferred layout: the full digests stay null
    # and the header digests (the first 64 KiB, here the whole file) speak.
    digest = tool("sha256sum", os.path.join(work, "photo.jpg")).split()[0]
    firsts = {comparison["first_sha256"] or comparison["first_header"]}
    seconds = {comparison["second_sha256"] or comparison["second_header"]}
    check("identical digests", firsts == seconds == {digest}, json.dumps(comparison))

    # During a scan a comparison must wait.
    opened = dict(d.value("open_disk_image", {"path": os.path.join(work, "big.img")}))
    big = d.value("start_scan", {"sourceId": dict(opened["source"])["id"], "mode": "deep"})
    ok, text = d.ask("compare_candidates", {"session": big, "first": "a", "second": "a"})
    check("compare during a scan", not ok and
          text == "Pause or stop scanning before comparing full content", str(text))
    d.value("cancel_scan", {})
    while dict(d.value("get_scan_state", {}))["state"] in ("scanning", "paused", "cancelling"):
        time.sleep(0.5)

    # The reconstruction of T.
    session, state, rows = scan(d, recon)
    name = open(recon + ".name").read().strip()
    target = row_named(rows, name[1:])
    check("reconstruction offered", d.value("reconstruction_candidate_available",
                                            {"session": session, "id": target["id"]}) is True)
    started = dict(d.value("start_reconstruction", {"session": session, "id": target["id"],
                                                    "request": "s1"}))
    check("token", started["token"] == f"r09-{session}-1", started["token"])
    want_sha = open(recon + ".sha256").read().split()[0]
    hypotheses = [dict(h) for h in dict(started["report"])["hypotheses"]]
    match = [h for h in hypotheses if h["sha256"] == want_sha]
    check("a hypothesis is T", len(match) >= 1, str([h["sha256"] for h in hypotheses]))
    if match:
        shown = dict(d.value("preview_reconstruction", {"session": session,
                                                        "token": started["token"],
                                                        "id": match[0]["id"], "request": "p1"}))
        with tempfile.NamedTemporaryFile(suffix=".png") as f:
            f.write(base64.b64decode(shown["png_base64"], validate=True))
            f.flush()
            got = tool("identify", "-format", "%wx%h", f.name)
        want = open(recon + ".size").read().split()
        check("hypothesis preview size", got.split("x") == want, f"{got} != {want}")
        d.value("discard_reconstruction", {"session": session, "token": started["token"]})
        ok, text = d.ask("preview_reconstruction", {"session": session,
                                                    "token": started["token"],
                                                    "id": match[0]["id"], "request": "p2"})
        check("discarded", not ok and text == "Reconstruction session expired; search again",
              str(text))
    rc = d.close()
    check("driver exit", rc == 0, str(rc))
    check("images unchanged", [tool("sha256sum", i).split()[0] for i in images] == before)
    print(END)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
