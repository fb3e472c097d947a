#!/usr/bin/env python3
"""fls_fixture.py FLS SHA OUT [KEY=VALUE...]: the record a flow checks its
finds against. FLS is what `fls -rd -p` printed: the paths of its deleted
regular files become "fls_deleted"; SHA holds "path<TAB>sha256" lines, the
digest of each file before it was deleted ("sha256"); each KEY=VALUE is one
more member. Written to OUT as JSON."""
import json
import sys


def main():
    fls, sha, out = sys.argv[1:4]
    deleted = []
    for line in open(fls, encoding="utf-8"):
        kind, _, rest = line.rstrip("\n").partition(" * ")
        if kind.startswith("r/r"):
            deleted.append(rest.split(":\t", 1)[1])
    sums = dict(l.rstrip("\n").split("\t") for l in open(sha, encoding="utf-8"))
    record = {"fls_deleted": deleted, "sha256": sums}
    record.update(arg.split("=", 1) for arg in sys.argv[4:])
    json.dump(record, open(out, "w"))


if __name__ == "__main__":
    main()
