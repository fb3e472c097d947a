#!/usr/bin/env bash
# fixtures:
# kld-inspect disks and backing against stat, lsattr, findmnt and lsblk: the
# disks under the build tree, /dev/shm (memory, no disk) and /proc (none to
# tell), an ntfs-3g mount over a loop device and a loop device over that one;
# the stamp and parent volume of a qemu-img VHD six folders deep, on the
# build tree and on the ntfs-3g mount, and as CON.vhd in a folder named aux;
# and the refusals of the backing open (links, a writer, a FIFO, a parent
# step, a missing folder).
. "$(dirname "$0")/testlib.sh"
[ "$(id -u)" -eq 0 ] || { echo "identity_test must run as root (it mounts ntfs-3g over a loop device)" >&2; exit 1; }
for t in qemu-img stat lsattr findmnt lsblk losetup mkntfs ntfs-3g mountpoint python3 timeout; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done

# On the build tree's own file system, which stands on a block device.
build_dir=$(dirname "$KLD_FIXTURES")
mkdir -p "$build_dir"
work=$(mktemp -d "$build_dir/identity-test-XXXXXX")
mnt=$work/mnt
loop=
loop2=
writer=
cleanup() {
  [ -n "$writer" ] && kill "$writer" 2>/dev/null
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  [ -n "$loop2" ] && losetup -d "$loop2"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

# The disks lsblk shows under the device findmnt names for a path, as the
# JSON list kld-inspect prints (disk number = major << 20 | minor); a loop
# device stands where its backing file (losetup) does.
lsblk_disks() {
  local source
  source=$(findmnt -n -o SOURCE -T "$1")
  if [ "$(lsblk -n -d -o TYPE "$source")" = loop ]; then
    lsblk_disks "$(losetup -n -O BACK-FILE "$source")"
    return
  fi
  lsblk -s -n -r -o MAJ:MIN,TYPE "$source" | python3 -c '
import sys
disks = set()
for line in sys.stdin:
    numbers, kind = line.split()
    major, minor = (int(x) for x in numbers.split(":"))
    if kind == "disk":
        disks.add(major << 20 | minor)
print("[" + ",".join(str(d) for d in sorted(disks)) + "]")'
}
# The disks of a loop device's backing file.
loop_backing_disks() { lsblk_disks "$(losetup -n -O BACK-FILE "$1")"; }

# disks PATH: the driver's disk list, compared with EXPECTED (a JSON list).
disks_are() {  # disks_are EXPECTED PATH
  local expected=$1 out
  out=$(inspect disks "$2")
  python3 - "$expected" "$2" "$out" <<'PY'
import json, sys
expected, path, out = json.loads(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
if out.get("path") != path: print("path", out.get("path"), "is not", path)
if out.get("disks") != expected: print("disks", out.get("disks"), "are not", expected)
PY
  echo "$KLD_COMPARED"
}

here=$(lsblk_disks "$work")
check_oracle "lsblk sees a disk under the build tree" true "$([ "$here" != "[]" ] && echo true)"
compare "disks of the build tree" disks_are "$here" "$work"
compare "disks of /dev/shm (memory, no disk)" disks_are "[]" /dev/shm
check_out "disks of /proc" "Cannot identify physical disk of /proc: file system has no block device" \
  refusal disks /proc
check_out "disks of a missing path" \
  "Cannot identify physical disk of $work/none: No such file or directory (os error 2)" refusal disks "$work/none"
mkdir -p "$work/second/deeper"
KLD_INSPECT_TOPOLOGY="$work/second=7,3" compare "the fake topology's second disk" \
  disks_are "[3,7]" "$work/second/deeper"

# A backing file six folders deep: every field as the tools say.
deep=$work/a/b/c/d/e/f
mkdir -p "$deep"
python3 -c "import random,sys; sys.stdout.buffer.write(random.Random(25).randbytes(3*1048576))" > "$work/disk.raw"
qemu-img convert -q -f raw -O vpc -o subformat=dynamic "$work/disk.raw" "$deep/disk.vhd"

# The generation lsattr -v shows; 0 where the file system keeps none (FUSE
# answers no such query).
generation() { lsattr -vd "$1" 2>/dev/null | cut -d' ' -f1 || echo 0; }
# backing_matches FILE: the driver's stamp and parent volume of FILE against
# stat (size, inode, device, times), lsattr -v (generations), findmnt (the
# volume's UUID and device numbers) and lsblk and losetup (disks).
backing_matches() {
  local file=$1 dir out disks uuid numbers
  dir=$(dirname "$file")
  out=$(inspect backing "$file" .vhd)
  disks=$(lsblk_disks "$file")
  numbers=$(findmnt -n -o MAJ:MIN -T "$dir" | tr -d ' ')
  # The volume is named by its file system's UUID as udev recorded it; where
  # udev keeps no record, by the device numbers.
  uuid=
  if grep -qs '^E:ID_FS_UUID=' "/run/udev/data/b$numbers"; then uuid=$(findmnt -n -o UUID -T "$dir"); fi
  python3 - "$file" "$out" "$disks" "$uuid" "$numbers" \
    "$(LC_ALL=C stat -c '%s %i %Hd %Ld %.9W %.9Y' "$file")" "$(generation "$file")" \
    "$(stat -c '%i %Hd %Ld' "$dir")" "$(generation "$dir")" <<'PY'
import json, os, sys, uuid as U
file, out, disks, fs_uuid, numbers, fstat, fgen, dstat, dgen = (a.strip() for a in sys.argv[1:])
lines = out.splitlines()
doc = json.loads(lines[0])
if lines[1:] != ['{"recheck":"ok"}']: print("recheck", lines[1:])
stamp, parent = doc["stamp"], doc["parent_volume"]
def filetime(text):
    sec, _, ns = text.partition(".")
    if text in ("0", "-") or int(sec) == 0 and int(ns or 0) == 0: return 0
    return (int(sec) + 11644473600) * 10**7 + int(ns.ljust(9, "0")) // 100
def identity(ino, major, minor, gen):
    return {"volume_serial": int(major) << 32 | int(minor),
            "file_id": list(int(ino).to_bytes(8, "little") + int(gen).to_bytes(4, "little") + bytes(4))}
size, ino, major, minor, btime, mtime = fstat.split()
want = {"basename": os.path.basename(file), "bytes": int(size), "creation_time": filetime(btime),
        "last_write_time": filetime(mtime), "file": identity(ino, major, minor, fgen),
        "disks": json.loads(disks)}
for k, v in want.items():
    if stamp.get(k) != v: print("stamp", k, stamp.get(k), "is not", v)
if list(stamp) != list(want): print("stamp keys", list(stamp))
ns = U.uuid5(U.NAMESPACE_DNS, "volume.keldara.invalid")
try:
    guid = str(U.UUID(fs_uuid)) if len(fs_uuid) == 36 else None
    guid = fs_uuid if guid else None
except ValueError:
    guid = None
if guid is None:
    guid = str(U.uuid5(ns, ("fs-uuid:" + fs_uuid) if fs_uuid else ("dev:" + numbers)))
volume = "Volume{" + guid + "}"
dino, dmajor, dminor = dstat.split()
want = {"directory_guid": volume + os.path.dirname(file), "volume_guid": volume,
        "identity": identity(dino, dmajor, dminor, dgen), "disks": json.loads(disks)}
for k, v in want.items():
    if parent.get(k) != v: print("parent", k, parent.get(k), "is not", v)
if doc.get("path") != file: print("path", doc.get("path"))
PY
  echo "$KLD_COMPARED"
}
compare "backing six folders deep" backing_matches "$deep/disk.vhd"

# The same on ntfs-3g over a loop device: the file system's device is the
# loop device, whose disks are those of its backing file.
truncate -s 32M "$work/ntfs.img"
mkntfs -F -q -f "$work/ntfs.img" >/dev/null 2>&1
loop=$(losetup -f --show "$work/ntfs.img")
mkdir -p "$mnt"
ntfs-3g "$loop" "$mnt"
check_oracle "ntfs-3g mounts the loop device" "$loop fuseblk" "$(findmnt -n -o SOURCE,FSTYPE -T "$mnt" | tr -s ' ')"
mkdir -p "$mnt/a/b/c/d/e/f"
qemu-img convert -q -f raw -O vpc -o subformat=dynamic "$work/disk.raw" "$mnt/a/b/c/d/e/f/disk.vhd"
backing=$(loop_backing_disks "$loop")
check_oracle "the loop device's backing file is on the build tree's disks" "$here" "$backing"
compare "disks on ntfs-3g over a loop device" disks_are "$backing" "$mnt/a"
compare "backing on ntfs-3g over a loop device" backing_matches "$mnt/a/b/c/d/e/f/disk.vhd"
# A loop device over that loop device: its own bytes lie on the same disks.
loop2=$(losetup -f --show "$loop")
compare "disks of a loop device over a loop device" disks_are "$backing" "$loop2"
umount "$mnt"

# Refusals, each made by the ordinary tools.
mkdir -p "$work/r/real"
cp "$deep/disk.vhd" "$work/r/real/disk.vhd"
ln -s "$work/r/real" "$work/r/link"
ln "$work/r/real/disk.vhd" "$work/r/real/twin.vhd"
cp "$deep/disk.vhd" "$work/r/real/busy.vhd"
mkfifo "$work/r/real/pipe.vhd"
not_plain="Split RAW requires regular files and non-reparse directory components"
check_out "a linked folder" "$not_plain" refusal backing "$work/r/link/disk.vhd" .vhd
check_out "a hard link" "Split RAW hard-linked/aliased backing files are not supported" \
  refusal backing "$work/r/real/twin.vhd" .vhd
check_out "a FIFO is not opened" "$not_plain" timeout 20 bash -c \
  "'$KLD_INSPECT' backing '$work/r/real/pipe.vhd' .vhd 2>&1 >/dev/null; true"
check_out "a parent step" "Unsafe split RAW path component" refusal backing "$work/r/real/../real/disk.vhd" .vhd
# Names that only other systems reserve are ordinary here.
mkdir -p "$work/r/aux"
cp "$deep/disk.vhd" "$work/r/aux/CON.vhd"
compare "a folder named aux and a file named CON" backing_matches "$work/r/aux/CON.vhd"
check_out "a missing folder" \
  "Cannot open split RAW directory $work/r/missing: No such file or directory (os error 2)" \
  refusal backing "$work/r/missing/disk.vhd" .vhd
check_out "another extension" "Select a regular .vhdx file" refusal backing "$work/r/real/disk.vhd" .vhdx
sleep 30 3>>"$work/r/real/busy.vhd" &
writer=$!
check_out "a writer has the file open" \
  "Cannot lock split RAW segment busy.vhd read-only: Resource temporarily unavailable (os error 11)" \
  refusal backing "$work/r/real/busy.vhd" .vhd
kill "$writer"
wait "$writer" 2>/dev/null || true
writer=
check_out "the writer gone" '{"recheck":"ok"}' bash -c "'$KLD_INSPECT' backing '$work/r/real/busy.vhd' .vhd | tail -n 1"
finish
