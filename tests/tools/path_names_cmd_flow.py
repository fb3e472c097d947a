#!/usr/bin/env python3
"""path_names_cmd_flow.py DRIVER WORKDIR NAME...: images, Split RAW sets,
sessions and outputs whose paths hold names that only other systems reserve,
through `kld-inspect command --serve`.

WORKDIR/src/NAME holds "backup 12:00.E01", NAME.vhd, NAME.001/NAME.002 and
NAME.img, copies of one FAT volume; WORKDIR/dst (another disk by KLD_INSPECT_TOPOLOGY)
receives, for each NAME, a folder NAME. For each NAME:

- open_ewf_image, open_vhd_image and open_split_image register the three
  with the volume's size;
- a quick scan of the E01 finds the file mcopy wrote and mdel deleted (by
  its size); save_session into dst/NAME and open_session of that file restore
  it, the saved source's paths checked again as a reopen checks them;
- recover_files of that file into dst/NAME gives its bytes (WORKDIR/data.bin);
- check_acquisition_destination of the RAW image NAME.img into
  dst/NAME/NAME.kld.img answers its map.

Then the names no file can have are refused with the path rule's own text:
a ".." step and a name over 255 UTF-16 units. Prints one line per mismatch,
then the end line (KLD_COMPARED).
"""
import hashlib
import os
import sys

from serve_driver import Serve, wait_scan

END = os.environ.get("KLD_COMPARED", "--- compared ---")
PROBLEMS = []


def problem(text):
    PROBLEMS.append(text)


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def answer(serve, label, command, args):
    """The reply's value, or None with the refusal counted as a mismatch."""
    reply = serve.call(command, args)
    if not reply["ok"]:
        problem(f"{label}: {command} answered {reply['error']!r}")
        return None
    return reply["reply"]


def check_name(serve, work, name, size, data, len_data):
    src = os.path.join(work, "src", name)
    dst = os.path.join(work, "dst", name)
    os.makedirs(dst, exist_ok=True)
    e01 = answer(serve, name, "open_ewf_image", {"path": os.path.join(src, "backup 12:00.E01")})
    vhd = answer(serve, name, "open_vhd_image", {"path": os.path.join(src, name + ".vhd")})
    split = answer(serve, name, "open_split_image",
                   {"path": os.path.join(src, name + ".001"), "count": 2})
    for kind, got in (("E01", e01), ("VHD", vhd), ("Split RAW", split)):
        if got is not None and got.get("total") != str(size):
            problem(f"{name}: the {kind} registers {got.get('total')} bytes, not {size}")
    if e01 is None:
        return

    session = answer(serve, name, "start_scan", {"sourceId": e01["id"], "mode": "quick"})
    state = wait_scan(serve)
    if state["state"] != "completed":
        problem(f"{name}: the scan ended {state['state']}: {state['message']}")
    page = {"session": session, "start": 0, "limit": 100}
    rows = answer(serve, name, "list_candidates", page) or []
    found = [r for r in rows if str(r["size"]) == str(len_data)]
    if len(found) != 1:
        problem(f"{name}: the scan found {[r['name'] for r in rows]}")
        return

    if answer(serve, name, "save_session", {"folder": dst}) is not None:
        saved = answer(serve, name, "session_cache_path", {"session": session})
        if not saved or os.path.dirname(saved) != dst:
            problem(f"{name}: the session was saved at {saved!r}")
        else:
            opened = answer(serve, name, "open_session", {"path": saved})
            if opened is not None and opened.get("cache_state") != "restored":
                problem(f"{name}: the session reopened as {opened.get('cache_state')!r}")
            session = serve.ok("get_scan_state", {})["session"]

    page = {"session": session, "start": 0, "limit": 100}
    rows = answer(serve, name, "list_candidates", page) or []
    ids = [r["id"] for r in rows if str(r["size"]) == str(len_data)]
    recovered = answer(serve, name, "recover_files",
                       {"session": session, "ids": ids, "destination": dst, "preserve": False,
                        "allowSameDisk": False})
    out = [os.path.join(root, f) for root, _, files in os.walk(dst) for f in files
           if os.path.getsize(os.path.join(root, f)) == len_data]
    if recovered is None or len(out) != 1 or sha256_file(out[0]) != data:
        problem(f"{name}: the recovery gave {out} ({recovered})")

    raw = answer(serve, name, "open_image", {"path": os.path.join(src, name + ".img")})
    if raw is None:
        return
    target = os.path.join(dst, name + ".kld.img")
    check = answer(serve, name, "check_acquisition_destination",
                   {"sourceId": raw["id"], "path": target, "resume": False})
    if check is not None and check.get("map") != target + ".kldmap":
        problem(f"{name}: check_acquisition_destination answered {check}")


def check_refused(serve, work):
    """Names no file can have: the path rule's own text."""
    src = os.path.join(work, "src")
    long_name = "n" * 252 + ".E01"
    cases = [
        ("open_ewf_image", {"path": src + "/aux/../aux/backup 12:00.E01"},
         "Unsafe split RAW path component"),
        ("open_ewf_image", {"path": src + "/" + long_name},
         "Split RAW path component or depth exceeds limit"),
        ("open_split_image", {"path": src + "/aux/../aux/aux.001", "count": 2},
         "Unsafe split RAW path component"),
        ("open_split_image", {"path": src + "/" + "n" * 256 + "/aux.001", "count": 2},
         "Split RAW path component or depth exceeds limit"),
    ]
    for command, args, text in cases:
        reply = serve.call(command, args)
        got = reply.get("reply") if reply["ok"] else reply.get("error")
        if reply["ok"] or got != text:
            problem(f"{command} {args['path'][-40:]}: expected {text!r}, got {got!r}")


def main():
    driver, work = sys.argv[1:3]
    names = sys.argv[3:]
    size = os.path.getsize(os.path.join(work, "volume.raw"))
    data = sha256_file(os.path.join(work, "data.bin"))
    len_data = os.path.getsize(os.path.join(work, "data.bin"))
    sources = [os.path.join(root, f) for root, _, files in os.walk(os.path.join(work, "src"))
               for f in files]
    before = {p: sha256_file(p) for p in sources}
    if not names or not sources:
        problem("nothing to compare")
    serve = Serve(driver, os.path.join(work, "data"))
    try:
        for name in names:
            check_name(serve, work, name, size, data, len_data)
        check_refused(serve, work)
    finally:
        if serve.close() != 0:
            problem(f"the driver exited with {serve.proc.returncode}")
    for p, digest in before.items():
        if sha256_file(p) != digest:
            problem(f"{p} changed")
    for p in PROBLEMS:
        print(p)
    print(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
