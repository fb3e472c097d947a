#!/usr/bin/env bash
# fixtures: fat exfat ntfs
# kld-inspect recover on the deleted files of the FAT, exFAT and NTFS
# fixtures, into a folder on a second disk (the fake topology): every
# published file has the SHA-256 the fixture recorded for that path
# (sha256sum), every retained one is a ".partial" in the folder, a deleted
# folder comes back as a folder of its name, nothing lands outside it, and the
# image is unchanged. FAT long names and NTFS $FILE_NAME
# names patched in place to "..", "a/b" and "x<NUL>y" stay inside the
# folder. A folder on the image's own disk, or inside a loop mount backed
# there, is refused unless the risk is acknowledged. On NTFS, icat is the
# judge: a deleted file icat reads as its original is published with those
# bytes. The FAT32 image's deleted files come out the same from a dynamic VHD
# and an E01 of it. zram0 is the second disk once more, through the real
# topology (the fake topology again when zram0 is busy).
. "$(dirname "$0")/testlib.sh"
for t in sha256sum python3 icat mkfs.ext4 mount umount mountpoint flock qemu-img ewfacquire; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
tmp=$(mktemp -d)
# Scratch beside the fixtures: the same disk as the images.
near=$(mktemp -d -p "$(dirname "$KLD_FIXTURES")" recover-XXXXXX)
cleanup() {
  if mountpoint -q "$near/mnt" 2>/dev/null; then umount "$near/mnt" || umount -l "$near/mnt"; fi
  release_zram0 "$tmp/zram"
  rm -rf "$tmp" "$near"
}
trap cleanup EXIT
second="$tmp/second"
mkdir -p "$second"
overlap="Destination overlaps the source physical disk. Select another disk or explicitly acknowledge the overwrite risk."

# check_outputs LINES OUT MANIFEST FORMAT: each published file matches its
# line's digest and the fixture's record of its path; retained ones are
# ".partial" files; all of them lie directly in OUT.
check_outputs() {
  python3 - "$@" <<'PY'
import hashlib, json, os, sys
lines, out, manifest, fmt = sys.argv[1:5]
want = {}
if fmt == "tsv":  # image, path, sha, state
    img = os.path.basename(sys.argv[5])
    for l in open(manifest, encoding="utf-8"):
        f = l.rstrip("\n").split("\t")
        if f[0] == img and f[3] == "deleted":
            want[f[1]] = f[2]
elif fmt == "sha":  # "sha  /path"
    for l in open(manifest, encoding="utf-8"):
        sha, _, p = l.rstrip("\n").partition("  ")
        want[p.lstrip("/")] = sha
else:  # a folder of originals
    for root, _, files in os.walk(manifest):
        for n in files:
            p = os.path.join(root, n)
            want[os.path.relpath(p, manifest)] = hashlib.sha256(open(p, "rb").read()).hexdigest()
problems, written, matched = [], 0, 0
items = [json.loads(l) for l in open(lines, encoding="utf-8")]
summary = items.pop()["summary"]
for e in items:
    o = e["outcome"]
    if o == "failed":
        problems.append(f"{e['original_path']}: failed: {e['note']}")
        continue
    path = e["output"]
    if os.path.dirname(path) != out:
        problems.append(f"{e['original_path']}: output {path} is not directly in {out}")
        continue
    if o == "written":
        written += 1
        got = hashlib.sha256(open(path, "rb").read()).hexdigest()
        if got != e["sha256"]:
            problems.append(f"{path}: SHA-256 {got}, the line says {e['sha256']}")
        key = (e["original_path"] or "").replace("\\", "/").lstrip("/")
        if ":" in e["name"]:  # a named stream of the file at that path
            key = os.path.join(os.path.dirname(key), e["name"])
        if key in want:
            matched += 1
            if want[key] != got:
                problems.append(f"{key}: published bytes differ from the fixture's record")
    elif o == "partial":
        if not path.endswith(".partial") or not os.path.isfile(path):
            problems.append(f"{e['original_path']}: retained output {path} is not a .partial file")
    elif o == "directory":
        if e["kind"] != "directory" or not os.path.isdir(path):
            problems.append(f"{e['original_path']}: recreated folder {path} is not a folder")
names = set(os.listdir(out))
published = {os.path.basename(e["output"]) for e in items if e["outcome"] in ("written", "partial", "directory")}
for n in names - published:
    problems.append(f"unexpected file {n} in {out}")
if written == 0 or matched == 0:
    problems.append(f"{written} published, {matched} compared with the fixture: nothing to compare")
if summary["written"] != written:
    problems.append(f"summary says {summary['written']} written, the lines {written}")
for p in problems:
    print(p)
print(os.environ["KLD_COMPARED"])
PY
}

# recover_image NAME IMG MANIFEST FORMAT
recover_image() {
  local name=$1 img=$2 before after out="$second/$1"
  mkdir -p "$out"
  before=$(sha_of < "$img")
  KLD_INSPECT_TOPOLOGY="$second=4000000" inspect_to "$tmp/$name.json" recover "$img" --all --out "$out"
  compare "$name: published files match the fixture" check_outputs "$tmp/$name.json" "$out" "$3" "$4" "$img"
  after=$(sha_of < "$img")
  check_oracle "$name: image unchanged" "$before" "$after"
}

recover_image fat12 "$KLD_FIXTURES/fat/fat12.img" "$KLD_FIXTURES/fat/manifest.tsv" tsv
recover_image fat16 "$KLD_FIXTURES/fat/fat16.img" "$KLD_FIXTURES/fat/manifest.tsv" tsv
recover_image fat32 "$KLD_FIXTURES/fat/fat32.img" "$KLD_FIXTURES/fat/manifest.tsv" tsv
recover_image exfat "$KLD_FIXTURES/exfat/rich.img" "$KLD_FIXTURES/exfat/rich.deleted.sha256" sha
recover_image ntfs "$KLD_FIXTURES/ntfs/undelete.img" "$KLD_FIXTURES/ntfs/undelete-originals" dir

# The same deleted files recovered from containers of the FAT32 image, a
# dynamic VHD (qemu-img) and an E01 (ewfacquire), registered as images.
qemu-img convert -q -f raw -O vpc -o subformat=dynamic,force_size=on \
  "$KLD_FIXTURES/fat/fat32.img" "$tmp/fat32.vhd"
ewfacquire -q -u -t "$tmp/fat32" -f encase6 -c deflate:fast "$KLD_FIXTURES/fat/fat32.img" \
  > /dev/null 2>&1
for c in "$tmp/fat32.vhd" "$tmp/fat32.E01"; do
  name=fat32-${c##*.}
  mkdir -p "$second/$name"
  before=$(sha_of < "$c")
  KLD_INSPECT_TOPOLOGY="$second=4000000" inspect_to "$tmp/$name.json" recover "$c" --all \
    --out "$second/$name"
  compare "$name: published files match the fixture" check_outputs "$tmp/$name.json" \
    "$second/$name" "$KLD_FIXTURES/fat/manifest.tsv" tsv "$KLD_FIXTURES/fat/fat32.img"
  check_oracle "$name: container unchanged" "$before" "$(sha_of < "$c")"
done

# icat_agrees LINES IMG ORIGINALS: every unnamed stream of a deleted record
# that icat reads as its original is published, with icat's bytes.
icat_agrees() {
  python3 - "$@" <<'PY'
import hashlib, json, os, subprocess, sys
lines, img, originals = sys.argv[1:4]
items = [json.loads(l) for l in open(lines, encoding="utf-8")][:-1]
judged = 0
for e in items:
    obj = e["object"]
    if not obj.startswith("ntfs:") or ":" in obj[5:]:
        continue
    record = obj[5:].split("-")[0]
    theirs = subprocess.run(["icat", img, record], capture_output=True, check=True).stdout
    key = (e["original_path"] or "").replace("\\", "/").lstrip("/")
    orig = os.path.join(originals, key)
    if not os.path.isfile(orig) or open(orig, "rb").read() != theirs:
        continue
    judged += 1
    if e["outcome"] != "written":
        print(f"{key}: icat reads it intact, ours is {e['outcome']}: {e['note']}")
    elif hashlib.sha256(theirs).hexdigest() != e["sha256"]:
        print(f"{key}: published bytes differ from icat's")
if judged == 0:
    print("icat judged no row")
print(os.environ["KLD_COMPARED"])
PY
}
compare "ntfs: what icat reads intact is published" icat_agrees "$tmp/ntfs.json" \
  "$KLD_FIXTURES/ntfs/undelete.img" "$KLD_FIXTURES/ntfs/undelete-originals"

# A real second disk (zram0, reset afterwards), judged by the machine's own
# topology; the fake topology when zram0 is busy.
second_disk "$tmp/zram"
mkdir -p "$tmp/zram/out"
on_second_disk inspect_to "$tmp/zram.json" recover "$KLD_FIXTURES/fat/fat16.img" --all --out "$tmp/zram/out"
compare "fat16 onto a second disk" check_outputs "$tmp/zram.json" "$tmp/zram/out" \
  "$KLD_FIXTURES/fat/manifest.tsv" tsv "$KLD_FIXTURES/fat/fat16.img"

# Hostile names: three deleted FAT12 long names patched in place.
cp "$KLD_FIXTURES/fat/fat12.img" "$near/hostile.img"
python3 - "$near/hostile.img" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
def chars(entry):  # the 13 UTF-16 units of one long-name entry
    return [entry[1:11], entry[14:26], entry[28:32]]
def patch(old, new):
    old16 = old.encode("utf-16-le")
    units = [new[i:i + 1].encode("utf-16-le") if i < len(new) else (b"\0\0" if i == len(new) else b"\xff\xff")
             for i in range(13)]
    for off in range(0, len(data) - 32, 32):
        e = data[off:off + 32]
        if e[11] == 0x0F and e[0] == 0xE5 and b"".join(chars(e)).startswith(old16[:10]):
            flat = b"".join(units)
            data[off + 1:off + 11] = flat[0:10]
            data[off + 14:off + 26] = flat[10:22]
            data[off + 28:off + 32] = flat[22:26]
            return
    sys.exit(f"no deleted long name {old}")
patch("Draft One.txt", "..")
patch("Data File.bin", "a/b")
patch("Café Menü.txt", "x\0y")
open(path, "wb").write(data)
PY
other="$tmp/other"
# And three deleted NTFS names patched in their $FILE_NAME attributes (the
# record's name length and its UTF-16 units; no name crosses a sector's
# update-sequence bytes).
cp "$KLD_FIXTURES/ntfs/undelete.img" "$near/hostile-ntfs.img"
python3 - "$near/hostile-ntfs.img" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
def patch(old, new):
    o, n = old.encode("utf-16-le"), new.encode("utf-16-le")
    hits = 0
    for namespace in range(4):
        pat = bytes([len(old), namespace]) + o
        i = data.find(pat)
        while i >= 0:
            if any(p % 512 in (510, 511) for p in range(i + 2, i + 2 + len(o))):
                sys.exit(f"{old} crosses an update-sequence slot")
            data[i] = len(new)
            data[i + 2:i + 2 + len(n)] = n
            hits += 1
            i = data.find(pat, i + 1)
    if hits == 0:
        sys.exit(f"no $FILE_NAME {old}")
patch("note.txt", "..")
patch("deep.bin", "a/b")
patch("random.bin", "x\0y")
open(path, "wb").write(data)
PY
other="$tmp/other"
mkdir -p "$other/fat" "$other/ntfs"
KLD_INSPECT_TOPOLOGY="$other=4000001" inspect_to "$tmp/hostile-fat.json" recover "$near/hostile.img" --all --out "$other/fat"
KLD_INSPECT_TOPOLOGY="$other=4000001" inspect_to "$tmp/hostile-ntfs.json" recover "$near/hostile-ntfs.img" --all --out "$other/ntfs"
hostile_check() {  # hostile_check LINES FOLDER NAME...
  python3 - "$@" <<'PY'
import json, os, sys
lines, folder, want = sys.argv[1], sys.argv[2], sys.argv[3:]
outs = [json.loads(l) for l in open(lines, encoding="utf-8")][:-1]
for e in outs:
    if e["output"] is None or os.path.dirname(e["output"]) != folder:
        print(f"{e['name']!r}: output {e['output']} outside {folder} ({e['note']})")
names = {e["name"] for e in outs}
for n in want:
    if n.replace("NUL", "\0") not in names:
        print(f"the patched name {n!r} is not among the rows {sorted(names)}")
top = os.path.dirname(folder)
if sorted(os.listdir(top)) != ["fat", "ntfs"]:
    print(f"{top} holds {sorted(os.listdir(top))}")
print(os.environ["KLD_COMPARED"])
PY
}
compare "hostile FAT names stay in the folder" hostile_check "$tmp/hostile-fat.json" "$other/fat" .. a/b
compare "hostile NTFS names stay in the folder" hostile_check "$tmp/hostile-ntfs.json" "$other/ntfs" .. a/b xNULy

# The image's own disk: a folder beside it, and one inside a loop mount of a
# file beside it.
mkdir -p "$near/out" "$near/mnt"
truncate -s 8M "$near/loop.img"
mkfs.ext4 -q -F "$near/loop.img"
mount -o loop "$near/loop.img" "$near/mnt"
mkdir -p "$near/mnt/out"
# refused_untouched IMG DEST: every row is refused with the overlap text and
# DEST stays empty.
refused_untouched() {
  "$KLD_INSPECT" recover "$1" --all --out "$2" > "$tmp/refused.json"
  python3 - "$tmp/refused.json" "$2" "$overlap" <<'PY'
import json, os, sys
lines, dest, overlap = sys.argv[1:4]
items = [json.loads(l) for l in open(lines, encoding="utf-8")][:-1]
if not items:
    print("no rows")
for e in items:
    if e["outcome"] != "failed" or e["note"] != overlap:
        print(f"{e['name']}: {e['outcome']}: {e['note']}")
if os.listdir(dest):
    print(f"{dest} holds {sorted(os.listdir(dest))}")
print(os.environ["KLD_COMPARED"])
PY
}
for dest in "$near/out" "$near/mnt/out"; do
  compare "refused on the image's disk: ${dest#"$near"/}" refused_untouched "$near/hostile.img" "$dest"
  inspect_to "$tmp/ack.json" recover "$near/hostile.img" --all --out "$dest" --allow-same-disk
  check_eq "acknowledged: ${dest#"$near"/}" "0" "$(lines_with '"outcome":"failed"' "$tmp/ack.json")"
done
umount "$near/mnt"
finish
