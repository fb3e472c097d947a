#!/usr/bin/env python3
"""Plays the front end against `kld-inspect command --serve`.

Sends interleaved requests without waiting, awaits each reply by its id and
checks that every request got exactly one reply, that every reply line is one
JSON object with its keys in the driver's order, and that each answer is the
one the request must get. Prints one line per mismatch, then the end line
(KLD_COMPARED) only when it got as far as comparing.
"""
import json
import os
import random
import subprocess
import sys

END = os.environ.get("KLD_COMPARED", "--- compared ---")
PROBES = [
    "split_input_available", "vhd_input_available", "vhdx_input_available",
    "vmdk_input_available", "ewf_input_available", "reconstruction_available",
    "ext_evidence_available", "ext_preview_available", "ext_session_recovery_available",
    "acquisition_available", "virtual_partition_available",
]


def expected_for(kind, rng):
    """A request and the answer it must get: (command, args, ok, value)."""
    if kind == "probe":
        return rng.choice(PROBES), {}, True, True
    if kind == "unknown":
        name = rng.choice(["Get_scan_state", "list_source", "get_scan_statex", "x" * 35])
        return name, {}, False, f"Command {name} not found"
    if kind == "missing":
        return ("list_candidates", {"start": 0, "limit": 4000}, False,
                "invalid args `session` for command `list_candidates`: "
                "command list_candidates missing required key session")
    # A wrong type: the found text quotes a string as JSON does.
    return ("session_cache_path", {"session": "7"}, False,
            "invalid args `session` for command `session_cache_path`: "
            "invalid type: string \"7\", expected u64")


def main():
    driver, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(7)
    kinds = ["probe", "unknown", "missing", "wrong"]
    requests = {}
    lines = []
    for i in range(count):
        command, args, ok, value = expected_for(rng.choice(kinds), rng)
        rid = f"r{i}" if i % 2 else i  # ids of both kinds come back as sent
        requests[json.dumps(rid)] = (command, ok, value)
        lines.append(json.dumps({"id": rid, "command": command, "args": args}))
    # Lines the driver must answer with an error and go on past.
    lines.insert(count // 3, "this is no json")
    lines.insert(count // 2, json.dumps({"id": "no-command"}))
    proc = subprocess.run([driver, "command", "--serve"], input="\n".join(lines) + "\n",
                          capture_output=True, text=True, timeout=600, check=False)
    if proc.returncode != 0:
        print(f"driver exited with {proc.returncode}: {proc.stderr.strip()}")
        return 1
    replies = proc.stdout.splitlines()
    if not replies:
        print("the driver printed nothing")
        return 1
    seen = {}
    bad_lines = 0
    for line in replies:
        pairs = json.loads(line, object_pairs_hook=list)
        keys = [k for k, _ in pairs]
        obj = dict(pairs)
        if keys not in (["id", "ok", "reply"], ["id", "ok", "error"]):
            print(f"reply keys {keys} in {line}")
            continue
        if obj["id"] is None:
            bad_lines += 1
            if obj["ok"] is not False:
                print(f"an unreadable request was answered ok: {line}")
            continue
        rid = json.dumps(obj["id"])
        seen[rid] = seen.get(rid, 0) + 1
        if rid not in requests:
            print(f"reply to an id never sent: {line}")
            continue
        command, ok, value = requests[rid]
        got = obj.get("reply") if obj["ok"] else obj.get("error")
        if obj["ok"] != ok or got != value:
            print(f"{command}: expected ok={ok} {value!r}, got ok={obj['ok']} {got!r}")
    if bad_lines != 2:
        print(f"expected 2 refusals of unreadable lines, got {bad_lines}")
    for rid in requests:
        if seen.get(rid, 0) != 1:
            print(f"request {rid} got {seen.get(rid, 0)} replies")
    print(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
