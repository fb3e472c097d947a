#!/usr/bin/env bash
# fixtures: ext-history
# kld-inspect ext-history IMG INODE on the volumes whose journal debugfs wrote
# (build-ext-history.sh), against the independent readers: a digest read
# with c.bin's sha256sum returns exactly c.bin (cmp); a wrong digest returns
# nothing; a salvage read returns c.bin and each span's digest is that of
# the same bytes read by dd; without the superblock and descriptor copies
# salvage is refused and the digest read passes; the blocks another file
# took (debugfs icheck, testb) are blocked in both modes and salvage returns
# the rest; a revoked data block (logdump) is blocked; the 8 MiB file of the
# 4 KiB volume equals dd of its saved extents; every report's counters add
# up; no image changes.
. "$(dirname "$0")/testlib.sh"
for t in debugfs python3 sha256sum dd cmp; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/ext-history"
[ -s "$dir/hist-reused.img" ] && [ -s "$dir/c.bin" ] || { echo "no EXT history fixtures in $dir" >&2; exit 1; }
before=$(cd "$dir" && sha256sum ./hist-*.img)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/checks.py" <<'PY'
import hashlib, json, os, re, subprocess, sys
from ext_compare import check, finish, oracle, problems, run
dir, inspect, work, section = sys.argv[1:5]
c_bin = open(f"{dir}/c.bin", "rb").read()
sha = lambda b: hashlib.sha256(b).hexdigest()
COUNTERS = ["verified_bytes", "unverified_bytes", "blocked_bytes", "unreadable_request_bytes",
            "discarded_bytes", "not_attempted_bytes"]
n = [0]

def history(img, *args):
    """The report and the bytes --out wrote, or None when the read failed."""
    n[0] += 1
    out = f"{work}/{section}-{n[0]}"
    rc, text, err = run([inspect, "ext-history", f"{dir}/{img}", *args, "--out", out])
    if rc != 0 or not text.strip():
        problems.append(f"ext-history {img} {' '.join(args)} failed: {err.strip()}")
        return None, b""
    report = json.loads(text)
    total = sum(int(report[k]) for k in COUNTERS)
    check(f"{img} {args[-1][:8]}: counters sum to requested", total, int(report["requested_bytes"]))
    check(f"{img}: requested + not requested", int(report["requested_bytes"]) + int(report["not_requested_bytes"]),
          int(report["logical_bytes"]))
    with open(out, "rb") as f:
        return report, f.read()

def refusal(img, *args):
    rc, text, err = run([inspect, "ext-history", f"{dir}/{img}", *args])
    return rc != 0 and not text.strip(), err.strip()

def dd(img, offset, length):
    p = subprocess.run(["dd", f"if={dir}/{img}", "bs=65536", f"skip={offset}", f"count={length}",
                        "iflag=skip_bytes,count_bytes", "status=none"], capture_output=True)
    if p.returncode != 0 or len(p.stdout) != length:
        problems.append(f"dd of {img} at {offset} failed")
    return p.stdout

def cmp_equal(data, path):
    with open(f"{work}/{section}-cmp", "wb") as f:
        f.write(data)
    return subprocess.run(["cmp", f"{work}/{section}-cmp", path], capture_output=True).returncode == 0

def spans(report):
    return [s for c in report["chunks"] for s in c["spans"]]

def deleted():
    good = (oracle(["sha256sum", f"{dir}/c.bin"]).split() or [""])[0]
    r, out = history("hist-deleted.img", "12", "--sha256", good)
    if r:
        check("digest: chunk", (r["chunks"][0]["status"], r["verified_bytes"], r["complete_digest_coverage"]),
              ("DigestMatched", "20000", True))
        check("digest: out cmp c.bin", cmp_equal(out, f"{dir}/c.bin"), True)
    wrong = ("0" if good[0] != "0" else "1") + good[1:]
    r, out = history("hist-deleted.img", "12", "--sha256", wrong)
    if r:
        check("wrong digest", (r["chunks"][0]["status"], {s["status"] for s in spans(r)}, len(out)),
              ("DigestMismatch", {"DiscardedDigestMismatch"}, 0))
    r, out = history("hist-deleted.img", "12", "--salvage")
    if r:
        check("salvage: chunk", (r["chunks"][0]["status"], r["unverified_bytes"], r["complete_returned_coverage"],
                                 r["complete_digest_coverage"]), ("UnverifiedComplete", "20000", True, False))
        check("salvage: out cmp c.bin", cmp_equal(out, f"{dir}/c.bin"), True)
        for s in spans(r):
            check(f"salvage span at {s['logical_offset']} (dd)", s.get("observed_sha256"),
                  sha(dd("hist-deleted.img", int(s["source_offset"]), int(s["length"]))))
    check("no copies: salvage refused", refusal("hist-nogd.img", "12", "--salvage"),
          (True, "EXT journal content mapping gate closed: [HistoricalGeometryIncomplete]"))
    r, out = history("hist-nogd.img", "12", "--sha256", good)
    if r:
        check("no copies: digest read", (r["chunks"][0]["status"], cmp_equal(out, f"{dir}/c.bin")),
              ("DigestMatched", True))

def reused():
    img = f"{dir}/hist-reused.img"
    blocks = oracle(["debugfs", "-R", "blocks /n.bin", img]).split()
    owners = oracle(["debugfs", "-R", "icheck " + " ".join(blocks), img]).splitlines()[1:]
    taken = sorted(int(b) for b, i in (l.split() for l in owners) if i == "13")
    check("n.bin has three blocks (icheck)", len(taken), 3)
    for b in taken:
        check(f"block {b} in use (testb)", "marked in use" in oracle(["debugfs", "-R", f"testb {b}", img]), True)
    good = sha(c_bin)
    r, out = history("hist-reused.img", "12", "--sha256", good)
    if r:
        blocked = [(int(s["volume_offset"]), int(s["length"])) for s in spans(r) if s["status"] == "BlockedAllocationConflict"]
        check("digest: blocked over icheck's blocks", blocked, [(taken[0] * 1024, len(taken) * 1024)])
        check("digest: the rest not attempted", {s["status"] for s in spans(r)} - {"BlockedAllocationConflict"},
              {"NotAttemptedBlockedChunk"})
        check("digest: nothing read", (r["chunks"][0]["status"], len(out)), ("Blocked", 0))
    r, out = history("hist-reused.img", "12", "--salvage")
    if r:
        check("salvage: blocked bytes", r["blocked_bytes"], str(len(taken) * 1024))
        first = [s for s in spans(r) if s["status"] == "BlockedAllocationConflict"]
        check("salvage: blocked span", [(int(s["volume_offset"]), int(s["length"])) for s in first],
              [(taken[0] * 1024, len(taken) * 1024)])
        skip = len(taken) * 1024
        check("salvage: the rest equals c.bin", (len(out), out[skip:] == c_bin[skip:], out[:skip] == bytes(skip)),
              (20000, True, True))

def revoke():
    img = f"{dir}/hist-revoke.img"
    first = int(open(f"{dir}/hist-revoke.first").read())
    dump = oracle(["debugfs", "-R", "logdump -a -O", img])
    check("revoke logged (logdump)", bool(re.search(rf"Revoke FS block {first}\b", dump)), True)
    r, out = history("hist-revoke.img", "12", "--salvage")
    if r:
        revoked = [(int(s["volume_offset"]), int(s["length"])) for s in spans(r) if s["status"] == "BlockedDataRevoke"]
        check("salvage: revoked block blocked", revoked, [(first * 1024, 1024)])
        check("salvage: the rest equals c.bin", out[1024:] == c_bin[1024:], True)

def big():
    img = "hist-big.img"
    ex = open(f"{dir}/hist-big.ex").read()
    data = b""
    for m in re.finditer(r"(\d+)\s+-\s+(\d+)\s+(\d+)\s+-\s+(\d+)\s+(\d+)", ex):
        data += dd(img, int(m.group(3)) * 4096, int(m.group(5)) * 4096)
    data = data[:8 << 20]
    check("extents read by dd", len(data), 8 << 20)
    r, out = history(img, "12", "--salvage")
    if r:
        check("8 MiB salvage (dd of ex extents)", (r["chunks"][0]["status"], sha(out)), ("UnverifiedComplete", sha(data)))
        check("8 MiB salvage cmp big.bin", cmp_equal(out, f"{dir}/big.bin"), True)
    r, out = history(img, "12", "--sha256", sha(data), "--offset", "0", "--length", str(8 << 20))
    if r:
        check("8 MiB digest", (r["chunks"][0]["status"], r["verified_bytes"]), ("DigestMatched", str(8 << 20)))
    r, out = history(img, "12", "--salvage", "--offset", "4096", "--length", "100")
    if r:
        check("a range of it", (out[4096:], r["not_requested_bytes"]), (data[4096:4196], str((8 << 20) - 100)))

{"deleted": deleted, "reused": reused, "revoke": revoke, "big": big}[section]()
finish(section)
PY
for section in deleted reused revoke big; do
  compare "history read $section" env PYTHONPATH="$(dirname "$0")" python3 "$work/checks.py" "$dir" "$KLD_INSPECT" "$work" "$section"
done
after=$(cd "$dir" && sha256sum ./hist-*.img)
check_oracle "images unchanged" "$before" "$after"
finish
