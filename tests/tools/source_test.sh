#!/usr/bin/env bash
# Sources picked, opened and verified as the command bodies do, held against
# realpath, stat, head/tail -c 1048576 | sha256sum, sfdisk -J, lsblk and
# python3 on images made here by truncate, dd, sfdisk and mkfs.fat, and on a
# read-only loop device (root).
. "$(dirname "$0")/testlib.sh"
for t in truncate dd sfdisk mkfs.fat losetup lsblk findmnt realpath stat python3 blockdev; do
  command -v "$t" >/dev/null || { failed "tool $t" "missing (scripts/setup installs it)"; finish; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kld-source-XXXXXX")
loop=
cleanup() { if [ -n "$loop" ]; then losetup -d "$loop"; fi; rm -rf "$work"; }
trap cleanup EXIT

img=$work/disk.img
truncate -s 5M "$img"
dd if=/dev/urandom of="$img" bs=4096 count=16 conv=notrunc status=none
dd if=/dev/urandom of="$img" bs=4096 count=16 seek=1200 conv=notrunc status=none
ln -s "$img" "$work/link.raw"

# source_matches NAME SOURCE FILE KIND DISKS [--raw]: the line of `source`
# against the oracles of FILE (its bytes and, for an image, its metadata).
source_matches() {
  local line
  line=$(inspect source ${6:-} "$2")
  python3 - "$line" "$3" "$4" "$5" "$(realpath "$3")" \
    "$(head -c 1048576 "$3" | sha_of)" "$(tail -c 1048576 "$3" | sha_of)" "$(stat -L -c %s "$3")" \
    "$(blockdev --getsize64 "$3" 2>/dev/null || stat -L -c %s "$3")" <<'PY'
import json, os, sys
line, path, kind, disks, real, first, last, size, dev_size = sys.argv[1:]
got = json.loads(line)
spec = got["spec"]
def expect(what, want, have):
    if want != have:
        print(f"{what}: expected {want!r}, got {have!r}")
expect("kind", kind, got["kind"])
expect("disks", [int(d) for d in disks.split(",")], got["disks"])
expect("spec disks", got["disks"], spec["disks"])
n = int(dev_size if kind == "device" else size)
fp = {"size": n, "first_mib_sha256": first, "last_mib_sha256": last if n > 1048576 else None}
expect("fingerprint", fp, got["fingerprint"])
expect("spec fingerprint", fp, spec["fingerprint"])
expect("len", n, spec["len"])
expect("descriptor_key", None, got["descriptor_key"])
if kind == "raw_image":
    expect("path", real, spec["path"])
    st = os.stat(path)
    expect("modified", {"secs_since_epoch": st.st_mtime_ns // 10**9,
                        "nanos_since_epoch": st.st_mtime_ns % 10**9 // 100 * 100}, spec["modified"])
    expect("image", True, spec["image"])
else:
    expect("path", sys.argv[2], spec["path"])
    expect("modified", None, spec["modified"])
    expect("image", False, spec["image"])
expect("volume", False, spec["volume"])
PY
  echo "$KLD_COMPARED"
}

folder_disks=$(disks_of_folder "$work")
compare "raw image" source_matches raw "$img" "$img" raw_image "$folder_disks"
compare "raw image through a link" source_matches link "$work/link.raw" "$img" raw_image "$folder_disks"
cp -p "$img" "$work/UPPER.IMG"
compare "upper-case extension" source_matches upper "$work/UPPER.IMG" "$work/UPPER.IMG" raw_image "$folder_disks"

loop=$(losetup -r -f --show "$img")
compare "read-only loop device" source_matches loop "$loop" "$loop" device "$folder_disks"

# Picking refusals; the FIFO must be refused without being opened (an open
# would wait for a writer: the timeout turns that into a failure).
pick=$(printf 'Select a non-empty RAW image (.img, .raw, .dd, .bin)')
: > "$work/empty.raw"
mkfifo "$work/pipe.img"
cp -p "$img" "$work/disk.iso"
cp -p "$img" "$work/noext"
mkdir "$work/folder.img"
refusal_within() {  # refusal_within ARG...: refusal, ended after 10 s
  local err rc=0
  err=$(timeout 10 "$KLD_INSPECT" "$@" 2>&1 >/dev/null) || rc=$?
  if [ "$rc" -eq 0 ] || [ "$rc" -eq 124 ]; then
    echo "kld-inspect $* did not refuse (status $rc)" >&2
    return 1
  fi
  printf '%s\n' "$err"
}
for name in empty.raw pipe.img disk.iso noext folder.img; do
  check_out "pick $name" "$pick" refusal_within source --raw "$work/$name"
done
check_out "pick a /dev path" "Select a regular disk image file" refusal source --raw "$loop"

# A SourceSpec read back: verified, then refused once the file changed.
spec_of() {  # spec_of SOURCE FILE: the "spec" member of `source SOURCE`
  inspect source "$1" | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["spec"]))' > "$2"
  [ -s "$2" ]
}
spec_of "$img" "$work/disk.json" || failed "spec of disk.img" "no spec"
check_out "verify" '{"verified":true}' inspect source --verify "$work/disk.json"
python3 - "$work/disk.json" "$work/disk.iso" > "$work/iso.json" <<'PY' || failed "spec moved to .iso" "no spec to move"
import json, sys
spec = json.load(open(sys.argv[1]))
spec["path"] = sys.argv[2]
print(json.dumps(spec))
PY
check_out "verify moved to .iso" "Single-file RAW image extension required" \
  refusal source --verify "$work/iso.json"
touch -d 2001-01-01 "$img"
check_out "verify after touch" "Source image changed. Start a new scan." \
  refusal source --verify "$work/disk.json"

# Views: the partitions at sfdisk's starts, a bare FAT volume, zeros.
parted=$work/parted.img
truncate -s 16M "$parted"
printf 'label: dos\nstart=2048, size=8192, type=c\nstart=12288, size=18432, type=c\n' | sfdisk -q "$parted"
mkfs.fat --offset 2048 "$parted" 4096 >/dev/null 2>&1
mkfs.fat --offset 12288 "$parted" 9216 >/dev/null 2>&1
mkfs.fat -C "$work/bare.img" 8192 >/dev/null
truncate -s 4M "$work/zeros.img"

views_match() {  # views_match IMAGE EXPECTED_JSON
  local json=$work/views.json
  spec_of "$1" "$json"
  python3 - "$(inspect source --verify "$json" --views)" "$2" <<'PY'
import json, sys
got, want = json.loads(sys.argv[1]), json.loads(sys.argv[2])
if got != want:
    print(f"expected {want}, got {got}")
PY
  echo "$KLD_COMPARED"
}
parted_views=$(sfdisk -J "$parted" | python3 -c '
import json, sys
parts = json.load(sys.stdin)["partitiontable"]["partitions"]
print(json.dumps({"verified": True, "views": [
    {"name": "Partition %d" % (i + 1), "start": p["start"] * 512} for i, p in enumerate(parts)]}))')
check_oracle "sfdisk lists two partitions" 2 "$(sfdisk -J "$parted" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["partitiontable"]["partitions"]))')"
compare "views of two partitions" views_match "$parted" "$parted_views"
compare "view of a bare FAT volume" views_match "$work/bare.img" '{"verified":true,"views":[{"name":"Volume","start":null}]}'
compare "view of zeros" views_match "$work/zeros.img" '{"verified":true,"views":[{"name":"RAW source","start":null}]}'
finish
