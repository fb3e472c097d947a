#!/usr/bin/env bash
# fixtures: ext-history
# kld-inspect ext-journal IMG 8|9 INODE on the volumes whose journal debugfs
# wrote (build-ext-history.sh), against the independent readers: every
# version's runs equal the debugfs ex / blocks listing saved before the file
# changed (cut at its size); each mapping node's journal copy block and each
# revoke's sequence are the ones logdump -a -O lists; the patched table-block
# copy of the shared-leaf volume, read back by python3, holds the file's slot
# a second time under the inode named as competing; the blockers and reasons
# of each variant; inode 2 fails the call; no image changes.
. "$(dirname "$0")/testlib.sh"
for t in debugfs python3 sha256sum; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/ext-history"
[ -s "$dir/hist-deleted.img" ] || { echo "no EXT history fixtures in $dir" >&2; exit 1; }
before=$(cd "$dir" && sha256sum ./hist-*.img)
checks=$(mktemp)
trap 'rm -f "$checks"' EXIT
cat > "$checks" <<'PY'
import json, re, sys
from ext_compare import check, finish, oracle, problems, run
dir, inspect, section = sys.argv[1:4]

def mapping(img, depth, inode):
    rc, out, err = run([inspect, "ext-journal", f"{dir}/{img}", str(depth), str(inode)])
    if rc != 0 or not out.strip():
        problems.append(f"kld-inspect ext-journal {img} {depth} {inode} failed: {err.strip()}")
        return None
    fm = (json.loads(out).get("transactions") or {}).get("file_mappings")
    if fm is None:
        problems.append(f"{img}: no file_mappings")
    return fm

def text(name):
    with open(f"{dir}/{name}") as f:
        return f.read()

def merge(runs):
    out = []
    for r in runs:
        if out and out[-1][0] + out[-1][2] == r[0] and out[-1][1] + out[-1][2] == r[1]:
            out[-1] = (out[-1][0], out[-1][1], out[-1][2] + r[2], out[-1][3] + r[3])
        else:
            out.append(r)
    return [{"logical_offset": str(a), "volume_offset": str(b), "length": str(c), "physical_blocks": d}
            for a, b, c, d in out]

def ex_runs(name, size, bs=1024):
    runs = []
    for line in text(name).splitlines():
        m = re.match(r"\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+(\d+)\s+-\s+(\d+)\s+(\d+)", line)
        if m and m.group(1) == m.group(2):
            logical, phys, n = int(m.group(3)), int(m.group(5)), int(m.group(7))
            runs.append((logical * bs, phys * bs, min(size - logical * bs, n * bs), n))
    if not runs:
        problems.append(f"{name}: no extents")
    return merge(runs)

def block_runs(name, size, skip=(), bs=1024):
    runs, logical = [], 0
    for b in map(int, text(name).split()):
        if b in skip:
            continue
        runs.append((logical, b * bs, min(bs, size - logical), 1))
        logical += bs
    return merge(runs)

def logdump(img):
    """(FS block, journal block, sequence) of every copy; (block, sequence) of every revoke."""
    copies, revokes, seq = [], [], None
    for line in oracle(["debugfs", "-R", "logdump -a -O", f"{dir}/{img}"]).splitlines():
        m = re.match(r"Found expected sequence (\d+)", line)
        if m:
            seq = int(m.group(1))
        m = re.match(r"\s+FS block (\d+) logged at journal block (\d+)", line)
        if m:
            copies.append((int(m.group(1)), int(m.group(2)), seq))
        m = re.match(r"\s+Revoke FS block (\d+)", line)
        if m:
            revokes.append((int(m.group(1)), seq))
    return copies, revokes

def version(fm, i=0):
    v = (fm or {}).get("versions") or []
    if len(v) <= i:
        problems.append("missing version")
        return {}
    return v[i]

GEOMETRY = "Co-observed primary geometry incomplete; historical geometry not independently established"

def deleted():
    for depth in (8, 9):
        fm = mapping("hist-deleted.img", depth, 12)
        v = version(fm)
        check(f"depth {depth} runs (debugfs ex)", v.get("runs"), ex_runs("hist-deleted.ex", 20000))
        check(f"depth {depth} status", v.get("status"), "InlineComplete")
        check(f"depth {depth} geometry", (v.get("superblock_geometry"), v.get("group_descriptor_geometry")),
              ("MatchesCurrent", "MatchesCurrent"))
        check(f"depth {depth} blockers", v.get("blockers"), [])
        check(f"depth {depth} one name", len(v.get("same_transaction_name_indexes") or []), 1)
        ev = v.get("external_evidence")
        check(f"depth {depth} evidence", None if ev is None else (ev["structural_coverage_complete"], ev["nodes"]),
              None if depth == 8 else (True, []))
    st = oracle(["debugfs", "-R", "stat <12>", f"{dir}/hist-deleted.img"])
    check("c.bin removed today (debugfs)", "dtime:" in st, True)
    rc, out, err = run([inspect, "ext-journal", f"{dir}/hist-deleted.img", "8", "2"])
    check("inode 2", (rc != 0, err.strip()), (True, "Invalid EXT historical metadata: selected historical inode outside scope"))
    v = version(mapping("hist-nogd.img", 8, 12))
    check("no geometry copies", (v.get("superblock_geometry"), v.get("group_descriptor_geometry"), v.get("blockers")),
          ("NotObserved", "NotObserved", [GEOMETRY]))
    copies, revokes = logdump("hist-revoke.img")
    first = int(text("hist-revoke.first"))
    v = version(mapping("hist-revoke.img", 8, 12))
    obs = v.get("observed_revokes") or []
    check("revoke (logdump)", [(o["role"], o["target_fs_block"], o["sequence"], o["logical_offset"], o["length"]) for o in obs],
          [("DataBlock", str(first), s, "0", "1024") for b, s in revokes if b == first])
    fm = mapping("hist-sizes.img", 8, 12)
    for i, (ex, size) in enumerate([("hist-sizes.ex", 20000), ("hist-sizes-2.ex", 19500)]):
        v = version(fm, i)
        check(f"size {size} runs (debugfs ex)", v.get("runs"), ex_runs(ex, size))
        check(f"size {size} layout blocker", "Distinct retained layouts for the same nonzero generation" in (v.get("blockers") or []), True)

def external():
    for img in ("hist-extent.img", "hist-noleaf.img"):
        leaf = int(text(img.replace(".img", ".leaf")))
        copies, _ = logdump(img)
        logged = [j for b, j, s in copies if b == leaf]
        v = version(mapping(img, 9, 13))
        nodes = (v.get("external_evidence") or {}).get("nodes") or []
        if img == "hist-extent.img":
            check("extent status", v.get("status"), "ExternalComplete")
            check("extent runs (debugfs ex)", v.get("runs"), ex_runs("hist-extent.ex", 60000))
            check("leaf copy (logdump)", [(n["target_fs_block"], n["journal_copy_block"], n["checksum"], n["status"]) for n in nodes],
                  [(str(leaf), j, "Verified", "CopyChecked") for j in logged])
        else:
            check("leaf not logged (logdump)", logged, [])
            check("no leaf", (v.get("status"), v.get("reason"), [n["status"] for n in nodes]),
                  ("Unavailable", "Invalid EXT historical metadata: required mapping node copy absent from the same transaction",
                   ["MissingSameTransactionCopy"]))
    stat = text("hist-legacy-l20.stat")
    ind = int(re.search(r"\(IND\):(\d+)", stat).group(1))
    copies, _ = logdump("hist-legacy.img")
    v = version(mapping("hist-legacy.img", 9, 13))
    nodes = (v.get("external_evidence") or {}).get("nodes") or []
    check("legacy 20 runs (debugfs blocks)", v.get("runs"), block_runs("hist-legacy-l20.blocks", 20480, {ind}))
    check("legacy indirect node (logdump)", [(n["target_fs_block"], n["journal_copy_block"], n["status"], n["checksum"]) for n in nodes],
          [(str(ind), j, "CopyChecked", "NotPresent") for b, j, s in copies if b == ind])
    check("legacy node blocker", "External node checksum not present; historical ownership is not authenticated" in (v.get("blockers") or []), True)
    v = version(mapping("hist-legacy.img", 9, 12))
    check("legacy 10 runs (debugfs blocks)", (v.get("status"), v.get("runs")), ("InlineComplete", block_runs("hist-legacy-l10.blocks", 10240)))

def shared():
    img = f"{dir}/hist-shared.img"
    other = int(text("hist-shared.other"))
    fm = mapping("hist-shared.img", 9, 13)
    v = version(fm)
    ver = v.get("version") or {}
    # The patched copy, read by python3 at the journal block logdump names for the table block.
    copies, _ = logdump("hist-shared.img")
    table = int(ver.get("target_table_block", "0"))
    jbs = [j for b, j, s in copies if b == table]
    bmap = oracle(["debugfs", "-R", f"bmap <8> {jbs[0] if jbs else 0}", img]).strip()
    with open(img, "rb") as f:
        f.seek(int(bmap or 0) * 1024)
        block = f.read(1024)
    slot = lambda ino: block[(ino - 1) % 4 * 256:(ino - 1) % 4 * 256 + 256]
    check("patched copy holds the slot twice (python3)", slot(other) == slot(13) and any(slot(13)), True)
    check("copy used (logdump)", [ver.get("journal_block")], jbs)
    ev = v.get("external_evidence") or {}
    check("shared leaf", (v.get("status"), v.get("reason"), ev.get("competing_historical_inodes"),
                          [n["competing_historical_inodes"] for n in ev.get("nodes") or []]),
          ("Unavailable", "Invalid EXT historical metadata: ambiguous co-observed historical data/mapping node owners",
           [other], [[other]]))
    check("shared blockers", [b for b in v.get("blockers") or [] if "overlap" in b],
          ["Co-observed historical data or mapping-node overlap; no mapping selected"])

{"deleted": deleted, "external": external, "shared": shared}[section]()
finish(section)
PY
for section in deleted external shared; do
  compare "history $section" env PYTHONPATH="$(dirname "$0")" python3 "$checks" "$dir" "$KLD_INSPECT" "$section"
done
after=$(cd "$dir" && sha256sum ./hist-*.img)
check_oracle "images unchanged" "$before" "$after"
finish
