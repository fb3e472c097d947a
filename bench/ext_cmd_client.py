#!/usr/bin/env python3
"""Client of bench/ext_cmd.sh, so that both sides start the same way.

ext_cmd_client.py serve DRIVER IMG [OUT]: `DRIVER command --serve`, asked
open_disk_image then read_ext_evidence; waits for the read's reply, writes it
to OUT when given, and ends the driver. Fails unless the read answered.
ext_cmd_client.py direct DRIVER IMG [OUT]: `DRIVER ext-evidence IMG`, its
line written to OUT when given.
"""
import json
import subprocess
import sys


def serve(driver, img):
    proc = subprocess.Popen([driver, "command", "--serve"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    def ask(rid, command, args):
        proc.stdin.write(json.dumps({"id": rid, "command": command, "args": args}) + "\n")
        proc.stdin.flush()
        # Replies begin with their id; the long one is not parsed here, so
        # the client costs the same on both sides.
        head = '{"id":%d,' % rid
        for line in proc.stdout:
            if line.startswith(head):
                return line
        return None

    # One after the other: the read names the source the open registers.
    ask(1, "open_disk_image", {"path": img})
    answer = ask(2, "read_ext_evidence", {"sourceId": "image-1", "request": "bench-read"})
    proc.stdin.close()
    proc.wait(timeout=120)
    if answer is None or not answer.startswith('{"id":2,"ok":true,'):
        sys.exit(f"read_ext_evidence did not answer: {(answer or '')[:300]}")
    return answer


def direct(driver, img):
    return subprocess.run([driver, "ext-evidence", img], capture_output=True, text=True,
                          check=True).stdout


def main():
    mode, driver, img = sys.argv[1:4]
    text = serve(driver, img) if mode == "serve" else direct(driver, img)
    if len(sys.argv) > 4:
        with open(sys.argv[4], "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
