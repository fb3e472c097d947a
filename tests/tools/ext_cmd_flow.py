#!/usr/bin/env python3
"""ext_cmd_flow.py DRIVER NARROW_IMG BIG_IMG WORKDIR SHMDIR: the EXT metadata
review through `kld-inspect command --serve`, held against debugfs and sha256.

- open_disk_image of a copy of the image, then read_ext_evidence: review_id
  is the request id, schema 1;
- inspect_ext_preview_admission of /big.bin's live row: "Current";
- read_ext_preview_range of 4 KiB "Current": one segment whose digest and
  bytes are those of `debugfs -R 'cat /big.bin'`'s first 4 KiB;
- save_ext_review_session into the second disk (KLD_INSPECT_TOPOLOGY), then
  restore_ext_review_session of that file: the same evidence digest;
- recover_ext_review_file there: kld-ext-...-current.bin with debugfs's
  sha256; the folder beside the image refused;
- a folder in memory (SHMDIR, in /dev/shm) refused for a recovery, a saved
  session and a restore, for want of a disk of its own;
- cancel_ext_evidence sent in the same write as each of the EXT commands
  (read_ext_evidence of the larger image, read_ext_preview_range,
  save_ext_review_session, recover_ext_review_file,
  restore_ext_review_session): true, since each is admitted before its work
  is handed on; each ends with a cancellation text, nothing is written, and
  the slot is free again;
- the images' sha256 never changes.

Prints one line per mismatch, then the end line (KLD_COMPARED).
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys

from serve_driver import Serve

END = os.environ.get("KLD_COMPARED", "--- compared ---")
PROBLEMS = []
DIFFERENT_DISK = "EXT recovery and session output require a different physical disk"
NO_DESTINATION_DISK = "EXT recovery/session refused: select a different physical destination disk"


def problem(text):
    PROBLEMS.append(text)


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def debugfs_cat(image, path):
    out = subprocess.run(["debugfs", "-R", f"cat {path}", image], capture_output=True,
                         check=True).stdout
    if not out:
        raise RuntimeError(f"debugfs printed nothing for {path}")
    return out


def open_review(serve, source, read_id):
    """A review of the source under the request id, and /big.bin's live row
    in it: (evidence digest, selection, admission)."""
    reply = serve.ok("read_ext_evidence", {"sourceId": source, "request": read_id})
    if reply["review_id"] != read_id or reply["source_id"] != source:
        problem(f"read_ext_evidence ids {reply['review_id']} {reply['source_id']}")
    if reply["report"]["schema"] != 1:
        problem(f"schema {reply['report']['schema']}")
    digest = reply["evidence_digest"]
    row = next(r["id"] for r in reply["report"]["rows"]
               if r["origin"] == "DirectoryLiveRecord" and r["path_display"] == "/big.bin")
    selection = {"evidence_digest": digest, "row_id": row}
    admission = serve.ok("inspect_ext_preview_admission",
                         {"sourceId": source, "reviewId": read_id, "selection": selection,
                          "request": "admit-" + read_id})["admission"]
    if admission["kind"] != "Current":
        problem(f"admission kind {admission['kind']}")
    return digest, selection, admission


def review(serve, image, work, out):
    source = serve.ok("open_disk_image", {"path": image})["source"]["id"]
    read_id = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b"
    digest, selection, admission = open_review(serve, source, read_id)
    observation = admission["observation_id"]
    whole = debugfs_cat(image, "/big.bin")
    if admission["logical_bytes"] != str(len(whole)):
        problem(f"admission logical_bytes {admission['logical_bytes']} vs debugfs {len(whole)}")

    query = {"selection": selection, "observation_id": observation, "mode": "Current",
             "logical_offset": "0", "length": 4096, "acknowledge_unverified": False}
    preview = serve.ok("read_ext_preview_range", {"sourceId": source, "reviewId": read_id,
                                                  "query": query, "request": "range-1"})
    segments = preview["segments"]
    head = whole[:4096]
    if len(segments) != 1 or segments[0]["sha256"] != hashlib.sha256(head).hexdigest() or \
            bytes.fromhex(segments[0]["hex_data"]) != head:
        problem("the 4 KiB preview is not debugfs's first 4 KiB")

    saved = serve.ok("save_ext_review_session",
                     {"sourceId": source, "reviewId": read_id, "evidenceDigest": digest.upper(),
                      "folder": out, "request": "save-1"})["receipt"]
    if not os.path.isfile(saved["path"]) or sha256_file(saved["path"]) != saved["sha256"]:
        problem(f"session file {saved['path']} missing or not its receipt's sha256")
    restored = serve.ok("restore_ext_review_session",
                        {"sourceId": source, "path": saved["path"], "request": "restore-1"})
    if restored["evidence_digest"] != digest or restored["review_id"] != "restore-1":
        problem("the restored review does not keep the evidence digest")

    recover = {"selection": selection, "observation_id": observation, "mode": "Current",
               "logical_bytes": len(whole), "acknowledge_unverified": False}
    receipt = serve.ok("recover_ext_review_file",
                       {"sourceId": source, "reviewId": "restore-1", "query": recover,
                        "folder": out, "request": "recover-1"})["receipt"]
    name = os.path.basename(receipt["path"] or "")
    if not (name.startswith("kld-ext-") and name.endswith("-current.bin")):
        problem(f"recovered file name {name}")
    elif sha256_file(receipt["path"]) != hashlib.sha256(whole).hexdigest():
        problem("the recovered file is not debugfs's /big.bin")
    beside = os.path.join(work, "beside")
    os.makedirs(beside, exist_ok=True)
    refused = serve.call("recover_ext_review_file",
                         {"sourceId": source, "reviewId": "restore-1", "query": recover,
                          "folder": beside, "request": "recover-2"})
    if refused["ok"] or refused["error"] != DIFFERENT_DISK:
        problem(f"recovery beside the image: {refused}")
    if os.listdir(beside):
        problem(f"something was written beside the image: {os.listdir(beside)}")
    return {"source": source, "review": "restore-1", "digest": digest, "selection": selection,
            "observation": observation, "recover": recover, "session": saved["path"]}


def memory_folder(serve, r, shm):
    """A folder in memory holds no disk: no EXT output or session goes there."""
    session = os.path.join(shm, os.path.basename(r["session"]))
    shutil.copyfile(r["session"], session)
    listed = sorted(os.listdir(shm))
    cases = [
        ("recover_ext_review_file",
         {"sourceId": r["source"], "reviewId": r["review"], "query": r["recover"], "folder": shm,
          "request": "shm-recover"}),
        ("save_ext_review_session",
         {"sourceId": r["source"], "reviewId": r["review"], "evidenceDigest": r["digest"],
          "folder": shm, "request": "shm-save"}),
        # Last: a restore ends the review it would replace.
        ("restore_ext_review_session",
         {"sourceId": r["source"], "path": session, "request": "shm-restore"}),
    ]
    for command, args in cases:
        reply = serve.call(command, args)
        if reply["ok"] or reply["error"] != NO_DESTINATION_DISK:
            problem(f"{command} in a folder in memory: {str(reply)[:300]}")
    if sorted(os.listdir(shm)) != listed:
        problem(f"something was written into the folder in memory: {os.listdir(shm)}")


def cancelled_with(serve, command, args):
    """The command and a cancel of its request in one write: the cancel
    answers true and the command a cancellation."""
    request = args["request"]
    sent, cancel = serve.send_together([(command, args),
                                        ("cancel_ext_evidence", {"request": request})])
    cancelled = serve.wait(cancel)
    answer = serve.wait(sent)
    if not cancelled["ok"] or cancelled["reply"] is not True:
        problem(f"cancel_ext_evidence sent with {command}: {cancelled}")
    if answer["ok"] or "cancel" not in answer["error"].lower():
        problem(f"a cancelled {command} answered {str(answer)[:300]}")


def cancel_each(serve, big, reviewed, out):
    """Each EXT command cancelled by a cancel sent with it."""
    # The larger image's read takes long enough that an uncancelled one
    # would answer its review.
    big_source = serve.ok("open_disk_image", {"path": big})["source"]["id"]
    cancelled_with(serve, "read_ext_evidence", {"sourceId": big_source, "request": "slow-read"})
    again = serve.call("read_ext_evidence", {"sourceId": big_source, "request": "after-cancel"})
    if not again["ok"]:
        problem(f"the slot was not freed: {again['error']}")

    r = dict(reviewed, review="cancel-review")
    r["digest"], r["selection"], admission = open_review(serve, r["source"], r["review"])
    r["observation"] = admission["observation_id"]
    r["recover"] = dict(r["recover"], selection=r["selection"], observation_id=r["observation"])
    folder = os.path.join(out, "cancelled")
    os.makedirs(folder, exist_ok=True)
    query = {"selection": r["selection"], "observation_id": r["observation"], "mode": "Current",
             "logical_offset": "0", "length": 4096, "acknowledge_unverified": False}
    for command, args in [
        ("read_ext_preview_range", {"sourceId": r["source"], "reviewId": r["review"],
                                    "query": query, "request": "cancel-range"}),
        ("save_ext_review_session", {"sourceId": r["source"], "reviewId": r["review"],
                                     "evidenceDigest": r["digest"], "folder": folder,
                                     "request": "cancel-save"}),
        ("recover_ext_review_file", {"sourceId": r["source"], "reviewId": r["review"],
                                     "query": r["recover"], "folder": folder,
                                     "request": "cancel-recover"}),
        # Last: a restore ends the review it would replace.
        ("restore_ext_review_session", {"sourceId": r["source"], "path": r["session"],
                                        "request": "cancel-restore"}),
    ]:
        cancelled_with(serve, command, args)
    if os.listdir(folder):
        problem(f"a cancelled command wrote {os.listdir(folder)}")
    again = serve.call("read_ext_evidence", {"sourceId": r["source"], "request": "after-cancels"})
    if not again["ok"]:
        problem(f"the slot was not freed after the cancels: {again['error']}")


def main():
    driver, narrow_img, big_img, work, shm = sys.argv[1:6]
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    narrow = os.path.join(work, "narrow.img")
    big = os.path.join(work, "big.img")
    shutil.copyfile(narrow_img, narrow)
    shutil.copyfile(big_img, big)
    before = {p: sha256_file(p) for p in (narrow, big, narrow_img, big_img)}
    serve = Serve(driver)
    try:
        reviewed = review(serve, narrow, work, out)
        memory_folder(serve, reviewed, shm)
        cancel_each(serve, big, reviewed, out)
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
