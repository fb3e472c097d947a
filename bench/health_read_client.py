#!/usr/bin/env python3
"""The client of bench/health_read.sh.

health_read_client.py DRIVER DEVICE READS DELAY_MS CANCELS: writes the
scripted disk (NVMe health log and controller page, each answered after
DELAY_MS), then through one `command --serve`:
- READS reads one after the other, each checked (Observed, six requests);
  the floor is the same number of scripted waits (two per read) slept here
  in the same run;
- CANCELS reads of a disk that answers after 3 s, each cancelled once the
  read is in: the time from the cancel's send to the read's reply.
Prints "reads SECONDS FLOOR" and "cancel P50_MS MAX_MS"; exits non-zero on
any reply that is not the one it must be.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time


def pages(work):
    log = bytearray(512)
    struct.pack_into("<BHBBB", log, 0, 0, 310, 100, 10, 1)
    page = bytearray(4096)
    struct.pack_into("<I", page, 80, 0x00010400)
    struct.pack_into("<I", page, 516, 1)
    for name, data in (("log.bin", log), ("id.bin", page)):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)


class Serve:
    def __init__(self, driver, script):
        env = dict(os.environ, KLD_INSPECT_HEALTH=script)
        self.p = subprocess.Popen([driver, "command", "--serve"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env, bufsize=1)
        self.n = 0

    def send(self, command, args):
        self.n += 1
        self.p.stdin.write(json.dumps({"id": self.n, "command": command, "args": args}) + "\n")
        self.p.stdin.flush()
        return self.n

    def reply(self):
        line = self.p.stdout.readline()
        if not line:
            sys.exit("the driver ended")
        return json.loads(line)

    def close(self):
        self.p.stdin.close()
        if self.p.wait(timeout=60) != 0:
            sys.exit("the driver failed")


def main():
    driver, device, reads, delay_ms, cancels = sys.argv[1], sys.argv[2], int(sys.argv[3]), \
        int(sys.argv[4]), int(sys.argv[5])
    st = os.stat(device)
    source = f"physical-{(os.major(st.st_rdev) << 20) | os.minor(st.st_rdev)}"
    work = tempfile.mkdtemp(prefix="kld-bench-health-")
    pages(work)

    def script(delay):
        path = os.path.join(work, f"script-{delay}.json")
        with open(path, "w") as f:
            json.dump({"device": device, "serial": "S123", "model": "Fast NVMe",
                       "replies": {"2": {"file": os.path.join(work, "log.bin"), "delay_ms": delay},
                                   "4": {"file": os.path.join(work, "id.bin"),
                                         "delay_ms": delay}}}, f)
        return path

    def args(i):
        return {"sourceId": source, "inventoryRevision": "1", "session": "0",
                "request": f"r-{i}"}

    s = Serve(driver, script(delay_ms))
    s.send("storage_health_context", {"sourceId": source, "inventoryRevision": "1"})
    if not (s.reply().get("reply") or {}).get("query_allowed"):
        sys.exit("the scripted disk may not be read")
    t0 = time.monotonic()
    for i in range(reads):
        s.send("read_storage_health", args(i))
        r = s.reply()
        report = (r.get("reply") or {}).get("report") or {}
        if report.get("availability") != "Observed" or report.get("completed_queries") != 6:
            sys.exit(f"read {i}: {r}")
    ours = time.monotonic() - t0
    s.close()
    t0 = time.monotonic()
    for _ in range(2 * reads):
        time.sleep(delay_ms / 1000)
    floor = time.monotonic() - t0
    print(f"reads {ours:.6f} {floor:.6f}")

    s = Serve(driver, script(3000))
    times = []
    for i in range(cancels):
        read = s.send("read_storage_health", args(i))
        time.sleep(0.05)
        s.send("cancel_storage_health", {"request": f"r-{i}"})
        sent = time.monotonic()
        got = {}
        while read not in got:
            r = s.reply()
            got[r["id"]] = r
        times.append((time.monotonic() - sent) * 1000)
        cancel = got.get(read + 1) or s.reply()
        if cancel.get("reply") is not True:
            sys.exit(f"cancel {i}: {cancel}")
        if got[read].get("error") != "Storage health request cancelled":
            sys.exit(f"cancelled read {i}: {got[read]}")
    s.close()
    print("# cancel times (ms):", " ".join(f"{t:.1f}" for t in times), file=sys.stderr)
    times.sort()
    print(f"cancel {times[len(times) // 2]:.1f} {times[-1]:.1f}")


if __name__ == "__main__":
    main()
