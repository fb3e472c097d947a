"""The pieces every EXT comparison script (ext_*_test.sh) shares: running the
driver and the independent tools, counting comparisons, and the closing lines
the comparison helper of testlib.sh expects. A tool that fails or prints
nothing is a problem, so it never compares equal to anything."""
import os
import re
import subprocess
import sys

problems = []
_compared = 0


def run(args, binary=False):
    p = subprocess.run(args, capture_output=True)
    out = p.stdout if binary else p.stdout.decode("utf-8", "surrogateescape")
    return p.returncode, out, p.stderr.decode("utf-8", "surrogateescape")


def oracle(args):
    rc, out, _ = run(args)
    if rc != 0 or not out.strip():
        problems.append(f"oracle failed: {' '.join(args)}")
        return ""
    return out


def check(what, ours, theirs):
    global _compared
    _compared += 1
    if ours != theirs:
        problems.append(f"{what}: ours {ours!r}, oracle {theirs!r}")


def header(target):
    """dumpe2fs -h of a volume as a key -> value map."""
    h = {}
    for line in oracle(["dumpe2fs", "-h", target]).splitlines():
        k, sep, v = line.partition(":")
        if sep:
            h[k.strip()] = v.strip()
    return h


def debugfs_lines(target, cmds):
    """Runs several debugfs requests in one process; their outputs in order."""
    if not cmds:
        return []
    p = subprocess.run(["debugfs", "-f", "-", target], input="".join(c + "\n" for c in cmds).encode(),
                       capture_output=True)
    sections = re.split(r"^debugfs: .*$", p.stdout.decode("utf-8", "surrogateescape"), flags=re.M)[1:]
    if p.returncode != 0 or len(sections) != len(cmds):
        problems.append(f"debugfs failed on {target}")
        return [""] * len(cmds)
    return sections


def finish(label="comparisons"):
    for p in problems:
        print(p)
    print(f"{label}: {_compared} comparisons, {len(problems)} problems", file=sys.stderr)
    if _compared == 0:
        sys.exit("no comparison ran")
    print(os.environ["KLD_COMPARED"])
