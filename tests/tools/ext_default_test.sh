#!/usr/bin/env bash
# fixtures: ext-default
# kld-inspect ext-evidence and ext-cat on ext4 volumes as a plain mke2fs -t ext4
# -d makes them (build-ext-default.sh): on the default 512 MiB and 2 GiB
# volumes, whose backup groups are left block-uninitialised, the evidence is
# partial with the census blocker and never an invalid volume; on the 16 MiB
# volume without uninitialised groups the census is complete, the live names
# are fls -r -p's and each current file reads back as the file put in. e2fsck
# -fn finds every volume clean before and after, and no image changes. A
# default 40 MiB volume reserves more descriptor blocks than the budget.
. "$(dirname "$0")/testlib.sh"
for t in fls e2fsck python3 sha256sum; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/ext-default"
[ -s "$dir/default-512m.img" ] || { echo "no default EXT fixtures in $dir" >&2; exit 1; }
images_sha() { (cd "$dir" && sha256sum ./*.img); }
before=$(images_sha)
for img in "$dir"/*.img; do
  if e2fsck -fn "$img" >/dev/null 2>&1; then clean=yes; else clean=no; fi
  check_oracle "$(basename "$img") clean before" yes "$clean"
done
checks=$(mktemp)
trap 'rm -f "$checks"' EXIT
cat > "$checks" <<'PY'
import hashlib, json, sys
from ext_compare import check, finish, oracle, problems, run
dir, inspect, section = sys.argv[1:4]
BLOCKER = "Uninitialized allocation groups; no complete owner census"

def document(img):
    rc, out, err = run([inspect, "ext-evidence", f"{dir}/{img}"])
    if rc != 0 or not out.strip():
        problems.append(f"ext-evidence {img} failed: {err.strip()}")
        return None
    return json.loads(out)["document"]

def fls_live(img):
    """fls -r -p's current regular files and folders: path -> (kind, inode)."""
    out = {}
    for line in oracle(["fls", "-r", "-p", f"{dir}/{img}"]).splitlines():
        kind, _, name = line.partition("\t")
        if " * " in kind or name.startswith("$"):
            continue
        inode = kind.split()[-1].rstrip(":")
        out["/" + name] = (kind.split()[0], int(inode.split("-")[0]))
    return out

def partial():
    for img in ("default-512m.img", "default-2g.img", "default-16m.img"):
        doc = document(img)
        if doc is None:
            continue
        census = doc["owner_census"] or {}
        check(f"{img} status", doc["status"], "PartialEvidence")
        check(f"{img} census blocker", (census.get("census_complete"), BLOCKER in census.get("blockers", [])),
              (False, True))
        check(f"{img} nothing past the gate", (doc["directory"], doc["rows"]), (None, []))

def complete():
    img = "plain-16m.img"
    doc = document(img)
    if doc is None:
        return
    census = doc["owner_census"] or {}
    check(f"{img} census", (census.get("census_complete"), census.get("blockers")), (True, []))
    live = {r["path_display"] for r in doc["rows"] if r["origin"] == "DirectoryLiveRecord"}
    theirs = fls_live(img)
    check(f"{img} live paths", live, set(theirs))
    files = {p: i for p, (k, i) in theirs.items() if k == "r/r" and not p.startswith("/lost+found")}
    check(f"{img} files found", len(files), 16)
    for path, inode in sorted(files.items()):
        rc, out, err = run([inspect, "ext-cat", f"{dir}/{img}", str(inode)], binary=True)
        with open(f"{dir}/tree{path}", "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        check(f"ext-cat {path}", hashlib.sha256(out).hexdigest() if rc == 0 else f"failed: {err}", want)

def budget():
    rc, out, err = run([inspect, "ext-evidence", f"{dir}/default-40m.img"])
    check("40 MiB default volume refused", (rc, err.strip().splitlines()[-1:]),
          (1, ["EXT provider budget reached: resize inode reserved GDT blocks"]))

{"partial": partial, "complete": complete, "budget": budget}[section]()
finish(section)
PY
for section in partial complete budget; do
  compare "default volumes $section" env PYTHONPATH="$(dirname "$0")" python3 "$checks" "$dir" "$KLD_INSPECT" "$section"
done
for img in "$dir"/*.img; do
  if e2fsck -fn "$img" >/dev/null 2>&1; then clean=yes; else clean=no; fi
  check_oracle "$(basename "$img") clean after" yes "$clean"
done
check_oracle "images unchanged" "$before" "$(images_sha)"
finish
