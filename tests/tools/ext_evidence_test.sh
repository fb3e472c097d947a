#!/usr/bin/env bash
# fixtures: ext-evidence ext ext-history
# kld-inspect ext-evidence IMG [--partition N] and scan IMG --mode ext on the
# EXT evidence images (build-ext-evidence.sh) and earlier EXT volumes: the
# evidence digest is python3 hashlib's over the tag, a zero byte and the
# printed document, the same twice and changed by one directory byte; the
# live rows' paths are fls -r -p's; the removed c.bin leaves a journal name
# row; the partial, unsupported and FAT views; the scan publishes no row and
# is cancelled by its publisher; every change made between registration and
# inspection (touch, a last-MiB byte with its time put back, a file moved
# over) is named; the container, a missing index, a vhd, a Split RAW set and
# a loop device are refused; no image changes.
. "$(dirname "$0")/testlib.sh"
for t in fls python3 sha256sum losetup; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
evid="$KLD_FIXTURES/ext-evidence"
[ -s "$evid/disk.img" ] || { echo "no EXT evidence fixtures in $evid" >&2; exit 1; }
[ -s "$KLD_FIXTURES/ext/census-uninit.img" ] || { echo "no EXT fixtures" >&2; exit 1; }
[ -s "$KLD_FIXTURES/ext-history/hist-deleted.img" ] || { echo "no EXT history fixtures" >&2; exit 1; }
fixtures_sha() {
  (cd "$KLD_FIXTURES" && sha256sum ext-evidence/*.img* ext-evidence/*.vhd ext/census-uninit.img \
    ext/fault-notclean.img ext-history/hist-deleted.img)
}
before=$(fixtures_sha)
work=$(mktemp -d)
loop=""
trap 'if [ -n "$loop" ]; then losetup -d "$loop" || true; fi; rm -rf "$work"' EXIT
checks="$work/checks.py"
cat > "$checks" <<'PY'
import hashlib, json, os, shutil, subprocess, sys
from ext_compare import check, finish, oracle, problems, run
fx, inspect, section, work = sys.argv[1:5]
evid = f"{fx}/ext-evidence"
PREFIX = '{"evidence_digest":"'
KEYS = ["schema", "filesystem", "probe", "status", "superblock", "partition_index", "view_base",
        "view_bytes", "validated_groups", "owner_census", "directory", "journal", "rows",
        "limitations", "history_complete", "allocation_scan_admitted", "payload_read_admitted",
        "preview_admitted", "recover_admitted", "session_admitted", "note"]

def evidence(*args):
    rc, out, err = run([inspect, "ext-evidence", *args])
    if rc != 0 or not out.strip():
        problems.append(f"ext-evidence {' '.join(args)} failed: {err.strip()}")
        return None
    return out

def refusal(*args, cmd="ext-evidence"):
    rc, out, err = run([inspect, cmd, *args])
    if rc == 0:
        problems.append(f"{cmd} {' '.join(args)} succeeded where it must refuse")
    return err.strip().splitlines()[-1] if err.strip() else ""

def split_line(line):
    """The digest and the document's bytes exactly as printed."""
    line = line.rstrip("\n")
    head = PREFIX + "x" * 64 + '","document":'
    if not line.startswith(PREFIX) or not line.endswith("}") or len(line) <= len(head):
        problems.append(f"unexpected line: {line[:80]}")
        return "", "{}"
    return line[len(PREFIX):len(PREFIX) + 64], line[len(head):-1]

def document(*args):
    out = evidence(*args)
    if out is None:
        return None
    return json.loads(split_line(out)[1])

def fls_live(img, offset=None):
    args = ["fls", "-r", "-p"] + (["-o", str(offset)] if offset is not None else []) + [img]
    paths = set()
    for line in oracle(args).splitlines():
        kind, _, name = line.partition("\t")
        if " * " in kind or name.startswith("$"):
            continue
        paths.add("/" + name)
    return paths

def digest():
    plain = None
    for args in ([f"{evid}/plain.img"], [f"{evid}/disk.img", "--partition", "5"],
                 [f"{evid}/disk.img", "--partition", "1"], [f"{fx}/ext-history/hist-deleted.img"]):
        first, second = evidence(*args), evidence(*args)
        if first is None or second is None:
            continue
        check(f"{args} same twice", first, second)
        d, doc = split_line(first)
        ours = hashlib.sha256(b"KLD EXT metadata evidence v1\0" + doc.encode("utf-8", "surrogateescape"))
        check(f"{args} digest", d, ours.hexdigest())
        parsed = json.loads(doc)
        check(f"{args} members", list(parsed), KEYS)
        check(f"{args} admissions", [parsed[k] for k in KEYS[14:20]], [False] * 6)
        if args == [f"{evid}/plain.img"]:
            plain = d
    changed = evidence(f"{evid}/dirbyte.img")
    if plain and changed:
        check("directory byte changes the digest", split_line(changed)[0] != plain, True)

def rows():
    for img, args, offset in ((f"{evid}/plain.img", [], None),
                              (f"{evid}/disk.img", ["--partition", "5"], 108544),
                              (f"{fx}/ext-history/hist-deleted.img", [], None)):
        doc = document(img, *args)
        if doc is None:
            continue
        live = {r["path_display"] for r in doc["rows"] if r["origin"] == "DirectoryLiveRecord"}
        check(f"{img} {args} live paths", live, fls_live(img, offset))
        check(f"{img} {args} no row admitted",
              [r for r in doc["rows"] if r["recoverable"] or r["payload_read_admitted"]], [])
    doc = document(f"{fx}/ext-history/hist-deleted.img")
    if doc:
        names = [r["name_display"] for r in doc["rows"] if r["origin"] == "JournalNameVersion"]
        check("removed c.bin has a journal name row", "c.bin" in names, True)
        check("view of the whole image", (doc["partition_index"], doc["view_base"]), (None, "0"))
    doc = document(f"{evid}/disk.img", "--partition", "5")
    if doc:
        check("partition view", (doc["partition_index"], doc["view_base"]), (5, str(108544 * 512)))

def status():
    for args, st, last in (
            ([f"{evid}/disk.img", "--partition", "1"], "PartialEvidence",
             "Current owner census incomplete; directory and journal traversal refused"),
            ([f"{fx}/ext/census-uninit.img"], "PartialEvidence",
             "Current owner census incomplete; directory and journal traversal refused"),
            ([f"{fx}/ext/fault-notclean.img"], "Unsupported",
             "Filesystem is not clean; journal replay and orphan processing are disabled")):
        doc = document(*args)
        if doc is None:
            continue
        check(f"{args} status", (doc["status"], doc["limitations"][-1]), (st, last))
        check(f"{args} nothing past the gate",
              (doc["directory"], doc["journal"], doc["rows"]), (None, None, []))
    check("FAT partition", refusal(f"{evid}/disk.img", "--partition", "2"),
          "No EXT superblock in selected RAW view")
    for n in ("3", "9"):
        check(f"partition {n}", refusal(f"{evid}/disk.img", "--partition", n),
              "EXT partition selection unavailable")
    for img in (f"{evid}/plain.vhd", f"{evid}/plain-split.img.001", os.environ["KLD_LOOP"]):
        check(f"{img} refused", refusal(img), "EXT metadata inspection requires an ordinary RAW image file")

def scan():
    rc, out, err = run([inspect, "scan", f"{evid}/plain.img", "--mode", "ext", "--phases"])
    check("scan exit", rc, 0)
    lines = [json.loads(l) for l in out.splitlines() if l.strip()]
    check("scan lines", [list(l)[0] for l in lines], ["phase", "phase", "summary"])
    if lines:
        s = lines[-1].get("summary", {})
        check("scan summary", (s.get("state"), s.get("candidates"), s.get("message"), s.get("limit_message")),
              ("cancelled", 0, "EXT evidence scan is not admitted to native results",
               "Experimental EXT metadata-only scan; not a complete or recoverable file scan"))
    check("scan with a format", refusal(f"{evid}/plain.img", "--mode", "ext", "--formats", "jpeg", cmd="scan"),
          "EXT evidence scan requires a fresh metadata-only configuration")
    check("scan of a vhd", refusal(f"{evid}/plain.vhd", "--mode", "ext", cmd="scan"),
          "EXT metadata inspection requires an ordinary RAW image file")
    check("scan of a missing partition",
          refusal(f"{evid}/disk.img", "--mode", "ext", "--partition", "9", cmd="scan"),
          "EXT partition selection unavailable")

def touch(p):
    st = os.stat(p)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))

def late_byte(p):
    st = os.stat(p)
    with open(p, "r+b") as f:
        f.seek(st.st_size - 4096)
        b = f.read(1)
        f.seek(st.st_size - 4096)
        f.write(bytes([b[0] ^ 0xFF]))
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))

def moved_over(p):
    st = os.stat(p)
    other = p + ".other"
    shutil.copy2(f"{evid}/dirbyte.img", other)
    os.utime(other, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.rename(other, p)

def lane():
    for what, change, expected in (("unchanged", lambda p: None, None),
                                   ("touch", touch, "EXT image changed before inspection"),
                                   ("last MiB byte", late_byte, "EXT image fingerprint changed"),
                                   ("mv over", moved_over, "EXT image identity changed")):
        img = f"{work}/lane.img"
        shutil.copyfile(f"{evid}/plain.img", img)
        p = subprocess.Popen([inspect, "ext-evidence", img, "--reopen"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = p.stdout.readline().decode()
        change(img)
        out, err = p.communicate(b"go\n")
        if not first.startswith(PREFIX):
            problems.append(f"{what}: no first evidence line: {err.decode().strip()}")
            continue
        if expected is None:
            check(f"{what}: the same evidence again", (p.returncode, out.decode()), (0, first))
        else:
            check(f"{what}", (p.returncode, err.decode().strip().splitlines()[-1:]), (1, [expected]))

{"digest": digest, "rows": rows, "status": status, "scan": scan, "lane": lane}[section]()
finish(section)
PY
loop=$(losetup -r -f --show "$evid/plain.img")
export KLD_LOOP="$loop"
for section in digest rows status scan lane; do
  compare "evidence $section" env PYTHONPATH="$(dirname "$0")" python3 "$checks" "$KLD_FIXTURES" "$KLD_INSPECT" "$section" "$work"
done
losetup -d "$loop"
loop=""
after=$(fixtures_sha)
check_oracle "images unchanged" "$before" "$after"
finish
