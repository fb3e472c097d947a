#!/usr/bin/env bash
# fixtures: ext
# kld-inspect ext-observe on the volumes mke2fs and debugfs made, against the
# independent readers: the superblock (scope 0) equals dumpe2fs -h, every
# group (scope 1) equals dumpe2fs with each bitmap's SHA-256 equal to the
# digest of its block as dd reads it, every inode slot (scope 2) equals
# debugfs stat and istat, every inode's mapping (scope 3) equals debugfs ex or
# the BLOCKS of stat (runs, unwritten extents, holes, index and indirect
# nodes, i_blocks) with each run's allocation equal to testb, the live walk
# (scope 4) lists fls -r -p's allocated names and its removed ones; the
# observation identifier is rebuilt by python3 from its parts, through the
# whole image and through an MBR partition; the partition of an MBR disk is
# read at its offset; the faults give their texts; no image changes.
. "$(dirname "$0")/testlib.sh"
for t in dumpe2fs debugfs istat python3 sha256sum dd; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/ext"
[ -s "$dir/ext4-csum.img" ] || { echo "no EXT fixtures in $dir" >&2; exit 1; }
before=$(cd "$dir" && sha256sum ./*.img)

compare "python comparisons" env PYTHONPATH="$(dirname "$0")" python3 - "$dir" "$KLD_INSPECT" <<'PY'
import hashlib, json, os, re, subprocess, sys
from ext_compare import check, debugfs_lines, finish, header, oracle, problems, run
dir, inspect = sys.argv[1:3]

def observe(img, scope, arg=None, part=None):
    args = [inspect, "ext-observe", f"{dir}/{img}"] + (["--partition", str(part)] if part else []) + [str(scope)]
    if arg is not None:
        args.append(str(arg))
    rc, out, err = run(args)
    return (json.loads(out) if rc == 0 and out.strip() else None), err.strip()

FEATURES = {
    "compat": {"dir_prealloc": 0x1, "imagic_inodes": 0x2, "has_journal": 0x4, "ext_attr": 0x8,
               "resize_inode": 0x10, "dir_index": 0x20, "lazy_bg": 0x40, "exclude_bitmap": 0x100,
               "sparse_super2": 0x200, "fast_commit": 0x400, "stable_inodes": 0x800,
               "orphan_file": 0x1000},
    "incompat": {"compression": 0x1, "filetype": 0x2, "needs_recovery": 0x4, "journal_dev": 0x8,
                 "meta_bg": 0x10, "extent": 0x40, "64bit": 0x80, "mmp": 0x100, "flex_bg": 0x200,
                 "ea_inode": 0x400, "dirdata": 0x1000, "metadata_csum_seed": 0x2000,
                 "large_dir": 0x4000, "inline_data": 0x8000, "encrypt": 0x10000, "casefold": 0x20000},
    "ro_compat": {"sparse_super": 0x1, "large_file": 0x2, "huge_file": 0x8, "uninit_bg": 0x10,
                  "dir_nlink": 0x20, "extra_isize": 0x40, "quota": 0x100, "bigalloc": 0x200,
                  "metadata_csum": 0x400, "replica": 0x800, "read-only": 0x1000, "project": 0x2000,
                  "shared_blocks": 0x4000, "verity": 0x8000, "orphan_present": 0x10000},
}

LIMITS = {
    "ext4-8k.img": ["Metadata reader currently supports 1/2/4 KiB blocks"],
    "ext4-bigalloc.img": ["Unsupported read-only compatible feature bits: 0x00000200"],
    "fault-notclean.img": ["Filesystem is not clean; journal replay and orphan processing are disabled"],
}

def check_superblock(img, part=None, offset=0):
    target = f"{dir}/{img}" + (f"?offset={offset}" if offset else "")
    s, err = observe(img, 0, part=part)
    if s is None:
        problems.append(f"{img}: scope 0 failed: {err}")
        return None
    sb, h = s["superblock"], header(target)
    feats = h.get("Filesystem features", "").split()
    words = {w: sum(b for n, b in t.items() if n in feats) for w, t in FEATURES.items()}
    bs = int(h["Block size"])
    check(f"{img} view_base", s["view_base"], str(offset))
    check(f"{img} block_size", sb["block_size"], bs)
    check(f"{img} blocks", sb["blocks"], h["Block count"])
    check(f"{img} volume_bytes", sb["volume_bytes"], str(int(h["Block count"]) * bs))
    check(f"{img} inodes", sb["inodes"], int(h["Inode count"]))
    check(f"{img} first_data_block", sb["first_data_block"], int(h["First block"]))
    check(f"{img} blocks_per_group", sb["blocks_per_group"], int(h["Blocks per group"]))
    check(f"{img} inodes_per_group", sb["inodes_per_group"], int(h["Inodes per group"]))
    check(f"{img} inode_size", sb["inode_size"], int(h.get("Inode size", "128")))
    check(f"{img} first_non_reserved_inode", sb["first_non_reserved_inode"], int(h.get("First inode", "11")))
    check(f"{img} descriptor_size", sb["descriptor_size"], int(h.get("Group descriptor size", "32")))
    check(f"{img} uuid_hex", sb["uuid_hex"], h["Filesystem UUID"].replace("-", ""))
    label = h["Filesystem volume name"]
    check(f"{img} label_hex", sb["label_hex"], ("" if label == "<none>" else label.encode().hex()).ljust(32, "0"))
    for w in FEATURES:
        check(f"{img} {w}", sb[w], f"0x{words[w]:08x}")
    check(f"{img} clean", sb["clean"], h["Filesystem state"] == "clean" and "needs_recovery" not in feats)
    check(f"{img} journal_present", sb["journal_present"], "has_journal" in feats)
    check(f"{img} checksum", sb["checksum"], "Verified" if "metadata_csum" in feats else "NotPresent")
    groups = len(re.findall(r"^Group \d+:", oracle(["dumpe2fs", target]), re.M))
    check(f"{img} groups", sb["groups"], groups)
    check(f"{img} unsupported", sb["unsupported"], LIMITS.get(img, []))
    check(f"{img} metadata_supported", sb["metadata_supported"], img not in LIMITS)
    return sb

def dumpe2fs_groups(target):
    groups, cur = {}, None
    for line in oracle(["dumpe2fs", target]).splitlines():
        m = re.match(r"Group (\d+): \(Blocks (\d+)-(\d+)\)(?: csum 0x[0-9a-f]+)?(?: \[(.*)\])?", line)
        if m:
            cur = {"flags": (m.group(4) or "").split(", ") if m.group(4) else []}
            groups[int(m.group(1))] = cur
            continue
        if cur is None:
            continue
        line = line.strip()
        if m := re.match(r"Block bitmap at (\d+)", line): cur["bb"] = int(m.group(1))
        if m := re.match(r"Inode bitmap at (\d+)", line): cur["ib"] = int(m.group(1))
        if m := re.match(r"Inode table at (\d+)-(\d+)", line): cur["it"] = (int(m.group(1)), int(m.group(2)))
        if m := re.match(r"(\d+) free blocks, (\d+) free inodes", line): cur["free"] = (int(m.group(1)), int(m.group(2)))
    return groups

def block_sha(img, offset, bs, block):
    with open(f"{dir}/{img}", "rb") as f:
        f.seek(offset + block * bs)
        data = f.read(bs)
    dd = subprocess.run(["dd", f"if={dir}/{img}", f"bs={bs}", f"skip={(offset // bs) + block}", "count=1",
                         "status=none"], capture_output=True).stdout if offset % bs == 0 else data
    return hashlib.sha256(dd).hexdigest()

def check_groups(img, sb, part=None, offset=0):
    target = f"{dir}/{img}" + (f"?offset={offset}" if offset else "")
    theirs = dumpe2fs_groups(target)
    check(f"{img} group count", len(theirs), sb["groups"])
    csum = sb["checksum"] == "Verified"
    bs = sb["block_size"]
    for g, t in sorted(theirs.items()):
        s, err = observe(img, 1, g, part)
        if s is None:
            problems.append(f"{img} group {g}: {err}")
            continue
        o = s["group_observation"]
        check(f"{img} g{g} validated_groups", s["validated_groups"], sb["groups"])
        check(f"{img} g{g} block bitmap", o["block_bitmap_block"], str(t["bb"]))
        check(f"{img} g{g} inode bitmap", o["inode_bitmap_block"], str(t["ib"]))
        check(f"{img} g{g} inode table", o["inode_table_block"], str(t["it"][0]))
        check(f"{img} g{g} inode table blocks", o["inode_table_blocks"], str(t["it"][1] - t["it"][0] + 1))
        check(f"{img} g{g} free", (o["free_blocks"], o["free_inodes"]), t["free"])
        block_read = "BLOCK_UNINIT" not in t["flags"]
        inode_read = "INODE_UNINIT" not in t["flags"]
        check(f"{img} g{g} block bitmap read", o["block_bitmap_read"], block_read)
        check(f"{img} g{g} inode bitmap read", o["inode_bitmap_read"], inode_read)
        check(f"{img} g{g} bitmap free", (o["bitmap_free_blocks"], o["bitmap_free_inodes"]),
              (t["free"][0] if block_read else None, t["free"][1] if inode_read else None))
        if csum:
            check(f"{img} g{g} zeroed", o["inode_table_zeroed"], "ITABLE_ZEROED" in t["flags"])
        state = "Verified" if csum else "NotPresent"
        check(f"{img} g{g} checksums", (o["block_bitmap_checksum"], o["inode_bitmap_checksum"]),
              (state if block_read else "Unverified", state if inode_read else "Unverified"))
        check(f"{img} g{g} block bitmap sha256", o["block_bitmap_sha256"],
              block_sha(img, offset, bs, t["bb"]) if block_read else None)
        check(f"{img} g{g} inode bitmap sha256", o["inode_bitmap_sha256"],
              block_sha(img, offset, bs, t["ib"]) if inode_read else None)

TYPES = {"regular": 8, "directory": 4, "symlink": 10, "FIFO": 1, "character special": 2,
         "block special": 6, "socket": 12}

def check_inodes(img, sb, numbers, part=None, offset=0):
    target = f"{dir}/{img}" + (f"?offset={offset}" if offset else "")
    for n in numbers:
        s, err = observe(img, 2, n, part)
        st = oracle(["debugfs", "-R", f"stat <{n}>", target])
        ist = oracle(["istat"] + (["-o", str(offset // 512)] if offset else []) + [f"{dir}/{img}", str(n)])
        if s is None:
            problems.append(f"{img} inode {n}: {err}")
            continue
        r = s["inode_observation"]
        allocated = "\nAllocated" in "\n" + ist
        check(f"{img} inode {n} allocation", r["allocation"], "Allocated" if allocated else "Free")
        mode_type = re.search(r"Type: (.*?)\s+Mode:\s+(\d+)\s+Flags: (0x[0-9a-f]+)", st)
        links = int(re.search(r"Links: (\d+)", st).group(1))
        size = int(re.search(r"Size: (\d+)", st).group(1))
        gen = int(re.search(r"Generation: (\d+)", st).group(1))
        mtime = int(re.search(r"mtime: 0x([0-9a-f]+)", st).group(1), 16)
        dtime = re.search(r"dtime: 0x([0-9a-f]+)", st)
        dtime = int(dtime.group(1), 16) if dtime else 0
        mode = (TYPES.get(mode_type.group(1), 0) << 12) | int(mode_type.group(2), 8)
        if r["empty"]:
            check(f"{img} inode {n} empty", (mode, links, size), (0, 0, 0))
            continue
        check(f"{img} inode {n} mode", r["mode"], mode)
        check(f"{img} inode {n} links", r["links"], links)
        check(f"{img} inode {n} size", r["logical_bytes"], str(size))
        check(f"{img} inode {n} generation", r["generation"], gen)
        check(f"{img} inode {n} flags", r["flags"], f"0x{int(mode_type.group(3), 16):08x}")
        check(f"{img} inode {n} mtime", r["modified_time"], mtime)
        check(f"{img} inode {n} dtime", r["deletion_time"], dtime)
        check(f"{img} inode {n} istat size", r["logical_bytes"], re.search(r"^size: (\d+)", ist, re.M).group(1))
        check(f"{img} inode {n} istat links", r["links"], int(re.search(r"^num of links: (\d+)", ist, re.M).group(1)))
        check(f"{img} inode {n} istat generation", r["generation"], int(re.search(r"^Generation Id: (\d+)", ist, re.M).group(1)))
        check(f"{img} inode {n} claim", r["deleted_metadata_claim"], not allocated and dtime != 0 and links == 0 and mode != 0)
        check(f"{img} inode {n} checksum", r["checksum"], "Verified" if sb["checksum"] == "Verified" else "NotPresent")
        hint = r["layout_hint"]
        extents = "Extents" in (re.search(r"^Flags: (.*)$", ist, re.M) or [None, ""])[1] if "Flags:" in ist else False
        check(f"{img} inode {n} hint", hint == "Extent root header only", extents)

def expect_error(img, scope, arg, text, part=None):
    s, err = observe(img, scope, arg, part)
    check(f"{img} scope {scope} {arg} error", (s is None, err), (True, text))

images = ["ext2-50g.img", "ext3.img", "ext4-csum.img", "ext4-csum-multi.img", "ext4-nocsum.img",
          "ext4-32bit.img", "ext4-i128.img", "ext2-rev0.img", "ext4-8k.img", "ext4-bigalloc.img",
          "fault-notclean.img"]
sbs = {img: check_superblock(img) for img in images}
sbs["mbr-ext4.img"] = check_superblock("mbr-ext4.img", part=1, offset=1048576)
for img in ["ext2-50g.img", "ext3.img", "ext4-csum.img", "ext4-csum-multi.img", "ext4-nocsum.img",
            "ext4-32bit.img", "ext4-i128.img", "ext2-rev0.img"]:
    if sbs[img]:
        check_groups(img, sbs[img])
if sbs["mbr-ext4.img"]:
    check_groups("mbr-ext4.img", sbs["mbr-ext4.img"], part=1, offset=1048576)
# Inodes: the root, lost+found, every file and directory the tree made, the
# removed ones, and free slots after them.
for img in ["ext2-50g.img", "ext3.img", "ext4-csum.img", "ext4-i128.img", "ext2-rev0.img"]:
    if sbs[img]:
        check_inodes(img, sbs[img], [2] + list(range(11, 64)))
if sbs["mbr-ext4.img"]:
    check_inodes("mbr-ext4.img", sbs["mbr-ext4.img"], [2, 11, 12, 13, 20], part=1, offset=1048576)
# Allocated reserved slots that hold no file: an error each, as the decode rules say.
expect_error("ext4-csum.img", 2, 1, "Invalid EXT metadata: allocated inode type")
expect_error("ext4-csum.img", 2, 3, "Invalid EXT metadata: allocated inode type")
expect_error("ext2-50g.img", 2, 3, "Invalid EXT metadata: allocated inode is empty")
expect_error("fault-setbg.img", 1, 0, "Invalid EXT metadata: group descriptor CRC32C")
expect_error("fault-mode.img", 2, 12, "Invalid EXT metadata: allocated inode type")
expect_error("fault-truncated.img", 0, None, "Invalid EXT metadata: volume length exceeds selected source")
expect_error("zeros.img", 0, None, "EXT superblock signature absent")
expect_error("ext4-csum.img", 1, 1, "EXT group or inode selection outside volume")
expect_error("ext4-csum.img", 2, 0, "EXT group or inode selection outside volume")
# A closed gate answers the summary only, without an error.
s, _ = observe("ext4-8k.img", 2, 12)
check("ext4-8k scope 2", (s["validated_groups"], s["inode_observation"]) if s else None, (0, None))

# ---- Scope 3: every inode's mapping against debugfs ex / stat / testb.
def merge(runs):
    out = []
    for l, p, n, u in sorted(runs):
        if out and out[-1][0] + out[-1][2] == l and out[-1][1] + out[-1][2] == p and out[-1][3] == u:
            out[-1] = (out[-1][0], out[-1][1], out[-1][2] + n, u)
        else:
            out.append((l, p, n, u))
    return out

def extents_of(ex):
    runs, nodes, depth = [], [], None
    for line in ex.splitlines():
        m = re.match(r"\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+(\d+)(?:\s+-\s+(\d+))?\s+(\d+)\s*(Uninit)?", line)
        if not m:
            continue
        level, depth = int(m.group(1)), int(m.group(2))
        if level < depth:
            nodes.append((int(m.group(5)), depth - level - 1))
        else:
            runs.append((int(m.group(3)), int(m.group(5)), int(m.group(7)), m.group(8) is not None))
    return merge(runs), sorted(nodes)

def legacy_of(stat):
    runs, nodes = [], []
    body = stat.split("BLOCKS:", 1)[1] if "BLOCKS:" in stat else ""
    body = body.split("TOTAL:", 1)[0]
    for tok in re.findall(r"\(([^)]*)\):(\d+)(?:-(\d+))?", body):
        what, p0, p1 = tok
        if what in ("IND", "DIND", "TIND"):
            nodes.append((int(p0), {"IND": 1, "DIND": 2, "TIND": 3}[what]))
        else:
            l0 = int(what.split("-")[0])
            runs.append((l0, int(p0), (int(p1) if p1 else int(p0)) - int(p0) + 1, False))
    return merge(runs), sorted(nodes)

def check_mappings(img, numbers, expect_reason={}):
    s0, _ = observe(img, 0)
    bs = s0["superblock"]["block_size"]
    seen = {}
    for n in numbers:
        s, err = observe(img, 3, n)
        if s is None:
            problems.append(f"{img} inode {n} scope 3: {err}")
            continue
        seen[n] = s
    stats = dict(zip(seen, debugfs_lines(f"{dir}/{img}", [f"stat <{n}>" for n in seen])))
    exs = dict(zip(seen, debugfs_lines(f"{dir}/{img}", [f"ex <{n}>" for n in seen])))
    testb_cmds, testb_keys = [], []
    for n, s in seen.items():
        m, st, r = s["inode_mapping"], stats[n], s["inode_observation"]
        if n in expect_reason:
            check(f"{img} inode {n} reason", m["reason"], expect_reason[n])
            continue
        if m["status"] != "ResolvedMetadata":
            # Free slots and reserved inodes are refused for their own reasons.
            check(f"{img} inode {n} refusal", r["allocation"] != "Allocated" or n < 11 and n != 2, True)
            continue
        compared_inode = True
        check(f"{img} inode {n} size", m["logical_bytes"], re.search(r"Size: (\d+)", st).group(1))
        check(f"{img} inode {n} i_blocks", m["recorded_i_blocks_bytes"],
              str(int(re.search(r"Blockcount: (\d+)", st).group(1)) * 512))
        extent = int(re.search(r"Flags: (0x[0-9a-f]+)", st).group(1), 16) & 0x80000
        check(f"{img} inode {n} method", m["method"], "ExtentTree" if extent else "LegacyBlockMap")
        theirs, their_nodes = extents_of(exs[n]) if extent else legacy_of(st)
        ours = merge([(int(x["logical_offset"]) // bs, int(x["volume_offset"]) // bs, x["physical_blocks"],
                       x["kind"] == "Unwritten") for x in m["runs"] + m["beyond_eof"] if x["kind"] != "Hole"])
        check(f"{img} inode {n} runs", ours, theirs)
        check(f"{img} inode {n} nodes", sorted((int(x["volume_offset"]) // bs, x["depth"]) for x in m["mapping_nodes"]),
              their_nodes)
        size = int(m["logical_bytes"])
        L = -(-size // bs)
        covered, holes, pos = set(), [], 0
        for l, p, c, u in theirs:
            covered.update(range(l, l + c))
        for b in range(L):
            if b not in covered:
                if holes and holes[-1][1] == b:
                    holes[-1][1] = b + 1
                else:
                    holes.append([b, b + 1])
        ours_holes = [[int(x["logical_offset"]) // bs, -(-(int(x["logical_offset"]) + int(x["length"])) // bs)]
                      for x in m["runs"] if x["kind"] == "Hole"]
        check(f"{img} inode {n} holes", ours_holes, holes)
        for i, x in enumerate(m["runs"] + m["beyond_eof"]):
            if x["kind"] != "Hole":
                testb_cmds.append(f"testb {int(x['volume_offset']) // bs} {x['physical_blocks']}")
                testb_keys.append((n, i, x["allocation"]))
    for (n, i, alloc), out in zip(testb_keys, debugfs_lines(f"{dir}/{img}", testb_cmds)):
        used = len(re.findall(r"marked in use", out))
        free = len(re.findall(r"not in use", out))
        check(f"{img} inode {n} run {i} testb", (alloc["allocated_blocks"], alloc["free_blocks"]), (used, free))

def inode_of(img, path):
    out = oracle(["debugfs", "-R", f"stat {path}", f"{dir}/{img}"])
    m = re.search(r"Inode: (\d+)", out)
    return int(m.group(1)) if m else 0

xattr = inode_of("layout-ext4.img", "/xattr.bin")
check_mappings("layout-ext4.img", [2, 7, 8] + list(range(11, 40)),
               {xattr: "External extended attributes require a separate accounting audit",
                7: "Reserved system inode is not a file layout candidate"})
for img in ["layout-ext2.img", "layout-ext3.img", "ext4-csum.img", "walk-ext4.img"]:
    check_mappings(img, [2] + list(range(11, 40)))
for img, path, text in [("fault-indself.img", "/ind.bin", "Invalid EXT layout: duplicate, cyclic or overlapping physical mapping"),
                        ("fault-indaim.img", "/ind.bin", "Invalid EXT layout: duplicate, cyclic or overlapping physical mapping"),
                        ("fault-leaf.img", "/frag.bin", "Invalid EXT layout: extent node CRC32C")]:
    expect_error(img, 3, inode_of(img, path), text)

# ---- Scope 4: the live walk against fls -r -p (allocated and removed names).
def fls_names(img, deleted):
    p = subprocess.run(["fls", "-r", "-p"] + (["-d"] if deleted else ["-u"]) + [f"{dir}/{img}"], capture_output=True)
    if p.returncode != 0 or not p.stdout:
        problems.append(f"fls failed on {img}")
    out = set()
    for line in p.stdout.split(b"\n"):
        m = re.match(rb"\S/\S (\* )?(\d+)(?:\(realloc\))?:\t(.*)$", line)
        if m and not m.group(3).startswith(b"$OrphanFiles"):
            out.add((m.group(3), int(m.group(2))))
    return out

def check_walk(img, removed=True):
    s, err = observe(img, 4)
    if s is None:
        problems.append(f"{img} scope 4: {err}")
        return
    w = s["directory_walk"]
    raw_path = {2: b""}
    for e in w["entries"]:
        if e["origin"] == "LiveRecord" and e["current_inode"]["kind"] == "Directory":
            raw_path[e["inode_number"]] = raw_path[e["parent_inode"]] + b"/" + bytes.fromhex(e["name_hex"])
    skipped = [raw_path[x["inode"]] + b"/" for x in w["skipped"]]
    def shown(e):
        raw = (raw_path[e["parent_inode"]] + b"/" + bytes.fromhex(e["name_hex"]))[1:]
        return bytes(b if b >= 0x20 else ord("^") for b in raw)
    live = {(shown(e), e["inode_number"]) for e in w["entries"] if e["origin"] == "LiveRecord"}
    old = {(shown(e), e["inode_number"] or 0) for e in w["entries"] if e["origin"] != "LiveRecord"}
    keep = lambda rows: {r for r in rows if not any((b"/" + r[0]).startswith(p) for p in skipped)}
    check(f"{img} live names", sorted(live), sorted(keep(fls_names(img, False))))
    # fls -d prints nothing where nothing was removed: no oracle to ask then.
    check(f"{img} old names", sorted(old), sorted(keep(fls_names(img, True))) if removed else [])
    for e in w["entries"]:
        if e["origin"] == "SlackRecord":
            check(f"{img} {e['path_display']} slack inode", e["inode_number"] is not None, True)
        if e["origin"] == "UnusedSlotName":
            check(f"{img} {e['path_display']} unused inode", e["inode_number"], None)
    return w

for img in ["ext2-50g.img", "ext3.img", "ext4-csum.img"]:
    check_walk(img)
check_walk("layout-ext2.img", removed=False)
w = check_walk("walk-ext4.img")
if w:
    check("walk-ext4 skipped", [(x["path_display"].count("/"), x["reason"]) for x in w["skipped"]],
          [(1, "Indexed HTree directory not admitted; index/slack bytes not parsed"),
           (33, "Directory depth outside audited traversal scope")])
expect_error("walk-dirlink.img", 4, None, "Invalid EXT directory: directory cycle or multiple live parents")
expect_error("walk-links.img", 4, None, "EXT directory budget reached: directory evidence rows")
expect_error("fault-dirzap.img", 4, None, "Invalid EXT directory: active rec_len bounds/alignment")

# A removed small file keeps its inline extents: a historical mapping.
small03 = [n for name, n in fls_names("layout-ext4.img", True) if name == b"small03"]
s, _ = observe("layout-ext4.img", 3, small03[0] if small03 else 0)
check("layout-ext4 deleted small03", (s["inode_mapping"]["provenance"], s["inode_mapping"]["live_allocation_consistent"]) if s else None,
      ("HistoricalInline", None))

# ---- The current observation identifier, rebuilt by python3 from its parts.
def observation(img, n, paths, part=None):
    args = [inspect, "ext-observation-id", f"{dir}/{img}"] + (["--partition", str(part)] if part else []) + [str(n)] + paths
    rc, out, err = run(args)
    if rc != 0:
        problems.append(f"{img} observation id: {err}")
        return None
    return json.loads(out)

def rebuilt(img, n, paths, part=None):
    s0, _ = observe(img, 0, part=part)
    s2, _ = observe(img, 2, n, part)
    o = observation(img, n, paths, part)
    sb, r = s0["superblock"], s2["inode_observation"]
    with open(f"{dir}/{img}", "rb") as f:
        f.seek(int(r["source_offset"]))
        raw = f.read(sb["inode_size"])
    data = (b"KLD EXT current observation v1" + bytes.fromhex(sb["uuid_hex"]) +
            int(o["view_base"]).to_bytes(8, "little") + int(sb["blocks"]).to_bytes(8, "little") +
            sb["block_size"].to_bytes(8, "little") + n.to_bytes(4, "little") + raw +
            json.dumps([o["layout"], sorted(paths)], ensure_ascii=False, separators=(",", ":")).encode())
    return o["observation_id"], hashlib.sha256(data).hexdigest()

n = inode_of("layout-ext4.img", "/contig.bin")
whole, whole_py = rebuilt("layout-ext4.img", n, ["/contig.bin"])
inside, inside_py = rebuilt("mbr-layout.img", n, ["/contig.bin"], part=1)
again = observation("layout-ext4.img", n, ["/contig.bin"])
check("observation id rebuilt (whole image)", whole, whole_py)
check("observation id rebuilt (partition)", inside, inside_py)
check("observation id differs by view", whole != inside, True)
check("observation id twice", again["observation_id"] if again else None, whole)

finish()
PY
after=$(cd "$dir" && sha256sum ./*.img)
check_oracle "images unchanged" "$before" "$after"
finish
