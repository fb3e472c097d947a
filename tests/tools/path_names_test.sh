#!/usr/bin/env bash
# Paths that hold names only other systems reserve ("aux", "CON.txt", "a:b",
# "x?y", "back\slash", '"q"', a trailing dot), opened as the program opens
# them. One 2 MiB FAT volume (mkfs.fat, mcopy, mdel) made into an E01 by
# ewfacquire, a VHD by qemu-img and a two-segment Split RAW set by split, a
# copy of each in a folder of each name: `kld-inspect source` registers each
# and reads all 2 MiB through it (its fingerprint covers the first and the
# last MiB) equal to ewfexport's, qemu-img's and cat's raw bytes. VMDK images
# that qemu-img writes as con.vmdk and aux.vmdk (their extent lines name
# them so) read whole equal to the raw volume, and register in each folder.
# Then the commands register them, scan, save and reopen a session, recover
# the deleted file and check an acquisition target in folders of the same
# names, and refuse the names no file can have with the path rule's text.
# Then every command that takes a path, in a driver started in an empty
# working folder, refuses a relative path and one with a ".." step in its
# reply, and nothing anywhere is made, changed or removed.
. "$(dirname "$0")/testlib.sh"
for t in mkfs.fat mcopy mdel ewfacquire ewfexport qemu-img split sha256sum python3; do
  command -v "$t" >/dev/null || { failed "tool $t" "missing (scripts/setup installs it)"; finish; }
done
here=$(dirname "$0")
# Beside the fixtures, on a disk: a folder in memory holds none.
work=$(mktemp -d "$(dirname "$KLD_FIXTURES")/path-names.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KLD_INSPECT_LOCK_DIR=$work/locks

raw=$work/volume.raw
truncate -s 2M "$raw"
mkfs.fat -F 12 -n KLDNAMES "$raw" >/dev/null
head -c 300000 /dev/urandom >"$work/data.bin"
mcopy -i "$raw" "$work/data.bin" ::
mdel -i "$raw" ::/data.bin
mkdir "$work/made" "$work/src" "$work/dst" "$work/data"
ewfacquire -q -u -t "$work/made/backup 12:00" -f encase6 -c deflate:fast "$raw" >/dev/null 2>&1
qemu-img convert -q -f raw -O vpc -o subformat=fixed,force_size=on "$raw" "$work/made/disk.vhd"
(cd "$work/made" && split -b 1M -d -a 3 --numeric-suffixes=1 "$raw" s.)

# The oracles' raw bytes: ewfexport's of the E01, qemu-img's of the VHD.
ewfexport -q -u -f raw -t "$work/made/e01" "$work/made/backup 12:00.E01" >/dev/null 2>&1
qemu-img convert -q -f vpc -O raw "$work/made/disk.vhd" "$work/made/vhd.raw"
# fingerprint_of RAW: the fingerprint a reading of all of RAW gives.
fingerprint_of() {
  python3 - "$1" <<'PY'
import hashlib, json, sys
d = open(sys.argv[1], "rb").read()
mib = 1 << 20
print(json.dumps({"size": len(d), "first_mib_sha256": hashlib.sha256(d[:mib]).hexdigest(),
                  "last_mib_sha256": hashlib.sha256(d[-mib:]).hexdigest()}))
PY
}
# registered FILE: kind and fingerprint of the source `kld-inspect source` registers.
registered() {
  inspect source "$1" | python3 -c 'import json, sys
line = json.load(sys.stdin)
print(line["kind"], json.dumps(line["fingerprint"]))'
}

# Device names of other systems, as VMDK images: qemu-img writes the file's
# own name into the extent line, so each is made under its name.
vmdk_names=(con aux)
for v in "${vmdk_names[@]}"; do
  qemu-img convert -q -f raw -O vmdk "$raw" "$work/made/$v.vmdk"
  qemu-img convert -q -f vmdk -O raw "$work/made/$v.vmdk" "$work/made/$v.raw"
  check_oracle "qemu-img reads $v.vmdk as the raw volume" "$(sha_of <"$raw")" \
    "$(sha_of <"$work/made/$v.raw")"
  check_out "$v.vmdk reads whole as the raw volume" "$(sha_of <"$raw")" \
    inspect_sha read "$work/made/$v.vmdk"
done

names=(aux CON.txt 'a:b' 'x?y' 'back\slash' '"q"' 'end.')
for name in "${names[@]}"; do
  d=$work/src/$name
  mkdir -p "$d" "$work/dst/$name"
  cp "$work/made/backup 12:00.E01" "$d/"
  cp "$work/made/disk.vhd" "$d/$name.vhd"
  cp "$raw" "$d/$name.img"
  cp "$work/made/s.001" "$d/$name.001"
  cp "$work/made/s.002" "$d/$name.002"
  check_out "$name/backup 12:00.E01 reads as ewfexport's raw" \
    "ewf $(fingerprint_of "$work/made/e01.raw")" registered "$d/backup 12:00.E01"
  check_out "$name/$name.vhd reads as qemu-img's raw" \
    "vhd $(fingerprint_of "$work/made/vhd.raw")" registered "$d/$name.vhd"
  check_out "$name/$name.001 reads as its segments" \
    "split $(fingerprint_of "$raw")" registered "$d/$name.001"
  for v in "${vmdk_names[@]}"; do
    cp "$work/made/$v.vmdk" "$d/"
    check_out "$name/$v.vmdk reads as the raw volume" \
      "vmdk $(fingerprint_of "$raw")" registered "$d/$v.vmdk"
  done
done

# The sessions and outputs go to "another disk" than the sources'.
export KLD_INSPECT_TOPOLOGY="$work/dst=4343"
compare "serve: images, sessions and outputs in folders of reserved names" \
  python3 "$here/path_names_cmd_flow.py" "$KLD_INSPECT" "$work" "${names[@]}"
finish
