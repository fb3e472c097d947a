#!/usr/bin/env bash
# fixtures: ntfs
# Session caches of real scans: the NTFS fixture in the build tree and its
# Split RAW, VHD, VHDX, VMDK (qemu-img convert) and E01 (ewfacquire) copies
# are scanned and saved on a second disk (the fake topology; then zram0,
# formatted and mounted here, or the fake topology again when it is busy). Each file is one
# JSON document python3 reads with its members in order and the version of
# its kind (1 for RAW, 2 to 6 for the image kinds); reopened against the
# unchanged source, it gives the scan's rows in order with their statuses,
# proven (each detail says its content is rechecked on access), and the
# loader's digest is sha256sum's. Beside the image the save is refused. A copy with its entries
# first loads in two passes; rewritten between them, or between the load and
# the import, it is refused. A save of 200,000 rows killed part way leaves
# the old cache as it was and nothing else. Links, directories, FIFOs,
# sockets and devices named *.kldscan, device paths and damaged files are
# refused; a refused save leaves its target as it was; no image changes.
. "$(dirname "$0")/testlib.sh"
for t in python3 sha256sum cmp truncate split qemu-img ewfacquire mkfs.ext4 mount umount \
  mountpoint flock mknod mkfifo timeout; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
img=$KLD_FIXTURES/ntfs/undelete.img
tmp=$(mktemp -d)
cleanup() {
  release_zram0 "$tmp/zram"
  rm -rf "$tmp"
}
trap cleanup EXIT
second=$tmp/second
mkdir -p "$second" "$tmp/img"
export KLD_INSPECT_TOPOLOGY="$second=4000000"
# A reopen reserves the source's disks: this run's reservations stay apart
# from every other run's.
mkdir -m 700 "$tmp/run"
export XDG_RUNTIME_DIR=$tmp/run
bench=$(dirname "$KLD_INSPECT")/../../bench/drivers/kld-session-cache-bench
before=$(sha_of < "$img")
PREFIX="Invalid or unsupported session cache: "

# The copies of the image in each container kind.
cp "$img" "$tmp/img/disk.img"
split -b 1M -d -a 3 --numeric-suffixes=1 "$img" "$tmp/img/disk.raw."
qemu-img convert -f raw -O vpc "$img" "$tmp/img/disk.vhd"
qemu-img convert -f raw -O vhdx "$img" "$tmp/img/disk.vhdx"
"$KLD_SOURCE_DIR/tests/fixtures/qemu-vmdk.sh" -f raw -O vmdk "$img" "$tmp/img/disk.vmdk"
ewfacquire -u -q -t "$tmp/img/disk" "$img" > "$tmp/ewfacquire.log" 2>&1
before_copies=$(cat "$tmp"/img/* | sha_of)

# saved_check SCAN_OUT SESSION_OUT CACHE VERSION: the save line, the file as
# python3 reads it, the reopened rows against the scanned ones, the digest.
saved_check() {
  python3 - "$@" <<'PY'
import hashlib, json, os, sys
scan_out, session_out, cache, version = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def lines(path):
    with open(path) as f:
        return [json.loads(l) for l in f.read().splitlines() if l.strip()]
scan = lines(scan_out)
reopened = lines(session_out)
problems = []
saved = [l["cache"] for l in scan if "cache" in l]
if len(saved) != 1 or saved[0]["version"] != version:
    problems.append(f"save line {saved}, version {version} expected")
with open(cache, "rb") as f:
    raw = f.read()
doc = json.loads(raw)
order = ["format", "version", "source", "mode", "state", "spec", "entries"]
if list(doc) != order:
    problems.append(f"members {list(doc)}")
if doc["format"] != "keldara.session" or doc["version"] != version:
    problems.append(f"format {doc['format']!r} version {doc['version']}")
scan_ids = [l["id"] for l in scan if "id" in l]
scan_status = [l["status"] for l in scan if "id" in l]
rows = [l for l in reopened if "id" in l]
if not scan_ids:
    problems.append("the scan gave no rows: nothing to compare")
if [r["id"] for r in rows] != scan_ids:
    problems.append("reopened ids differ from the scanned ones")
if [e["candidate"]["id"] for e in doc["entries"]] != scan_ids:
    problems.append("the file's entries differ from the scanned rows")
if [r["status"] for r in rows] != scan_status:
    problems.append("reopened statuses differ from the scanned ones")
notice = " Cached metadata; file identity and content will be rechecked on access."
for r in rows:
    if not r["detail"].endswith(notice):
        problems.append(f"row {r['id']} detail {r['detail']!r}")
tail = [l["session"] for l in reopened if "session" in l]
if (len(tail) != 1 or tail[0]["rows"] != len(scan_ids) or tail[0]["note"] is not None
        or tail[0]["metadata_only"] is not False):
    problems.append(f"session line {tail}")
elif tail[0]["sha256"] != hashlib.sha256(raw).hexdigest():
    problems.append("the loader's digest is not the file's")
for p in problems:
    print(p)
print(os.environ["KLD_COMPARED"])
PY
}

# save_and_reopen NAME SOURCE VERSION [FOLDER]
save_and_reopen() {
  local name=$1 src=$2 version=$3 folder=${4:-$second}
  inspect_to "$tmp/$name.scan" scan "$src" --save "$folder/$name.kldscan"
  inspect_to "$tmp/$name.session" session "$folder/$name.kldscan"
  compare "$name: saved as version $version and reopened" \
    saved_check "$tmp/$name.scan" "$tmp/$name.session" "$folder/$name.kldscan" "$version"
  # The sha256sum of the file is the oracle of the loader's digest.
  local sum
  sum=$(sha256sum "$folder/$name.kldscan" 2>/dev/null | cut -d' ' -f1) || sum=
  compare "$name: loader digest is sha256sum's" digest_is "$tmp/$name.session" "$sum"
}
digest_is() {
  python3 -c 'import json,sys
t=[json.loads(l)["session"] for l in open(sys.argv[1]).read().splitlines() if "\"session\"" in l]
if not sys.argv[2] or len(t) != 1 or t[0]["sha256"] != sys.argv[2]: print("digest", t, sys.argv[2])' "$1" "$2"
  echo "$KLD_COMPARED"
}

save_and_reopen raw "$img" 1
save_and_reopen split "$tmp/img/disk.raw.001" 2
save_and_reopen vhd "$tmp/img/disk.vhd" 3
save_and_reopen vhdx "$tmp/img/disk.vhdx" 4
save_and_reopen vmdk "$tmp/img/disk.vmdk" 5
save_and_reopen e01 "$tmp/img/disk.E01" 6

# Beside the image: refused, and nothing is left there.
beside=$(dirname "$img")/session-cache-test.kldscan
check_out "a cache beside the image is refused" \
  "Cache not saved: storage overlaps the scan source. Choose a folder on another physical disk." \
  refusal scan "$img" --save "$beside"
check_oracle "nothing was saved beside the image" "no" "$([ -e "$beside" ] && echo yes || echo no)"

# A real second disk judged by the real topology (zram0), or the fake
# topology's when zram0 is busy. Not in a subshell: its checks count.
second_disk "$tmp/zram"
mkdir -p "$tmp/zram/caches"
on_second_disk save_and_reopen second-disk "$img" 1 "$tmp/zram/caches"

# The same document with its entries first: two passes, the same rows.
reorder() {  # reorder IN OUT [DROP]: entries first; DROP removes the last entry
  python3 - "$@" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
if len(sys.argv) > 3:
    d["entries"] = d["entries"][:-1]
out = {"entries": d.pop("entries")}
out.update(d)
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(out, f, separators=(",", ":"), ensure_ascii=False)
PY
}
# (A failed save leaves nothing to reorder: the checks below then fail.)
reorder "$second/raw.kldscan" "$second/first.kldscan" 2>/dev/null || :
reorder "$second/raw.kldscan" "$tmp/first-short.kldscan" drop 2>/dev/null || :
same_ids() {
  python3 -c 'import json,sys
ids=lambda p:[json.loads(l).get("id") for l in open(p).read().splitlines() if "\"id\"" in l]
a,b=ids(sys.argv[1]),ids(sys.argv[2])
if not a or a != b: print("rows differ")' "$1" "$2"
  echo "$KLD_COMPARED"
}
inspect_to "$tmp/first.session" session "$second/first.kldscan"
compare "entries first: two passes give the same rows" same_ids "$tmp/raw.session" "$tmp/first.session"
cp "$second/first.kldscan" "$tmp/first.keep" 2>/dev/null || :
check_out "rewritten between the passes" "Session cache changed during validation" \
  refusal session "$second/first.kldscan" --swap-between-passes "$tmp/first-short.kldscan"
cp "$second/raw.kldscan" "$second/again.kldscan" 2>/dev/null || :
check_out "rewritten before the import" "Session cache changed during import" \
  refusal session "$second/again.kldscan" --swap-before-import "$tmp/first.keep"

# A save of 200,000 rows over an old cache, killed once 1 MiB is written.
killed_save() {
  local f=$tmp/kill pid w rc=0
  mkdir -p "$f"
  "$bench" write "$f" s.kldscan 1000 > /dev/null
  cp "$f/s.kldscan" "$tmp/old.kldscan"
  "$bench" write "$f" s.kldscan 200000 > /dev/null 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    w=$(awk '$1 == "wchar:" { print $2 }' "/proc/$pid/io" 2>/dev/null) || w=0
    [ "${w:-0}" -ge 1048576 ] && break
    sleep 0.005
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" || rc=$?
  [ "$rc" -eq 137 ] || echo "the save was not killed while writing (status $rc)"
  cmp -s "$tmp/old.kldscan" "$f/s.kldscan" || echo "the old cache changed"
  [ "$(ls -A "$f")" = s.kldscan ] || echo "the folder holds: $(ls -A "$f" | tr '\n' ' ')"
  echo "$KLD_COMPARED"
}
compare "a killed save leaves the old cache and nothing else" killed_save

# Unsafe files named *.kldscan, refused without hanging.
refused_in_time() {
  local err rc=0
  err=$(timeout 60 "$KLD_INSPECT" "$@" 2>&1 >/dev/null) || rc=$?
  if [ "$rc" -eq 0 ] || [ "$rc" -eq 124 ]; then
    echo "kld-inspect $* exited $rc where it must refuse" >&2
    return 1
  fi
  printf '%s\n' "$err"
}
bad=$tmp/bad
mkdir -p "$bad/dir.kldscan"
ln -s "$second/raw.kldscan" "$bad/link.kldscan"
mkfifo "$bad/fifo.kldscan"
python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$bad/sock.kldscan"
mknod "$bad/dev.kldscan" c 1 3
for kind in link dir fifo sock; do
  check_out "a $kind named *.kldscan" "Unsafe session cache file" \
    refused_in_time session "$bad/$kind.kldscan"
done
# A device is one by what it is, wherever its name lies.
check_out "a device named *.kldscan" "Select a regular session cache file" \
  refused_in_time session "$bad/dev.kldscan"
check_out "a device path" "Select a regular session cache file" refusal session /dev/null
cp "$second/raw.kldscan" "$bad/cut.kldscan" 2>/dev/null || :
truncate -s -2 "$bad/cut.kldscan"
refused_with_prefix() {
  local e
  e=$(refusal session "$1") || { echo "not refused"; echo "$KLD_COMPARED"; return 0; }
  [[ $e == "$PREFIX"* ]] || echo "refusal [$e]"
  echo "$KLD_COMPARED"
}
compare "a cut file is refused as damaged" refused_with_prefix "$bad/cut.kldscan"
truncate -s 2147483649 "$bad/huge.kldscan"
check_out "a file past 2 GiB" "Cache exceeds size limit" refusal session "$bad/huge.kldscan"

# A refused save leaves its target and the folder as they were.
printf 'notes\n' > "$second/notes.kldscan"
check_out "a text file target is not replaced" \
  "Cache not saved: Existing target is not a supported scan cache. Results remain in RAM; choose safe storage and Save session." \
  refusal scan "$img" --save "$second/notes.kldscan"
check_oracle "the text file is unchanged" "notes" "$(cat "$second/notes.kldscan")"
check_oracle "no temporary file is left" "" "$(ls -A "$second" | grep -E '^keldara-.*\.tmp$' || true)"

check_oracle "the image is unchanged" "$before" "$(sha_of < "$img")"
check_oracle "the copies are unchanged" "$before_copies" "$(cat "$tmp"/img/* | sha_of)"
finish
