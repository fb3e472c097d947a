#!/usr/bin/env bash
# fixtures:
# kld-inspect acquire against the files it writes and against a peer imager:
# a 64 MiB random source read through injected bad sectors ends "incomplete"
# with exactly those sectors bad, the image equal to the source everywhere
# else and zero over them, and the same rescued ranges as ddrescue in test
# mode on the same table; a stopped clean run resumes to the source's SHA-256;
# a lone failing sector at a block's front costs 15 failed reads in a row and
# the run goes on, two end it; destinations on the source's disk (the real
# topology, a loop mount there, tmpfs) and a lone map are refused; the
# source's SHA-256 never changes.
. "$(dirname "$0")/testlib.sh"
ORACLE="python3 $(dirname "$0")/kldmap_check.py"
for tool in ddrescue cmp sha256sum python3 mkfs.ext4 mount umount losetup; do
  command -v "$tool" > /dev/null || failed "tools" "$tool is missing (scripts/setup installs it)"
done

W=$(mktemp -d /tmp/kld-acquire.XXXXXX)
MOUNTS=()
cleanup() {
  for m in "${MOUNTS[@]}"; do umount "$m" 2> /dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/src" "$W/dst" "$W/peer"
SRC=$W/src/source.img
head -c 64M /dev/urandom > "$SRC"
SRC_SHA=$(sha256sum < "$SRC" | cut -d' ' -f1)
# Source and destination on two disks of a fake topology.
export KLD_INSPECT_TOPOLOGY="$W/src=41;$W/dst=42"

last_field() {  # last_field KEY FILE: a member of the final acquisition line
  python3 -c 'import json, sys
lines = [l for l in open(sys.argv[2]).read().splitlines() if l.strip()]
print(json.loads(lines[-1])["acquisition"][sys.argv[1]])' "$1" "$2"
}
last_progress() {  # last_progress KEY FILE: a member of the last progress line
  python3 -c 'import json, sys
lines = [json.loads(l) for l in open(sys.argv[2]).read().splitlines() if l.strip()]
print([l for l in lines if "progress" in l][-1]["progress"][sys.argv[1]])' "$1" "$2"
}

# Bad sectors: one inside the first block, two adjacent in the middle of the
# third (off the fronts of the halved pieces, where two would end the run),
# and the very last sector.
BAD=(1049600:512 20973056:1024 67108352:512)
BAD_ARGS=()
for b in "${BAD[@]}"; do BAD_ARGS+=(--bad "$b"); done
inspect_to "$W/bad.out" acquire "$SRC" "$W/dst/bad.kld.img" "${BAD_ARGS[@]}"
check_out "bad run outcome" "incomplete" last_field outcome "$W/bad.out"
check_out "bad run missing bytes" "2048" last_field missing_bytes "$W/bad.out"
check_same "bad run map" inspect map "$W/dst/bad.kld.img" -- $ORACLE "$W/dst/bad.kld.img"

# The independent reader's ranges: bad exactly at the injected sectors,
# rescued elsewhere; image bytes equal the source's on rescued ranges and are
# zero on bad ones.
ranges_check() {  # ranges_check IMAGE SOURCE BAD...
  local image=$1 source=$2
  shift 2
  $ORACLE "$image" | python3 -c '
import json, sys
image, source, bad = sys.argv[1], sys.argv[2], sys.argv[3:]
ranges = json.loads(sys.stdin.read())["ranges"]
want = []
for b in bad:
    off, length = map(int, b.split(":"))
    want.append((off, length))
got, last = [], None
for r in ranges:
    if r["state"] == "bad":
        if got and got[-1][0] + got[-1][1] == r["start"]:
            got[-1] = (got[-1][0], got[-1][1] + r["length"])
        else:
            got.append((r["start"], r["length"]))
    elif r["state"] != "rescued":
        print("range", r["start"], "is", r["state"])
if got != want:
    print("bad ranges", got, "expected", want)
with open(image, "rb") as i, open(source, "rb") as s:
    for r in ranges:
        i.seek(r["start"]); s.seek(r["start"])
        a, b = i.read(r["length"]), s.read(r["length"])
        if len(a) != r["length"]:
            print("image shorter than range", r["start"])
        elif r["state"] == "rescued" and a != b:
            print("rescued range", r["start"], "differs from the source")
        elif r["state"] == "bad" and a.count(0) != len(a):
            print("bad range", r["start"], "is not zero")
print("'"$KLD_COMPARED"'")' "$image" "$source" "$@"
}
compare "bad run ranges and bytes" ranges_check "$W/dst/bad.kld.img" "$SRC" "${BAD[@]}"
cmp_rescued_rest() {  # the image and the source agree outside the bad sectors
  local pieces=(0:1049600 1050112:19922944 20974080:46134272)
  for p in "${pieces[@]}"; do
    local off=${p%%:*} len=${p##*:}
    cmp -s -i "$off:$off" -n "$len" "$1" "$2" || echo "cmp differs in $p"
  done
  echo "$KLD_COMPARED"
}
compare "bad run cmp" cmp_rescued_rest "$W/dst/bad.kld.img" "$SRC"
check_out "read over a bad sector" "1" bash -c \
  "\"\$KLD_INSPECT\" read '$W/dst/bad.kld.img' 1049088 1024 2>&1 >/dev/null |
   grep -c 'Acquisition map marks this range missing'"
check_same "read of rescued bytes" inspect_sha read "$W/dst/bad.kld.img" 1048576 512 -- \
  bash -c "tail -c +1048577 '$SRC' | head -c 512 | sha256sum | cut -d' ' -f1"

# The peer on the same table: ddrescue in test mode, sectors marked bad fail.
python3 - "$W/peer/test.map" "${BAD[@]}" << 'PY'
import sys
out, bad = sys.argv[1], sorted(tuple(map(int, b.split(":"))) for b in sys.argv[2:])
size, pos, lines = 64 * 1024 * 1024, 0, []
for off, length in bad:
    if off > pos: lines.append((pos, off - pos, "+"))
    lines.append((off, length, "-"))
    pos = off + length
if pos < size: lines.append((pos, size - pos, "+"))
with open(out, "w") as f:
    f.write("# Mapfile\n0x00000000 +\n#      pos        size  status\n")
    for p, s, st in lines: f.write("0x%08X  0x%08X  %s\n" % (p, s, st))
PY
ddrescue -q -H "$W/peer/test.map" -r3 "$SRC" "$W/peer/peer.img" "$W/peer/peer.map" ||
  failed "ddrescue" "the peer run failed"
peer_rescued() {  # our rescued ranges against the peer's finished ones, and both images
  python3 - "$W/peer/peer.map" "$W/dst/bad.kld.img" "$W/peer/peer.img" << PY
import json, subprocess, sys
peer_map, ours, peer_img = sys.argv[1:4]
def merged(rs):
    out = []
    for s, l in sorted(rs):
        if out and out[-1][0] + out[-1][1] == s: out[-1] = (out[-1][0], out[-1][1] + l)
        else: out.append((s, l))
    return out
peer = []
with open(peer_map) as f:
    lines = [l.split() for l in f if l.strip() and not l.startswith("#")]
for p in lines[1:]:
    if p[2] == "+": peer.append((int(p[0], 16), int(p[1], 16)))
line = subprocess.run("$ORACLE".split() + [ours], capture_output=True, text=True, check=True).stdout
mine = [(r["start"], r["length"]) for r in json.loads(line)["ranges"] if r["state"] == "rescued"]
mine, peer = merged(mine), merged(peer)
if not peer: print("the peer rescued nothing")
if mine != peer: print("rescued ranges differ:", mine, peer)
with open(ours, "rb") as a, open(peer_img, "rb") as b:
    for s, l in mine:
        a.seek(s); b.seek(s)
        if a.read(l) != b.read(l): print("images differ in rescued range", s)
print("$KLD_COMPARED")
PY
}
compare "rescued ranges equal the peer's" peer_rescued

# A clean source stopped after three checkpoints, then resumed.
inspect_to "$W/stop.out" acquire "$SRC" "$W/dst/clean.kld.img" --stop-after 3
check_out "stopped run" "cancelled" last_field outcome "$W/stop.out"
inspect_to "$W/resume.out" acquire "$SRC" "$W/dst/clean.kld.img" --resume
check_out "resumed run" "complete" last_field outcome "$W/resume.out"
check_out "resumed run missing bytes" "0" last_field missing_bytes "$W/resume.out"
check_out "resumed image is the source" "$SRC_SHA" last_field sha256_of_image "$W/resume.out"
check_out "resumed image file" "$SRC_SHA" bash -c "sha256sum < '$W/dst/clean.kld.img' | cut -d' ' -f1"

# Without the driver's read-back the run is the same: the image file is the
# source, and the independent reader hashes every rescued block itself.
inspect_to "$W/plain.out" acquire "$SRC" "$W/dst/plain.kld.img" --no-image-digest
check_out "run without the read-back" "complete" last_field outcome "$W/plain.out"
check_out "no read-back digest" "False" python3 -c 'import json, sys
lines = [l for l in open(sys.argv[1]).read().splitlines() if l.strip()]
print("sha256_of_image" in json.loads(lines[-1])["acquisition"])' "$W/plain.out"
check_out "image file without the read-back" "$SRC_SHA" \
  bash -c "sha256sum < '$W/dst/plain.kld.img' | cut -d' ' -f1"
check_same "map without the read-back" inspect map "$W/dst/plain.kld.img" -- \
  $ORACLE "$W/dst/plain.kld.img"

# A failing sector at the first block's front (not the last block): one
# failed copy read, then 13 halvings and 2 sector retries in a row.
inspect_to "$W/front1.out" acquire "$SRC" "$W/dst/front1.kld.img" --bad 0:512
check_out "one front sector goes on" "incomplete" last_field outcome "$W/front1.out"
check_out "one front sector's failed reads" "16" last_progress read_errors "$W/front1.out"
inspect_to "$W/front2.out" acquire "$SRC" "$W/dst/front2.kld.img" --bad 0:1024
check_out "two front sectors stop" "read_error_limit" last_field outcome "$W/front2.out"
inspect_to "$W/front2r.out" acquire "$SRC" "$W/dst/front2.kld.img" --resume
check_out "resumed without the fault" "incomplete" last_field outcome "$W/front2r.out"

# A lone map is not a fresh start.
touch "$W/dst/lone.kld.img.kldmap"
check_out "a lone map" \
  "Acquisition image or map already exists; use explicit Resume or another filename" \
  refusal acquire "$SRC" "$W/dst/lone.kld.img"

# The real topology: a folder beside the source, a loop mount whose backing
# file lies there, and tmpfs are all refused.
DIFFERENT="Acquisition requires a different physical destination disk"
real_refusal() { (unset KLD_INSPECT_TOPOLOGY; refusal "$@"); }
check_out "same disk" "$DIFFERENT" \
  real_refusal acquire "$SRC" "$W/dst/real.kld.img"
mkdir -p "$W/loop" "$W/tmpfs"
truncate -s 16M "$W/src/loop.ext4"
mkfs.ext4 -q -F "$W/src/loop.ext4"
if mount -o loop "$W/src/loop.ext4" "$W/loop"; then
  MOUNTS+=("$W/loop")
  check_out "loop mount on the source's disk" "$DIFFERENT" \
    real_refusal acquire "$SRC" "$W/loop/l.kld.img"
else
  failed "loop mount" "cannot mount the loop file system"
fi
if mount -t tmpfs -o size=8M tmpfs "$W/tmpfs"; then
  MOUNTS+=("$W/tmpfs")
  check_out "tmpfs" "$DIFFERENT" \
    real_refusal acquire "$SRC" "$W/tmpfs/t.kld.img"
else
  failed "tmpfs" "cannot mount tmpfs"
fi

check_oracle "the source never changed" "$SRC_SHA" "$(sha256sum < "$SRC" | cut -d' ' -f1)"
finish
