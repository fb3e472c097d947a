#!/usr/bin/env python3
"""Reference side of bench/reply_encode.sh: loads the two replies the driver
wrote, then times json.dumps of the same rows (compact, non-ASCII kept) N
times. Each dump must be the driver's very bytes. Prints "bytes B seconds S".
Other benchmarks name their reply files after N."""

import json
import sys
import time


def main():
    directory, n = sys.argv[1], int(sys.argv[2])
    names = sys.argv[3:] or ["page.json", "updates.json"]
    docs = []
    for name in names:
        with open(f"{directory}/{name}", "rb") as f:
            raw = f.read()
        docs.append((raw, json.loads(raw.decode("utf-8"))))
    for raw, value in docs:
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        if text != raw:
            raise SystemExit("python's dump differs from the reply")
    values = [value for _, value in docs]
    t0 = time.perf_counter()
    for _ in range(n):
        for value in values:
            json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    secs = time.perf_counter() - t0
    total = n * sum(len(raw) for raw, _ in docs)
    print(f"bytes {total} seconds {secs:.6f}")


if __name__ == "__main__":
    main()
