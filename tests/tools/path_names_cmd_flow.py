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
a ".." step and a name over 255 UTF-16 units.

Last, a second driver runs in a working folder of its own (WORKDIR/steps/run,
holding only "out") with a scanned session and a RAW source, and every
command that takes a path (found in app/command/command_table.cpp under
KLD_SOURCE_DIR) is given a relative path ("out" or a file in it) and an
absolute one with a ".." step (WORKDIR/steps/sub/../target): each is refused
in its reply with the path rule's text for it, and afterwards no file or
folder anywhere under WORKDIR, XDG_RUNTIME_DIR or XDG_DATA_HOME was made,
changed or removed, no source was registered and the cache settings stand.
"out" and "target" hold copies of the images and the saved session, so a
command that followed either path would find real files there.

Prints one line per mismatch, then the end line (KLD_COMPARED).
"""
import hashlib
import os
import re
import shutil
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


RELATIVE = "Split RAW requires an absolute local drive path"
PARENT_STEP = "Unsafe split RAW path component"


def path_commands(source_dir):
    """{command: [its path arguments]} of the command table."""
    with open(os.path.join(source_dir, "app/command/command_table.cpp")) as f:
        table = f.read()
    arrays = {}
    for name, body in re.findall(r"constexpr ArgSpec (\w+)\[\] = \{(.*?)\};", table, re.S):
        keys = re.findall(r'text_path\("(\w+)"', body)
        if keys:
            arrays[name] = keys
    found = {}
    for command, array in re.findall(r'\{"(\w+)",\s*CommandMode::\w+,\s*(\w+)', table):
        if array in arrays:
            found[command] = arrays[array]
    return found


def tree(roots):
    """Every file and folder under the roots, with its kind, size and times."""
    seen = {}
    for root in roots:
        for top, dirs, files in os.walk(root):
            for name in dirs + files:
                p = os.path.join(top, name)
                st = os.lstat(p)
                seen[p] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    return seen


def step_cases(session, candidate, raw, rel, parent):
    """(command, args, the refusal) for each command, with a relative base
    and with one that holds a ".." step."""
    ext_query = {"selection": {"evidence_digest": "0" * 64, "row_id": "ext-evidence-v1:x"},
                 "observation_id": "0" * 64, "mode": "Current", "logical_bytes": 1,
                 "acknowledge_unverified": False}
    cases = []
    for base, text in ((rel, RELATIVE), (parent, PARENT_STEP)):
        def f(name):
            return base + "/" + name
        cases += [(command, args, text) for command, args in [
            ("open_disk_image", {"path": f("disk.img")}),
            ("open_image", {"path": f("disk.img")}),
            ("open_acquisition_image", {"path": f("disk.kld.img")}),
            ("open_split_image", {"path": f("disk.001"), "count": 2}),
            ("open_vhd_image", {"path": f("disk.vhd")}),
            ("open_vhdx_image", {"path": f("disk.vhdx")}),
            ("open_vmdk_image", {"path": f("disk.vmdk")}),
            ("open_ewf_image", {"path": f("disk.E01")}),
            ("check_destination", {"session": session, "destination": base}),
            ("recover_files", {"session": session, "ids": [candidate], "destination": base,
                               "preserve": False, "allowSameDisk": False}),
            ("recover_salvaged", {"session": session, "id": candidate, "destination": base,
                                  "preserve": False, "allowSameDisk": False}),
            ("save_session", {"folder": base}),
            ("open_session", {"path": f("saved.kldscan")}),
            ("set_cache_settings", {"folder": base, "autosave": False}),
            ("save_ext_review_session", {"sourceId": raw, "reviewId": "review-1",
                                         "evidenceDigest": "0" * 64, "folder": base,
                                         "request": "request-1"}),
            ("restore_ext_review_session", {"sourceId": raw,
                                            "path": f("saved.kld-ext-session.json"),
                                            "request": "request-2"}),
            ("recover_ext_review_file", {"sourceId": raw, "reviewId": "review-1",
                                         "query": ext_query, "folder": base,
                                         "request": "request-3"}),
            ("check_acquisition_destination", {"sourceId": raw, "path": f("new.kld.img"),
                                               "resume": False}),
            ("start_acquisition", {"sourceId": raw, "path": f("new.kld.img"), "resume": False,
                                   "retry": False}),
        ]]
    # Deleting keeps its own words for both: a relative path is no saved
    # session file, and a ".." step leaves the cache folder it seems to name.
    cases += [("delete_saved_session", {"path": rel + "/saved.kldscan"},
               "Only saved session files can be deleted"),
              ("delete_saved_session", {"path": parent + "/saved.kldscan"},
               "Session is outside the cache folder")]
    return cases


def image_rows(serve):
    """The registered images (each listing counts its own health revision)."""
    return [(r["id"], r["name"], r["filesystem"], r["total"])
            for r in serve.ok("list_sources", {}) if r["image"]]


def check_steps(driver, work, name, len_data):
    """Every path-taking command refuses a relative path and a ".." step at
    once, and nothing is written anywhere."""
    steps = os.path.join(work, "steps")
    run, sub, target = (os.path.join(steps, d) for d in ("run", "sub", "target"))
    out = os.path.join(run, "out")
    for d in (out, sub, target):
        os.makedirs(d)
    src = os.path.join(work, "src", name)
    saved = [os.path.join(r, f) for r, _, fs in os.walk(os.path.join(work, "dst", name))
             for f in fs if f.endswith(".kldscan")]
    copies = {"disk.img": os.path.join(src, name + ".img"),
              "disk.E01": os.path.join(src, "backup 12:00.E01"),
              "disk.vhd": os.path.join(src, name + ".vhd"),
              "disk.001": os.path.join(src, name + ".001"),
              "disk.002": os.path.join(src, name + ".002")}
    if saved:
        copies["saved.kldscan"] = saved[0]
    else:
        problem("no saved session to copy beside the paths")
    for folder in (out, target):
        for copy, original in copies.items():
            shutil.copyfile(original, os.path.join(folder, copy))

    source_dir = os.environ.get("KLD_SOURCE_DIR", "")
    table = path_commands(source_dir) if source_dir else {}
    if len(table) < 20:
        problem(f"the command table under {source_dir!r} names {len(table)} path commands")
    env = dict(os.environ)
    env["KLD_INSPECT_TOPOLOGY"] = env.get("KLD_INSPECT_TOPOLOGY", "") + f";{steps}=4344"
    serve = Serve(driver, os.path.join(steps, "data"), env=env, cwd=run)
    try:
        e01 = answer(serve, "steps", "open_ewf_image",
                     {"path": os.path.join(src, "backup 12:00.E01")})
        raw = answer(serve, "steps", "open_image", {"path": os.path.join(src, name + ".img")})
        if e01 is None or raw is None:
            return
        session = answer(serve, "steps", "start_scan", {"sourceId": e01["id"], "mode": "quick"})
        wait_scan(serve)
        rows = answer(serve, "steps", "list_candidates",
                      {"session": session, "start": 0, "limit": 100}) or []
        ids = [r["id"] for r in rows if str(r["size"]) == str(len_data)]
        if len(ids) != 1:
            problem(f"steps: the scan found {[r['name'] for r in rows]}")
            return
        settings = serve.ok("cache_settings", {})
        sources = image_rows(serve)
        roots = [work] + [os.environ[v] for v in ("XDG_RUNTIME_DIR", "XDG_DATA_HOME")
                          if os.environ.get(v)]
        before = tree(roots)
        if not before:
            problem(f"nothing under {roots} to compare")

        cases = step_cases(session, ids[0], raw["id"], "out",
                           os.path.join(steps, "sub", "..", "target"))
        asked = {}
        for command, args, text in cases:
            keys = table.get(command, [])
            if not keys or not all(k in args for k in keys):
                problem(f"{command} is asked without its path arguments {keys}")
            asked.setdefault(command, set()).add(text)
            reply = serve.call(command, args)
            got = reply.get("reply") if reply["ok"] else reply.get("error")
            if reply["ok"] or got != text:
                shown = [args[k] for k in keys if k in args]
                problem(f"{command} {shown}: expected {text!r}, got {got!r}")
        for command in sorted(set(table) - set(asked)):
            problem(f"{command} takes a path and is not asked")
        for command, texts in sorted(asked.items()):
            if len(texts) != 2:
                problem(f"{command} is asked only for {texts}")

        if serve.ok("cache_settings", {}) != settings:
            problem("a refused path changed the cache settings")
        if image_rows(serve) != sources:
            problem(f"a refused path registered a source: {image_rows(serve)}")
        starts = sum(1 for command, _, _ in cases if command == "start_acquisition")
        for ticket in range(1, starts + 1):
            status = serve.call("acquisition_status", {"ticket": str(ticket)})
            if status["ok"]:
                problem(f"a refused path started an acquisition: {status['reply']}")
        after = tree(roots)
        for p in sorted(set(after) - set(before)):
            problem(f"made: {p}")
        for p in sorted(set(before) - set(after)):
            problem(f"removed: {p}")
        for p in sorted(q for q in set(before) & set(after) if before[q] != after[q]):
            problem(f"changed: {p}")
    finally:
        if serve.close() != 0:
            problem(f"the steps driver exited with {serve.proc.returncode}")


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
    if names:
        check_steps(driver, work, names[0], len_data)
    for p, digest in before.items():
        if sha256_file(p) != digest:
            problem(f"{p} changed")
    for p in PROBLEMS:
        print(p)
    print(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
