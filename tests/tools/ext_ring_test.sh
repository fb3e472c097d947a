#!/usr/bin/env bash
# fixtures: ext
# kld-inspect ext-journal on the rings debugfs wrote and e2fsck replayed (plain,
# 64-bit, checksum v2 and v3), the kernel-written ring, the deleted-file ring,
# the full ring and the faulted copies, against the independent readers: the
# accepted transactions equal logdump -a -O's committed sequences (each copy's
# target and journal block, escape = tag flag 0x1, revokes, commit block), the
# sequence distances equal dumpe2fs -h's sequence minus each sequence, the
# faults name their reasons; on the plain rings jls lists the same descriptor
# and commit blocks and jcat of each copy's journal block equals the bytes at
# the copy's source offset; the deleted file's version and name against
# debugfs stat; the 17 MiB ring is not scanned; no image changes.
. "$(dirname "$0")/testlib.sh"
for t in dumpe2fs debugfs jls jcat python3 sha256sum; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/ext"
[ -s "$dir/ring-v3.img" ] || { echo "no EXT ring fixtures in $dir" >&2; exit 1; }
before=$(cd "$dir" && sha256sum ./ring-*.img)
checks=$(mktemp)
trap 'rm -f "$checks"' EXIT
cat > "$checks" <<'PY'
import json, re, subprocess, sys
from ext_compare import check, finish, header, oracle, problems, run
dir, inspect, section = sys.argv[1:4]

def journal(img, depth):
    rc, out, err = run([inspect, "ext-journal", f"{dir}/{img}", str(depth)])
    if rc != 0 or not out.strip():
        problems.append(f"kld-inspect ext-journal {img} {depth} failed: {err.strip()}")
        return None
    return json.loads(out)

def logdump(img):
    """Sequences logdump -a -O saw: control blocks by type, copies, revokes."""
    seqs, current = {}, None
    for line in oracle(["debugfs", "-R", "logdump -a -O", f"{dir}/{img}"]).splitlines():
        m = re.match(r"Found expected sequence (\d+), type (\d+) \(.*\) at block (\d+)", line)
        if m:
            current = seqs.setdefault(int(m.group(1)), {"blocks": {}, "copies": [], "revokes": []})
            current["blocks"][int(m.group(3))] = int(m.group(2))
            continue
        m = re.match(r"\s+FS block (\d+) logged at journal block (\d+) \(flags 0x([0-9a-f]+)\)", line)
        if m and current is not None:
            current["copies"].append((m.group(1), int(m.group(2)), int(m.group(3), 16) & 1 == 1))
            continue
        m = re.match(r"\s+Revoke FS block (\d+)", line)
        if m and current is not None:
            current["revokes"].append(m.group(1))
    return seqs

FEATURES = {"ring-ext3.img": "journal_incompat_revoke",
            "ring-ext4.img": "journal_incompat_revoke journal_64bit",
            "ring-v2.img": "journal_incompat_revoke journal_64bit journal_checksum_v2",
            "ring-v3.img": "journal_incompat_revoke journal_64bit journal_checksum_v3",
            "ring-kernel.img": "journal_incompat_revoke journal_64bit journal_checksum_v3",
            "ring-deleted.img": "journal_64bit journal_checksum_v3",
            "ring-full.img": "journal_64bit journal_checksum_v3"}
INTEGRITY = {"journal_checksum_v3": "Crc32cFullTags", "journal_checksum_v2": "Crc32cTruncatedTags"}
# What each faulted copy must reject (sequence -> reason); the rest is as logdump says.
# The ring each faulted copy was made from: logdump stops at the fault.
SOURCE = {"ring-fault-crc.img": "ring-v3.img", "ring-fault-commit.img": "ring-ext4.img",
          "ring-fault-descriptor.img": "ring-ext4.img", "ring-fault-escape.img": "ring-ext3.img"}
FAULTS = {"ring-fault-crc.img": {1: "Invalid EXT journal: data tag CRC32C"},
          "ring-fault-commit.img": {1: "Invalid EXT journal: broken or multiply-linked transaction chain"},
          "ring-fault-descriptor.img": {1: "Invalid EXT journal: missing/duplicate commit or empty transaction"},
          "ring-fault-escape.img": {2: "Invalid EXT journal: invalid escape or control/data overlap",
                                    0: "Invalid EXT journal: unsupported control block type"}}

def transactions():
    for img in list(FEATURES) + list(FAULTS):
        j = journal(img, 6)
        ring = (j or {}).get("transactions")
        if not ring:
            if j:
                problems.append(f"{img}: no ring report")
            continue
        h = header(f"{dir}/{img}")
        seq_now = int(h.get("Journal sequence", "0"), 16)
        feats = h.get("Journal features", "")
        if img in FEATURES:
            check(f"{img} journal features", feats, FEATURES[img])
        integrity = next((v for k, v in INTEGRITY.items() if k in feats), "Unchecksummed")
        theirs = logdump(SOURCE.get(img, img))
        faults = FAULTS.get(img, {})
        committed = {s: t for s, t in theirs.items() if 2 in t["blocks"].values() and s not in faults}
        ours = {t["sequence"]: t for t in ring["transactions"]}
        check(f"{img} accepted sequences", sorted(ours), sorted(committed))
        check(f"{img} rejections", {r["sequence"]: r["reason"] for r in ring["rejected"]}, faults)
        check(f"{img} ring scanned", (ring["ring_scanned"], ring["scanned_blocks"]),
              (True, int(h["Total journal blocks"]) - 1))
        for s, t in ours.items():
            if s not in committed:
                continue
            want = committed[s]
            check(f"{img} {s} distance", t["sequence_distance"], (seq_now - s) % 2**32)
            check(f"{img} {s} copies", [(c["target_fs_block"], c["journal_block"], c["escaped"]) for c in t["copies"]],
                  want["copies"])
            check(f"{img} {s} revokes", [r["target_fs_block"] for r in t["revokes"]], want["revokes"])
            check(f"{img} {s} commit block", [t["commit_block"]], [b for b, k in want["blocks"].items() if k == 2])
            check(f"{img} {s} descriptors", [d["journal_block"] for d in t["descriptors"]],
                  [b for b, k in want["blocks"].items() if k == 1])
            check(f"{img} {s} integrity", t["integrity"], integrity)
            if integrity == "Unchecksummed":
                check(f"{img} {s} tag checksums", {c["tag_checksum"] for c in t["copies"]} - {None}, set())
            else:
                digits = 8 if integrity == "Crc32cFullTags" else 4
                check(f"{img} {s} tag checksum digits", {len(c["tag_checksum"]) - 2 for c in t["copies"]} - {digits}, set())
    check("full ring transactions", len(logdump("ring-full.img")), 500)

def sleuthkit():
    """The plain rings as jls and jcat see them."""
    for img in ["ring-ext3.img", "ring-fault-escape.img"]:
        j = journal(img, 6)
        ring = (j or {}).get("transactions") or {"transactions": []}
        listing = oracle(["jls", f"{dir}/{img}"])
        descriptors = {int(m.group(1)): int(m.group(2)) for m in re.finditer(r"^(\d+):\s+\S+ Descriptor Block \(seq: (\d+)\)", listing, re.M)}
        commits = {int(m.group(1)): int(m.group(2)) for m in re.finditer(r"^(\d+):\s+\S+ Commit Block \(seq: (\d+)", listing, re.M)}
        ours_d = {d["journal_block"]: t["sequence"] for t in ring["transactions"] for d in t["descriptors"]}
        ours_c = {t["commit_block"]: t["sequence"] for t in ring["transactions"]}
        check(f"{img} jls descriptors", ours_d, {b: s for b, s in descriptors.items() if s in ours_c.values()})
        check(f"{img} jls commits", ours_c, {b: s for b, s in commits.items() if s in ours_c.values()})
        with open(f"{dir}/{img}", "rb") as f:
            for t in ring["transactions"]:
                for c in t["copies"]:
                    f.seek(int(c["source_offset"]))
                    at_offset = f.read(1024)
                    rc, block, _ = run(["jcat", f"{dir}/{img}", str(c["journal_block"])], binary=True)
                    # jcat gives a copy as logged: an escaped one with its magic back.
                    logged = (b"\xc0\x3b\x39\x98" + at_offset[4:]) if c["escaped"] else at_offset
                    check(f"{img} jcat {c['journal_block']}", (rc, block), (0, logged))
                    if c["escaped"]:
                        check(f"{img} escaped copy {c['journal_block']} is stored with zeros", at_offset[:4], b"\0\0\0\0")
        if not ring["transactions"]:
            problems.append(f"{img}: no transactions to compare")

def versions():
    img = "ring-deleted.img"
    j = journal(img, 7)
    v = ((j or {}).get("transactions") or {}).get("versions")
    if not v:
        problems.append(f"{img}: no versions")
        return
    st = oracle(["debugfs", "-R", "stat <12>", f"{dir}/{img}"])
    gen = int(re.search(r"Generation: (\d+)", st).group(1)) if st else None
    check("c.bin current generation (debugfs)", gen, 0x1234)
    check("c.bin current links and dtime (debugfs)", (re.search(r"Links: (\d+)", st).group(1), "dtime:" in st) if st else None, ("0", True))
    c = [x for x in v["inode_versions"] if x["inode"] == 12]
    check("c.bin version", [(x["generation"], x["logical_bytes"], x["links"], x["deletion_time"], x["kind"],
                             x["generation_relation"]) for x in c],
          [(gen, "20000", 1, 0, "Regular file", "SameNonzeroGeneration")])
    n = [x for x in v["names"] if x["name_display"] == "c.bin"]
    check("c.bin name", [(x["rooted_path_display"], x["match_status"], x["inode"], x["historical_generation"]) for x in n],
          [("/c.bin", "LinkedInodeVersion", 12, gen)])
    cur = [x for x in v["current"] if x["inode"] == 12]
    check("c.bin today", [(x["metadata"]["allocation"], x["metadata"]["deleted_metadata_claim"]) for x in cur],
          [("Free", True)])
    ls = oracle(["debugfs", "-R", "ls -d /", f"{dir}/{img}"])
    check("c.bin removed (debugfs)", bool(re.search(r"<12> \(\d+\) c\.bin", ls)), True)

def shapes():
    j = journal("ring-17m.img", 7)
    ring = (j or {}).get("transactions")
    check("17 MiB ring", (ring or {}).get("reason"), "Complete ring exceeds 4096 blocks or 16 MiB; no transaction scan performed")
    check("17 MiB ring scanned", (ring or {}).get("ring_scanned"), False)
    check("17 MiB journal blocks (dumpe2fs)", header(f"{dir}/ring-17m.img").get("Total journal blocks"), "4352")
    j = journal("ext2-50g.img", 6)
    check("no journal: no transactions member", (j or {}).get("status"), "NotPresent")
    check("no journal: member left out", "transactions" in (j or {"transactions": 1}), False)
    for depth, versions in [(5, None), (6, False), (7, True)]:
        j = journal("ring-v3.img", depth)
        ring = (j or {}).get("transactions")
        check(f"depth {depth}", None if ring is None else ("versions" in ring), versions)

{"transactions": transactions, "sleuthkit": sleuthkit, "versions": versions, "shapes": shapes}[section]()
finish(section)
PY
for section in transactions sleuthkit versions shapes; do
  compare "ring $section" env PYTHONPATH="$(dirname "$0")" python3 "$checks" "$dir" "$KLD_INSPECT" "$section"
done
after=$(cd "$dir" && sha256sum ./ring-*.img)
check_oracle "images unchanged" "$before" "$after"
finish
