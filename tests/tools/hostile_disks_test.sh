#!/usr/bin/env bash
# fixtures: hostile
# Disks and folders a careless or hostile tool leaves (build-hostile.sh): a GPT
# disk naming one FAT16 volume in 1, 128 and 4,000 identical entries is walked
# and carved once (its rows listed once, under the first entry, the others
# named in a phase message; the deep scan reads at most 1.1 times the bytes of
# the one-entry disk), while partitions still lists every entry with its
# overlap findings and the lost-partition search offers the range once; a
# removed FAT16 or FAT32 entry claiming 0xFFFFFFFF bytes is refused at recovery for its
# size, not for a change of the source; a save into a full 96 KiB tmpfs is
# refused with "Cache not saved: " and leaves nothing behind; a recovery into
# a full one leaves exactly one ".partial" and counts the items it did not
# attempt; the sources refused by design, made by ewfacquire, qemu-img and
# split, give the texts the README lists, in its order; an acquisition whose
# source's FUSE daemon died is refused in its own words, the system's text
# after them, for a new image and for a resume. No source changes.
. "$(dirname "$0")/testlib.sh"
for t in mmls python3 sha256sum mount umount mkfs.fat mcopy mdel ewfacquire qemu-img split \
  mkfs.exfat mount.exfat-fuse losetup mountpoint pgrep; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/hostile"
[ -s "$dir/gpt-dup-4000.img" ] || { echo "no hostile fixtures in $dir" >&2; exit 1; }
work=$(mktemp -d)
# The outputs go to a second disk of the fake topology; the sources stay on
# the real one.
full="$work/out/full"
fuse="$work/fuse"
loop=""
mkdir -p "$full" "$fuse"
# The fixtures sit on a disk of their own too, so no reservation of the
# lost-partition search meets another test's on the real disk.
export KLD_INSPECT_TOPOLOGY="$work/out=4000000;$fuse=4000001;$dir=4000002"
cleanup() {
  if mountpoint -q "$full"; then umount "$full" || umount -l "$full"; fi
  if mountpoint -q "$fuse" 2>/dev/null || [ -n "$loop" ]; then umount -l "$fuse" 2>/dev/null || true; fi
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export MTOOLS_SKIP_CHECK=1

# Five removed 40,000-byte files: two fit the 96 KiB folder, the third fills it.
many="$work/many.img"
truncate -s 8M "$many"
mkfs.fat -F 16 -s 2 -n MANY "$many" >/dev/null
for i in 1 2 3 4 5; do
  python3 -c "import random, sys; sys.stdout.buffer.write(random.Random($i).randbytes(40000))" \
    > "$work/file$i.bin"
  mcopy -i "$many" "$work/file$i.bin" ::/
done
# Removed only once all are in, so none takes another's clusters.
for i in 1 2 3 4 5; do mdel -i "$many" "::/file$i.bin"; done
# The sources refused by design, in the README's order.
refused="$work/refused"
mkdir -p "$refused/set"
python3 -c "import random, sys; sys.stdout.buffer.write(random.Random(7).randbytes(3 << 20))" \
  > "$refused/disk.raw"
ewf() { ewfacquire -u -q -t "$refused/$1" -c none -C c -D d -e e -E 1 -N n "${@:2}" "$refused/disk.raw" >/dev/null; }
ewf two -f encase6 -S 1572864
ewf big -f encase6 -P 4096
ewf smart -f smart
qemu-img convert -q -f raw -O vpc -o subformat=dynamic "$refused/disk.raw" "$refused/diff.vhd"
# The footer (and its copy at the start) says disk type 4, differencing.
python3 - "$refused/diff.vhd" <<'PY'
import struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
for off in (0, len(b) - 512):
    assert b[off:off + 8] == b"conectix"
    struct.pack_into(">II", b, off + 60, 4, 0)
    struct.pack_into(">I", b, off + 64, ~sum(b[off:off + 512]) & 0xFFFFFFFF)
open(sys.argv[1], "wb").write(b)
PY
qemu-img create -q -f vmdk "$refused/base.vmdk" 4M
qemu-img create -q -f vmdk -b "$refused/base.vmdk" -F vmdk "$refused/child.vmdk"
qemu-img convert -q -f raw -O vmdk -o subformat=streamOptimized "$refused/disk.raw" "$refused/stream.vmdk"
qemu-img convert -q -f raw -O vmdk -o subformat=monolithicFlat "$refused/disk.raw" "$refused/flat.vmdk"
split -b 1048576 -d -a 3 --numeric-suffixes=2 "$refused/disk.raw" "$refused/set/disk.raw."
printf '%s\n' two.E01 big.E01 smart.s01 diff.vhd child.vmdk stream.vmdk flat.vmdk set/disk.raw.002 \
  > "$refused/order"

sources_sha() {
  (cd "$dir" && sha256sum ./*.img) && sha256sum < "$many" &&
    (cd "$refused" && find . -type f ! -name order -print0 | sort -z | xargs -0 sha256sum)
}
before=$(sources_sha)

checks="$work/checks.py"
cat > "$checks" <<'PY'
import json, os, subprocess, sys
dir, inspect, section, work = sys.argv[1:5]
problems, compared = [], 0

def check(what, ours, want):
    global compared
    compared += 1
    if ours != want:
        problems.append(f"{what}: got {ours!r}, expected {want!r}")

def run(*args):
    p = subprocess.run([inspect, *args], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr.strip()

def lines(*args):
    rc, out, err = run(*args)
    if rc != 0 or not out.strip():
        problems.append(f"kld-inspect {' '.join(args)} failed: {err}")
        return []
    return [json.loads(l) for l in out.splitlines()]

def scan(img, mode):
    got = lines("scan", f"{dir}/{img}", "--mode", mode, "--phases")
    rows = sorted((j["path"], j["name"], j["size"], j["volume"], j["origin"]) for j in got if "id" in j)
    phases = [j["phase"] for j in got if "phase" in j]
    summary = [j["summary"] for j in got if "summary" in j]
    if len(summary) != 1:
        problems.append(f"scan {img}: {len(summary)} summary lines")
        return rows, phases, {}
    return rows, phases, summary[0]

def duplicates():
    one_rows, _, one = scan("gpt-dup-1.img", "deep")
    check("one entry has rows", len(one_rows) >= 2, True)
    check("one entry's rows under Partition 1", {r[3] for r in one_rows}, {"Partition 1"})
    for n in (128, 4000):
        rows, phases, s = scan(f"gpt-dup-{n}.img", "deep")
        check(f"{n} entries: the same rows, once", rows, one_rows)
        check(f"{n} entries: the others named",
              f"Partition 1 \u00b7 partitions 2-{n} name the same range; scanned once here" in phases, True)
        read, base = s.get("bytes_read"), one.get("bytes_read")
        check(f"{n} entries: bytes read within 1.1 times one entry's ({read} vs {base})",
              isinstance(read, int) and isinstance(base, int) and base > 0 and read <= 1.1 * base, True)
    table = (lines("partitions", f"{dir}/gpt-dup-4000.img") or [{}])[0]
    check("partitions lists every entry", len(table.get("entries", [])), 4000)
    check("partitions reports the overlap",
          "partitions 1 and 2 overlap" in table.get("warnings", []), True)
    # Past its array budget the search reads no table (4,000 entries); below
    # it the range comes once however often the table names it.
    for n, table_once in ((1, 1), (128, 1), (4000, 0)):
        for depth, once in (("table", table_once), ("aligned", 1)):
            found = lines("lostparts", f"{dir}/gpt-dup-{n}.img", "--depth", depth)
            ranges = [(j["start"], j["length"]) for j in found if "index" in j]
            check(f"lost-partition search ({depth}) on {n} entries offers the range {once} time(s)",
                  ranges.count((1048576, 12 * 1048576)), once)
            check(f"lost-partition search ({depth}) on {n} entries offers no range twice",
                  len(ranges), len(set(ranges)))

def oversized():
    for bits in (16, 32):
        img = f"{dir}/fat{bits}-oversized.img"
        rows = [j for j in lines("scan", img) if "id" in j]
        huge = [r for r in rows if r["size"] == 0xFFFFFFFF]
        check(f"FAT{bits}: the oversized row is listed", [(r["deleted"], r["status"]) for r in huge],
              [(True, "Unverified")])
        if not huge:
            continue
        out = f"{work}/out/oversized{bits}"
        os.makedirs(out, exist_ok=True)
        items = lines("recover", img, "--out", out, "--id", huge[0]["object"])
        got = [(i["outcome"], i["note"]) for i in items if "outcome" in i]
        check(f"FAT{bits}: the oversized row's refusal", got,
              [("failed", "Recorded file size exceeds the volume")])
        check(f"FAT{bits}: nothing written for it", sorted(os.listdir(out)), [])

def fill(folder):
    n = 0
    while True:
        try:
            with open(f"{folder}/filler{n}", "wb") as f:
                f.write(b"\0" * 4096)
        except OSError:
            break
        n += 1
    try:
        os.remove(f"{folder}/filler{n}")
    except OSError:
        pass

def full_save():
    folder = f"{work}/out/full"
    fill(folder)
    listed = sorted(os.listdir(folder))
    rc, out, err = run("scan", f"{work}/many.img", "--save", f"{folder}/many.kldscan")
    check("save to a full folder fails", rc, 1)
    check("save refusal text", err.splitlines()[-1:] if err else [],
          ["Cache not saved: No space left on device. Results remain in RAM; choose safe storage and Save session."])
    check("nothing published and no temporary file", sorted(os.listdir(folder)), listed)
    for name in listed:
        os.remove(f"{folder}/{name}")

def full_recover():
    folder = f"{work}/out/full"
    got = lines("recover", f"{work}/many.img", "--out", folder, "--all")
    items = [j for j in got if "outcome" in j]
    summary = [j["summary"] for j in got if "summary" in j]
    names = sorted(os.listdir(folder))
    check("one .partial", len([n for n in names if n.endswith(".partial")]), 1)
    check("written before the folder filled", len([n for n in names if not n.endswith(".partial")]), 2)
    if summary:
        s = summary[0]
        check("items not attempted", (s["written"], s["partial"], s["not_attempted"]), (2, 1, 2))
        check("the batch says so", "2 items not attempted: the destination folder is full" in s["messages"], True)
    check("items tried", len(items), 3)

def by_design():
    """Each source the README lists as refused, with its text, in order."""
    with open(f"{os.environ['KLD_SOURCE_DIR']}/README.md", encoding="utf-8") as f:
        readme = f.read()
    block = readme.split("Some sources are refused by design", 1)[-1].split("\n\n", 2)[1]
    listed = [line.rsplit(': "', 1)[1].rstrip('"') for line in block.splitlines()
              if line.startswith("- ") and ': "' in line]
    got = []
    for name in open(f"{work}/refused/order").read().split():
        for command in ("source", "scan"):
            rc, out, err = run(command, f"{work}/refused/{name}")
            if rc == 0:
                problems.append(f"{command} {name} was not refused")
            if command == "source":
                got.append(err.splitlines()[-1] if err else "")
            else:
                check(f"scan {name} refused as source is", err.splitlines()[-1:] if err else [],
                      got[-1:])
    check("the README's refusals", got, listed)

{"duplicates": duplicates, "oversized": oversized, "full_save": full_save,
 "full_recover": full_recover, "by_design": by_design}[section]()
for p in problems:
    print(p)
if compared == 0:
    print("nothing was compared")
print(os.environ["KLD_COMPARED"])
PY
run_section() {
  compare "hostile $1" python3 "$checks" "$dir" "$KLD_INSPECT" "$1" "$work"
}
run_section duplicates
run_section oversized
run_section by_design
mount -t tmpfs -o size=96k tmpfs "$full"
run_section full_save
run_section full_recover
umount "$full"

# A source on an exFAT FUSE mount whose daemon is killed: one checkpoint of an
# acquisition first, so the resume has a map to take up.
truncate -s 16M "$work/fuse.img"
mkfs.exfat "$work/fuse.img" >/dev/null
loop=$(losetup -f --show "$work/fuse.img")
mount.exfat-fuse "$loop" "$fuse" >/dev/null
python3 -c "import random, sys; sys.stdout.buffer.write(random.Random(9).randbytes(2 << 20))" \
  > "$fuse/src.img"
sync
daemon=$(pgrep -f -x "mount.exfat-fuse $loop $fuse" | head -n 1)
inspect_to "$work/first.json" acquire "$fuse/src.img" "$work/out/fuse.kld.img" --stop-after 1
check_oracle "the FUSE daemon found" yes "$([ -n "$daemon" ] && echo yes || echo no)"
if [ -n "$daemon" ]; then
  kill -9 "$daemon"
  # A signal is delivered in its own time: the mount fails only once the
  # daemon has gone.
  while kill -0 "$daemon" 2>/dev/null; do sleep 0.1; done
fi
gone="Acquisition source unavailable: Transport endpoint is not connected (os error 107)"
check_oracle "the mount is gone" yes "$(ls "$fuse" >/dev/null 2>&1 && echo no || echo yes)"
check_out "a new acquisition of a vanished source" "$gone" \
  refusal acquire "$fuse/src.img" "$work/out/fuse2.kld.img"
check_out "a resume of a vanished source" "$gone" \
  refusal acquire "$fuse/src.img" "$work/out/fuse.kld.img" --resume
umount -l "$fuse"
losetup -d "$loop"
loop=""

check_oracle "no source changed" "$before" "$(sources_sha)"
finish
