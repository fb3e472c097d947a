#!/usr/bin/env bash
# Image and Split RAW sources registered as the command bodies do (opener,
# reservation of the backing's disks, preparation), held against the tools
# that made them and read them independently: one 16 MiB FAT volume (mkfs.fat,
# mcopy) made into fixed and dynamic VHD, VHDX and sparse VMDK by qemu-img,
# E01 by ewfacquire and a Split RAW set by split. Oracles: qemu-img info and
# convert -O raw, ewfexport, head/tail | sha256sum, fls, python3.
. "$(dirname "$0")/testlib.sh"
for t in mkfs.fat mcopy qemu-img ewfacquire ewfexport split fls sha256sum python3 findmnt lsblk; do
  command -v "$t" >/dev/null || { failed "tool $t" "missing (scripts/setup installs it)"; finish; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kld-image-session-XXXXXX")
trap 'rm -rf "$work"' EXIT
export KLD_INSPECT_LOCK_DIR=$work/locks

raw=$work/fat.raw
truncate -s 16M "$raw"
mkfs.fat -F 16 -n KLDIMG "$raw" > /dev/null
head -c 700000 /dev/urandom > "$work/data.bin"
printf 'hello from the guest\n' > "$work/hello.txt"
mcopy -i "$raw" "$work/data.bin" "$work/hello.txt" ::
mkdir "$work/img" "$work/set"
qemu-img convert -q -f raw -O vpc -o subformat=fixed,force_size=on "$raw" "$work/img/fixed.vhd"
qemu-img convert -q -f raw -O vpc -o subformat=dynamic,force_size=on "$raw" "$work/img/dynamic.vhd"
qemu-img convert -q -f raw -O vhdx "$raw" "$work/img/disk.vhdx"
"$KLD_SOURCE_DIR/tests/fixtures/qemu-vmdk.sh" -q -f raw -O vmdk -o subformat=monolithicSparse "$raw" "$work/img/disk.vmdk"
ewfacquire -q -u -t "$work/img/out" -f encase6 -c deflate:fast "$raw" > /dev/null 2>&1
(cd "$work/set" && split -b 4M -d -a 3 --numeric-suffixes=1 "$raw" r.img.)

# The raw guest of each container, by the independent reader.
oracle_raw() {  # oracle_raw FILE OUT
  case $1 in
    *.vhd) qemu-img convert -q -f vpc -O raw "$1" "$2" ;;
    *.vhdx) qemu-img convert -q -f vhdx -O raw "$1" "$2" ;;
    *.vmdk) qemu-img convert -q -f vmdk -O raw "$1" "$2" ;;
    *.E01) ewfexport -q -u -t "${2%.raw}" -f raw "$1" > /dev/null 2>&1 ;;
    *.001) cat "${1%.001}".??? > "$2" ;;
  esac
}
virtual_size() {  # virtual_size FILE: qemu-img info's, or the E01's raw export's
  case $1 in
    *.vhd) qemu-img info --output=json -f vpc "$1" ;;
    *.vhdx) qemu-img info --output=json -f vhdx "$1" ;;
    *.vmdk) qemu-img info --output=json -f vmdk "$1" ;;
    *) printf '{"virtual-size": %s}' "$(stat -c %s "$2")" ;;
  esac | python3 -c 'import json,sys; print(json.load(sys.stdin)["virtual-size"])'
}

# The VHD descriptor's mapping digest from the file: the reader's digest
# over footer, header and BAT, then each allocated block's index, entry and
# sector bitmap.
vhd_digest() { python3 "$(dirname "$0")/vhd_mapping_oracle.py" descriptor "$1"; }

# registered_matches FILE KIND MEMBER PREFIX: the line of `source FILE`
# against the oracles.
registered_matches() {
  local file=$1 line rawcopy=$work/oracle.raw vhd=none
  rm -f "$rawcopy"
  oracle_raw "$file" "$rawcopy"
  line=$(inspect source "$file")
  case $file in *.vhd) vhd=$(vhd_digest "$file") ;; esac
  python3 - "$line" "$2" "$3" "$4" "$(virtual_size "$file" "$rawcopy")" \
    "$(head -c 1048576 "$rawcopy" | sha_of)" "$(tail -c 1048576 "$rawcopy" | sha_of)" \
    "$(disks_of_folder "$file")" "$vhd" "$file" <<'PY'
import hashlib, json, sys
line, kind, member, prefix, size, first, last, disks, vhd, path = sys.argv[1:]
got = json.loads(line)
spec = got["spec"]
def expect(what, want, have):
    if want != have:
        print(f"{what}: expected {want!r}, got {have!r}")
expect("kind", kind, got["kind"])
expect("len", int(size), spec["len"])
fp = {"size": int(size), "first_mib_sha256": first, "last_mib_sha256": last}
expect("fingerprint", fp, got["fingerprint"])
expect("spec fingerprint", fp, spec["fingerprint"])
expect("disks", [int(d) for d in disks.split(",")], got["disks"])
expect("image", True, spec["image"])
expect("modified", None, spec["modified"])
d = spec.get(member)
if d is None:
    print(f"no {member} descriptor")
else:
    text = json.dumps(d, separators=(",", ":"), ensure_ascii=False)
    expect("key", prefix + hashlib.sha256(text.encode()).hexdigest() + ":", got["descriptor_key"])
    expect("descriptor fingerprint", fp, d["logical_fingerprint"])
    expect("path", path, d.get("path", d.get("first")))
    if vhd != "none":
        expect("VHD mapping digest", vhd, bytes(d["mapping_sha256"]).hex())
for other in ("ewf", "vhd", "vhdx", "vmdk", "split", "virtual_partition"):
    if other != member and spec.get(other) is not None:
        print(f"a second descriptor: {other}")
PY
  echo "$KLD_COMPARED"
}

# reads_match FILE: read, ls and cat of the container against the raw guest.
reads_match() {
  local file=$1 rawcopy=$work/oracle.raw
  rm -f "$rawcopy"
  oracle_raw "$file" "$rawcopy"
  [ "$(inspect_sha read "$file")" == "$(sha_of < "$rawcopy")" ] || echo "read differs from the raw guest"
  [ "$(inspect_sha read "$file" 4194000 1000)" == "$(tail -c +4194001 "$rawcopy" | head -c 1000 | sha_of)" ] ||
    echo "a range across the first segment's end differs"
  inspect ls "$file" > "$work/ls-image.json"
  inspect ls "$rawcopy" > "$work/ls-raw.json"
  cmp -s "$work/ls-image.json" "$work/ls-raw.json" || echo "ls differs from ls of the raw guest"
  fls -r -p "$rawcopy" > "$work/fls.txt"
  python3 - "$work/ls-image.json" "$work/fls.txt" <<'PY'
import json, re, sys
# 8.3 names: fls shows the lower-case flag mcopy set, we the stored name.
ours = sorted(json.loads(l)["original_path"].lstrip("\\").replace("\\", "/").lower() for l in open(sys.argv[1]))
theirs = []
for line in open(sys.argv[2]):
    head, _, p = line.rstrip("\n").partition(":\t")
    m = re.match(r"(\S)/(\S) ", head)
    if m and m.group(1) not in "vV" and not p.endswith("(Volume Label Entry)") and not p.startswith("$"):
        theirs.append(p.lower())
if ours != sorted(theirs):
    print(f"ls {ours} but fls {sorted(theirs)}")
PY
  for name in data.bin hello.txt; do
    id=$(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e["original_path"].lower().endswith(sys.argv[2]): print(e["id"])' "$work/ls-image.json" "$name")
    [ "$(inspect_sha cat "$file" "$id")" == "$(sha_of < "$work/$name")" ] || echo "cat $name differs"
  done
  echo "$KLD_COMPARED"
}

kinds=(
  "img/out.E01 ewf ewf ewf-v6-"
  "img/fixed.vhd vhd vhd vhd-v3-"
  "img/dynamic.vhd vhd vhd vhd-v3-"
  "img/disk.vhdx vhdx vhdx vhdx-v4-"
  "img/disk.vmdk vmdk vmdk vmdk-v5-"
  "set/r.img.001 split split split-v2-"
)
for k in "${kinds[@]}"; do
  set -- $k
  compare "$1 registers" registered_matches "$work/$1" "$2" "$3" "$4"
  compare "$1 reads" reads_match "$work/$1"
done

# A saved SourceSpec comes back without its session flag.
"$KLD_INSPECT" source "$work/img/out.E01" > "$work/e01.line" || true
python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["spec"]))' "$work/e01.line" > "$work/e01.json" || true
check_out "saved E01 spec" "E01 session requires verified reconnect and disk reservation" \
  refusal source --verify "$work/e01.json"

# reopened SOURCE CHANGE: the registered SourceSpec verified and opened again
# after CHANGE ran (sh, with $f the source).
reopened() {
  local fifo=$work/go out=$work/reopen.out i pid
  rm -f "$fifo" "$out"
  mkfifo "$fifo"
  exec 7<> "$fifo"
  "$KLD_INSPECT" source --reopen "$1" < "$fifo" > "$out" 2> "$work/reopen.err" &
  pid=$!
  for i in $(seq 1 600); do
    if [ -s "$out" ] || ! kill -0 "$pid" 2> /dev/null; then break; fi
    sleep 0.1
  done
  f=$1 sh -c "$2"
  echo go >&7
  exec 7>&-
  wait "$pid"
  sed -n 2p "$out"
}
result() { printf '{"verify":"%s","open":"%s"}' "$1" "$2"; }
fresh_set() { rm -rf "$work/s"; mkdir "$work/s"; cp -p "$work/set"/r.img.* "$work/s/"; }
fresh_vhd() { cp "$work/img/dynamic.vhd" "$work/t.vhd"; }

vhd_changed="VHD backing identity or topology changed; rescan the source"
fresh_vhd
check_out "VHD touched" "$(result "$vhd_changed" "$vhd_changed")" reopened "$work/t.vhd" 'touch -d 2001-01-01 "$f"'
fresh_vhd
check_out "VHD unchanged" "$(result ok ok)" reopened "$work/t.vhd" ':'
split_changed="Split RAW backing identity changed; rescan the source"
fresh_set
check_out "segment touched" "$(result "$split_changed" "$split_changed")" \
  reopened "$work/s/r.img.001" 'touch "${f%.001}.002"'
fresh_set
cp -p "$work/s/r.img.002" "$work/kept"
check_out "segment edited in a sampled region, times restored" "$(result ok "$split_changed")" \
  reopened "$work/s/r.img.001" \
  'printf XY | dd of="${f%.001}.002" bs=1 seek=2097152 conv=notrunc status=none; touch -r '"$work/kept"' "${f%.001}.002"'

fresh_set; touch "$work/s/r.img.0003"
check_out "0003 beside the set" "Ambiguous split RAW segment: r.img.0003" refusal source "$work/s/r.img.001"
fresh_set; touch "$work/s/r.img.02"
check_out "02 beside the set" "Ambiguous split RAW segment: r.img.02" refusal source "$work/s/r.img.001"
fresh_set; rm "$work/s/r.img.002"
check_out "002 removed" "Missing split RAW segment: r.img.002" refusal source "$work/s/r.img.001"
rm -rf "$work/e"; mkdir "$work/e"
cp "$work/img/out.E01" "$work/e/whole"
truncate -s $(( ($(stat -c %s "$work/e/whole") + 65536 + 511) / 512 * 512 )) "$work/e/whole"
(cd "$work/e" && split -b 64K -d -a 3 --numeric-suffixes=1 whole x.E01. && rm whole)
check_out "a split E01" "Unsupported container in Split RAW source: EWF" refusal source "$work/e/x.E01.001"
finish
