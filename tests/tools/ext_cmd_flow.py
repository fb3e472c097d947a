#!/usr/bin/env python3
"""ext_cmd_flow.py DRIVER NARROW_IMG BIG_IMG WORKDIR: the EXT metadata review
through `kld-inspect command --serve`, held against debugfs and sha256.

- open_disk_image of a copy of the image, then read_ext_evidence: review_id
  is the request id, schema 1;
- inspect_ext_preview_admission of /big.bin's live row: "Current";
- read_ext_preview_range of 4 KiB "Current": one segment whose digest and
  bytes are those of `debugfs -R 'cat /big.bin'`'s first 4 KiB;
- save_ext_review_session into the second disk (KLD_INSPECT_TOPOLOGY), then
  restore_ext_review_session of that file: the same evidence digest;
- recover_ext_review_file there: kld-ext-...-current.bin with debugfs's
  sha256; the folder beside the image refused;
- cancel_ext_evidence of a running read of the larger image: true, the read
  ends with a cancellation text, and the slot is free again;
- the images' sha256 never changes.

Prints one line per mismatch, then the end line (KLD_COMPARED).
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys

END = os.environ.get("KLD_COMPARED", "--- compared ---")
PROBLEMS = []
DIFFERENT_DISK = "EXT recovery and session output require a different physical disk"


def problem(text):
    PROBLEMS.append(text)


class Serve:
    """One driver in --serve mode; replies are kept by id."""

    def __init__(self, driver):
        self.proc = subprocess.Popen([driver, "command", "--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.next = 0
        self.replies = {}

    def send(self, command, args):
        self.next += 1
        self.proc.stdin.write(json.dumps({"id": self.next, "command": command, "args": args}) + "\n")
        self.proc.stdin.flush()
        return self.next

    def wait(self, rid):
        while rid not in self.replies:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the driver ended before answering request {rid}")
            reply = json.loads(line)
            self.replies[reply.get("id")] = reply
        return self.replies.pop(rid)

    def call(self, command, args):
        return self.wait(self.send(command, args))

    def ok(self, command, args):
        reply = self.call(command, args)
        if not reply["ok"]:
            raise RuntimeError(f"{command}: {reply['error']}")
        return reply["reply"]

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait(timeout=120) != 0:
            problem(f"the driver exited with {self.proc.returncode}")


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def debugfs_cat(image, path):
    out = subprocess.run(["debugfs", "-R", f"cat {path}", image], capture_output=True,
                         check=True).stdout
    if not out:
        raise RuntimeError(f"debugfs printed nothing for {path}")
    return out


def review(serve, image, work, out):
    source = serve.ok("open_disk_image", {"path": image})["source"]["id"]
    read_id = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b"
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
                          "request": "admit-1"})["admission"]
    if admission["kind"] != "Current":
        problem(f"admission kind {admission['kind']}")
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


def cancel_running_read(serve, image):
    source = serve.ok("open_disk_image", {"path": image})["source"]["id"]
    read = serve.send("read_ext_evidence", {"sourceId": source, "request": "slow-read"})
    cancelled = None
    # The read registers its request in its body; ask until it is there or
    # the read has ended.
    for _ in range(2000):
        cancelled = serve.call("cancel_ext_evidence", {"request": "slow-read"})
        if cancelled["ok"] and cancelled["reply"] is True:
            break
        if read in serve.replies:
            break
    answer = serve.wait(read)
    if cancelled["reply"] is not True:
        problem(f"the read ended before it could be cancelled: {str(answer)[:200]}")
    elif answer["ok"] or "cancel" not in answer["error"].lower():
        problem(f"a cancelled read answered {str(answer)[:200]}")
    again = serve.call("read_ext_evidence", {"sourceId": source, "request": "after-cancel"})
    if not again["ok"]:
        problem(f"the slot was not freed: {again['error']}")


def main():
    driver, narrow_img, big_img, work = sys.argv[1:5]
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    narrow = os.path.join(work, "narrow.img")
    big = os.path.join(work, "big.img")
    shutil.copyfile(narrow_img, narrow)
    shutil.copyfile(big_img, big)
    before = {p: sha256_file(p) for p in (narrow, big, narrow_img, big_img)}
    serve = Serve(driver)
    try:
        review(serve, narrow, work, out)
        cancel_running_read(serve, big)
    finally:
        serve.close()
    for p, digest in before.items():
        if sha256_file(p) != digest:
            problem(f"{p} changed")
    for p in PROBLEMS:
        print(p)
    print(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
