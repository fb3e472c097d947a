#!/usr/bin/env bash
# fixtures:
# The drive list against lsblk, drive reads against dd, and the listing of a
# user who may open no drive. A loop device with 4096-byte sectors makes sure
# there is a readable drive with an uncommon geometry.
. "$(dirname "$0")/testlib.sh"
[ "$(id -u)" -eq 0 ] || { echo "drives_test must run as root (it attaches a loop device)" >&2; exit 1; }
for t in lsblk losetup dd setpriv python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done

work=$(mktemp -d)
loop=
cleanup() { [ -n "$loop" ] && losetup -d "$loop"; rm -rf "$work"; }
trap cleanup EXIT
python3 -c "import random,sys; sys.stdout.buffer.write(random.Random(17).randbytes(4*1048576+8192))" > "$work/disk.img"
loop=$(losetup -f --show -b 4096 "$work/disk.img")

# Our listing as "NAME SIZE LOG-SEC PHY-SEC ROTA RM" lines (as lsblk -d -b
# prints them); a drive we may not open shows its name and "inaccessible".
ours() {
  inspect drives | python3 -c '
import json, sys
for line in sys.stdin:
    d = json.loads(line)
    name = d["path"][len("/dev/"):].replace("/", "!")
    if not d["accessible"]:
        print(name, "inaccessible"); continue
    flag = lambda v: "?" if v is None else str(int(v))
    phy = d["physical_sector_size"]
    print(name, d["length"], d["logical_sector_size"], "?" if phy is None else phy,
          flag(d["seek_penalty"]), flag(d["removable"]))'
}
# lsblk's view; idle loop, ram and zram devices (size 0) are not drives, and
# a drive we could not open is compared by name only.
theirs() {
  local inaccessible=$1
  lsblk -d -b -n -o NAME,SIZE,LOG-SEC,PHY-SEC,ROTA,RM | awk -v skip="$inaccessible" '
    BEGIN { n = split(skip, s, " "); for (i = 1; i <= n; i++) inacc[s[i]] = 1 }
    $2 == 0 && $1 ~ /^(loop|ram|zram)/ { next }
    ($1 in inacc) { print $1, "inaccessible"; next }
    { print $1, $2, $3, $4, $5, $6 }'
}

# Other work on this machine may attach devices meanwhile: compare only a
# listing that lsblk saw the same before and after.
for attempt in 1 2 3 4 5; do
  before=$(lsblk -d -b -n -o NAME,SIZE)
  mine=$(ours) || mine=
  after=$(lsblk -d -b -n -o NAME,SIZE)
  [ "$before" == "$after" ] && break
done
inaccessible=$(echo "$mine" | awk '$2 == "inaccessible" { printf "%s ", $1 }')
check_eq "drive list matches lsblk" "$(theirs "$inaccessible" | sort)" "$(echo "$mine" | sort)"
loopname=${loop#/dev/}
check_eq "loop drive listed" "$loopname $((4*1048576+8192)) 4096 4096" \
  "$(echo "$mine" | awk -v n="$loopname" '$1 == n { print $1, $2, $3, $4 }')"

# A drive we could not open: listed with the text of the refusal, and dd
# cannot open it either.
refusal_of() {  # refusal_of DEV: the listing's error, length and bus for DEV
  inspect drives | python3 -c 'import json,sys
for l in sys.stdin:
    d = json.loads(l)
    if d["path"] == sys.argv[1]: print(d["error"], d["length"], d["bus"])' "$1"
}
for name in $inaccessible; do
  dev=/dev/${name//!//}
  check_out "$dev refused" "permission denied opening $dev; elevated privileges are required to read raw devices 0 Unknown" \
    refusal_of "$dev"
  if dd if="$dev" of=/dev/null bs=512 count=1 status=none 2>/dev/null; then
    check_oracle "$dev refused by dd too" "refused" "opened"
  fi
done

# First and last MiB of every drive we can open, against dd (other loop
# devices belong to other work and may go away meanwhile).
readable_drives() {
  inspect drives | python3 -c '
import json, sys
for l in sys.stdin:
    d = json.loads(l)
    foreign_loop = d["path"].startswith("/dev/loop") and d["path"] != sys.argv[1]
    if d["accessible"] and d["length"] >= 1048576 and not foreign_loop:
        print(d["path"], d["length"])' "$loop"
}
readable=$(readable_drives) || readable=
while read -r dev size; do
  [ -n "$dev" ] || continue
  check_out "$dev first MiB" "$(dd if="$dev" bs=1M count=1 status=none | sha_of)" \
    inspect_sha read "$dev" 0 1048576
  last=$((size - 1048576))
  check_out "$dev last MiB" \
    "$(dd if="$dev" iflag=skip_bytes,count_bytes skip=$last count=1048576 bs=1M status=none | sha_of)" \
    inspect_sha read "$dev" "$last" 1048576
done <<< "$readable"
check_eq "loop drive was read" "1" "$(echo "$readable" | grep -c "^$loop ")"

# Unaligned ranges on a 4096-byte-sector drive go through the bounce buffer.
size=$((4*1048576+8192))
for range in "1000 5000" "4095 2" "$((size - 777)) 777" "1 4194304"; do
  set -- $range
  check_out "$loop bytes $1+$2" \
    "$(dd if="$loop" iflag=skip_bytes,count_bytes skip="$1" count="$2" bs=1M status=none | sha_of)" \
    inspect_sha read "$loop" "$1" "$2"
done
check_out "read past the drive's end" "read out of bounds: offset=$((size - 10)), length=11, source length=$size" \
  refusal read "$loop" "$((size - 10))" 11
check_out "vanished drive" "device not found: /dev/kld-no-such-drive" refusal read /dev/kld-no-such-drive 0 1

# A user who may open no drive still sees every drive, as not accessible.
unprivileged_listing() {
  setpriv --reuid=65534 --regid=65534 --clear-groups "$KLD_INSPECT" drives | python3 -c '
import json, sys
for l in sys.stdin:
    d = json.loads(l)
    print(d["path"], d["accessible"], d["length"], d["logical_sector_size"], d.get("error"))'
}
unprivileged_line() {  # unprivileged_line DEV
  local listing
  listing=$(unprivileged_listing)
  grep "^$1 " <<< "$listing"
}
check_out "unprivileged listing of $loop" \
  "$loop False 0 512 permission denied opening $loop; elevated privileges are required to read raw devices" \
  unprivileged_line "$loop"
same_drive_count() {  # both listings taken while lsblk saw no change
  local before after privileged listing attempt
  for attempt in 1 2 3 4 5; do
    before=$(lsblk -d -b -n -o NAME,SIZE)
    privileged=$(ours)
    listing=$(unprivileged_listing)
    after=$(lsblk -d -b -n -o NAME,SIZE)
    [ "$before" == "$after" ] && break
  done
  if [ -z "$listing" ]; then echo "the unprivileged listing is empty"; fi
  if [ "$(wc -l <<< "$listing")" != "$(wc -l <<< "$privileged")" ]; then
    echo "$(wc -l <<< "$listing") drives unprivileged, $(wc -l <<< "$privileged") privileged"
  fi
  echo "$KLD_COMPARED"
}
compare "unprivileged listing has every drive" same_drive_count
finish
