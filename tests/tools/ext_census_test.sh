#!/usr/bin/env bash
# fixtures: ext
# The owner census, current reads and the journal gate through kld-inspect,
# against the independent readers: on the narrow volume (ext-observe 10) one
# admitted candidate per regular file with fls -r -p's paths, counts equal
# to dumpe2fs's, sampled blocks' owners equal to debugfs icheck; the wide
# census (12) with its owner index equal to dumpe2fs's counts; ext-cat of
# every narrow file equal to sha256sum of its source file; the blockers of
# the fault volumes named by debugfs's inode numbers; the journal gate
# (ext-journal) equal to dumpe2fs -h and its refusals; the bad inputs; no
# image changes.
. "$(dirname "$0")/testlib.sh"
for t in dumpe2fs debugfs fls python3 sha256sum; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/ext"
[ -s "$dir/census-narrow.img" ] || { echo "no EXT census fixtures in $dir" >&2; exit 1; }
before=$(cd "$dir" && sha256sum ./census-*.img ./journal-*.img)
checks=$(mktemp)
trap 'rm -f "$checks"' EXIT
cat > "$checks" <<'PY'
import concurrent.futures, hashlib, json, os, re, subprocess, sys
from ext_compare import check, debugfs_lines, finish, header, oracle, problems, run
dir, inspect, section = sys.argv[1:4]

def driver(*args):
    rc, out, err = run([inspect] + [str(a) for a in args])
    if rc != 0 or not out.strip():
        problems.append(f"kld-inspect {' '.join(map(str, args))} failed: {err.strip()}")
        return None
    return json.loads(out)

def refusal(*args):
    rc, out, err = run([inspect] + [str(a) for a in args])
    return err.strip() if rc != 0 and not out else f"succeeded (status {rc})"

def census(img, scope=10, arg=None):
    s = driver("ext-observe", f"{dir}/{img}", scope, *([] if arg is None else [arg]))
    return s["owner_census"] if s else None

def inode_of(img, path):
    m = re.search(r"Inode: (\d+)", oracle(["debugfs", "-R", f"stat {path}", f"{dir}/{img}"]))
    return int(m.group(1)) if m else None

def fls_files(img):
    files = {}
    for line in oracle(["fls", "-r", "-p", "-u", f"{dir}/{img}"]).splitlines():
        m = re.match(r"r/r (\d+):\t(.*)$", line)
        if m:
            files.setdefault(int(m.group(1)), set()).add("/" + m.group(2))
    return files

def counts_equal(img, c, h):
    check(f"{img} allocated inodes", c["allocated_inodes_observed"],
          int(h["Inode count"]) - int(h["Free inodes"]))
    check(f"{img} allocated blocks", c["allocated_blocks_observed"],
          int(h["Block count"]) - int(h["First block"]) - int(h["Free blocks"]))
    check(f"{img} unclaimed and claimed free", (c["unclaimed_allocated_blocks"], c["claimed_free_blocks"]), (0, 0))

def narrow():
    img = "census-narrow.img"
    c = census(img)
    if not c:
        return
    check("narrow gates", (c["census_complete"], c["namespace_complete"], c["payload_read_admitted"]),
          (True, True, True))
    check("narrow blockers", c["blockers"], [])
    counts_equal(img, c, header(f"{dir}/{img}"))
    ours = {x["inode"]: set(x["paths_display"]) for x in c["candidates"]}
    check("narrow candidates", ours, fls_files(img))
    check("narrow statuses", {x["status"] for x in c["candidates"]}, {"CurrentReadAdmitted"})
    # Owners of sampled blocks: the first, a middle and the last block of
    # every candidate run, against icheck.
    bs = 4096
    samples = {}
    for x in c["candidates"]:
        for r in x["layout"]["runs"]:
            if r["kind"] == "Hole":
                continue
            first, n = int(r["volume_offset"]) // bs, r["physical_blocks"]
            for b in {first, first + n // 2, first + n - 1}:
                samples[b] = x["inode"]
    blocks = sorted(samples)
    out = debugfs_lines(f"{dir}/{img}", ["icheck " + " ".join(map(str, blocks[i:i + 200])) for i in range(0, len(blocks), 200)])
    theirs = {}
    for text in out:
        for line in text.splitlines():
            m = re.match(r"^(\d+)\s+(\d+)$", line.strip())
            if m:
                theirs[int(m.group(1))] = int(m.group(2))
    check("narrow sampled owners", samples, theirs)

def wide():
    img = "census-wide.img"
    c = census(img, 12)
    if not c:
        return
    h = header(f"{dir}/{img}")
    s = c.get("owner_index") or {}
    check("wide owner index allocated", s.get("allocated_blocks"),
          int(h["Block count"]) - int(h["First block"]) - int(h["Free blocks"]))
    check("wide owner index unclaimed", (s.get("unclaimed_allocated_blocks"), s.get("claimed_free_blocks"),
                                         s.get("claimed_unknown_blocks")), (0, 0, 0))
    check("wide census", (c["census_complete"], c["blockers"], c["candidates"]), (True, [], []))
    counts_equal(img, c, h)
    check("wide narrow budget", refusal("ext-observe", f"{dir}/{img}", 10),
          "EXT provider budget reached: allocated inodes")

def content():
    img = "census-narrow.img"
    src = f"{dir}/census-narrow.src"
    files = fls_files(img)
    def one(item):
        inode, paths = item
        rc, out, err = run([inspect, "ext-cat", f"{dir}/{img}", str(inode)], binary=True)
        path = sorted(paths)[0]
        with open(src + path, "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        got = hashlib.sha256(out).hexdigest() if rc == 0 else f"failed: {err}"
        told = json.loads(err).get("sha256") if rc == 0 else None
        return path, got, told, want
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for path, got, told, want in pool.map(one, sorted(files.items())):
            check(f"ext-cat {path}", got, want)
            check(f"ext-cat {path} digest", told, want)
    check("narrow files read", len(files), 403)

def blockers():
    rows = [
        ("census-types.img", [f"Allocated inode {inode_of('census-types.img', '/f')} type outside audited owner scope: FIFO",
                              f"Allocated inode {inode_of('census-types.img', '/s')} type outside audited owner scope: Symlink"]),
        ("census-uninit.img", ["Uninitialized allocation groups; no complete owner census"]),
        ("census-shared.img", ["Overlapping physical owner claims", "Allocated blocks with no audited owner"]),
        ("census-links.img", [f"Inode {inode_of('census-links.img', '/f')} current path/link count mismatch"]),
        ("census-reserved5.img", ["Reserved inode 5 contains unreviewed metadata/storage"]),
        ("journal-crc.img", ["Journal admission closed: journal superblock CRC32C"]),
        ("census-noresize.img", []),
        ("journal-active.img", []),
    ]
    for img, expected in rows:
        c = census(img)
        if c:
            check(f"{img} blockers", c["blockers"], expected)
            check(f"{img} payload", c["payload_read_admitted"], not expected)
    check("types fixture FIFO inode", inode_of("census-types.img", "/f"), 13)
    c = census("census-uninit.img")
    if c:
        groups = len(re.findall(r"^Group \d+: .*(?:INODE_UNINIT|BLOCK_UNINIT)", oracle(["dumpe2fs", f"{dir}/census-uninit.img"]), re.M))
        check("uninit groups", c["allocation_unknown_groups"], groups)
        check("uninit candidates", {x["status"] for x in c["candidates"]}, {"BlockedCensus"})
    c = census("census-shared.img")
    if c:
        a = int(oracle(["debugfs", "-R", "bmap /a 0", f"{dir}/census-shared.img"]).strip() or 0)
        check("shared conflict", [(x["first_inode"], x["second_inode"], x["volume_offset"], x["length"]) for x in c["conflicts"]],
              [(inode_of("census-shared.img", "/b"), inode_of("census-shared.img", "/a"), str(a * 1024), "1024")])
    c = census("census-links.img")
    if c:
        check("links candidate", [x["status"] for x in c["candidates"]], ["BlockedNamespace"])

FEATURES = {"journal_incompat_revoke": 0x1, "journal_64bit": 0x2, "journal_async_commit": 0x4,
            "journal_checksum_v2": 0x8, "journal_checksum_v3": 0x10}

def journal():
    for img in ["ext3.img", "ext4-csum.img", "census-clean.img", "journal-128.img"]:
        j = driver("ext-journal", f"{dir}/{img}", 5)
        if not j:
            continue
        h = header(f"{dir}/{img}")
        s = j["superblock"] or {}
        feats = h.get("Journal features", "")
        incompat = sum(FEATURES.get(f, 0x100) for f in feats.split()) if feats != "(none)" else 0
        uuid = h["Filesystem UUID"].replace("-", "")
        check(f"{img} journal status", (j["status"], j["reason"], j["inode"]), ("ValidatedSuperblock", None, 8))
        check(f"{img} journal fields", (s.get("max_blocks"), s.get("sequence"), s.get("start"), s.get("incompat"),
                                        s.get("uuid_hex"), s.get("block_size")),
              (int(h["Total journal blocks"]), int(h["Journal sequence"], 16), int(h["Journal start"]),
               f"0x{incompat:08x}", uuid, int(h["Block size"])))
        check(f"{img} journal mapped blocks", j["mapped_blocks"], int(h["Total journal blocks"]))
        j0 = oracle(["debugfs", "-R", "bmap <8> 0", f"{dir}/{img}"]).strip()
        check(f"{img} journal block 0", s.get("volume_offset"), str(int(j0 or 0) * int(h["Block size"])))
        check(f"{img} journal note", len(j["note"]), 111)
    for depth, length in [(5, 111), (6, 157), (7, 157), (10, 111)]:
        j = driver("ext-journal", f"{dir}/ext4-csum.img", depth)
        if j:
            check(f"depth {depth} note length", len(j["note"]), length)
    for img, depth, reason in [("journal-active.img", 7, "Active or error-state journal; historical inspection not admitted"),
                               ("journal-uuid.img", 5, "Only reserved internal journal inode 8 is admitted"),
                               ("journal-129.img", 5, "Journal mapping exceeds 32768-block scope")]:
        j = driver("ext-journal", f"{dir}/{img}", depth)
        if j:
            check(f"{img} status", (j["status"], j["reason"]), ("Unsupported", reason))
            check(f"{img} superblock", j["superblock"] is not None, img == "journal-active.img")
            check(f"{img} no ring", "transactions" in j, False)
    h = header(f"{dir}/journal-active.img")
    check("active fixture start", h.get("Journal start") not in (None, "0"), True)
    check("uuid fixture", bool(re.search(r"[1-9a-f]", header(f"{dir}/journal-uuid.img").get("Journal UUID", ""))), True)
    check("129 fixture blocks", header(f"{dir}/journal-129.img").get("Total journal blocks"), "33024")
    check("128 fixture blocks", header(f"{dir}/journal-128.img").get("Total journal blocks"), "32768")
    check("crc refusal", refusal("ext-journal", f"{dir}/journal-crc.img", 5),
          "Invalid EXT journal: journal superblock CRC32C")
    check("crc fixture features", header(f"{dir}/journal-crc.img").get("Journal features"), "journal_64bit journal_checksum_v3")
    j = driver("ext-journal", f"{dir}/ext2-50g.img", 6)
    if j:
        check("ext2 journal", (j["status"], j["reason"], j["superblock"], len(j["note"])),
              ("NotPresent", "Filesystem has no internal journal feature", None, 111))
    check("ext2 fixture", "has_journal" in header(f"{dir}/ext2-50g.img").get("Filesystem features", ""), False)

def bad_input():
    check("not clean", refusal("ext-cat", f"{dir}/fault-notclean.img", 12), "EXT provider metadata gate closed")
    check("129 groups narrow", refusal("ext-observe", f"{dir}/census-129g.img", 10),
          "EXT provider budget reached: volume geometry or reserved inode scope")
    c = census("census-129g.img", 12)
    check("129 groups wide", c["census_complete"] if c else None, True)
    check("129 fixture groups", len(re.findall(r"^Group \d+:", oracle(["dumpe2fs", f"{dir}/census-129g.img"]), re.M)), 129)
    check("blocked census read", refusal("ext-cat", f"{dir}/census-links.img", inode_of("census-links.img", "/f")),
          "EXT content read refused: owner/namespace census not admitted")
    check("no candidate read", refusal("ext-cat", f"{dir}/census-narrow.img", 2),
          "EXT content read refused: current candidate observation changed or absent")
    big = inode_of("census-narrow.img", "/big.bin")
    rc, out, err = run([inspect, "ext-cat", f"{dir}/census-narrow.img", str(big)], binary=True)
    check("8 MiB read", (rc, len(out)), (0, 8 << 20))

{"narrow": narrow, "wide": wide, "content": content, "blockers": blockers, "journal": journal,
 "bad_input": bad_input}[section]()
finish(section)
PY
for section in narrow wide content blockers journal bad_input; do
  compare "census $section" env PYTHONPATH="$(dirname "$0")" python3 "$checks" "$dir" "$KLD_INSPECT" "$section"
done
after=$(cd "$dir" && sha256sum ./census-*.img ./journal-*.img)
check_oracle "images unchanged" "$before" "$after"
finish
