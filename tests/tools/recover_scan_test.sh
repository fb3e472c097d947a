#!/usr/bin/env bash
# fixtures: deep fat scan
# kld-inspect recover --mode deep on the deep fixture's RAW source (no table,
# no file system, the samples planted between zero and random runs): the rows
# of a fresh deep scan, carved rows among them, recover byte for byte, one
# output per planted file whose sha256sum is the file's (truth.tsv), each
# line's digest its file's (a document whose end cannot be proven is kept
# as a .partial file holding the same bytes); nothing is written to the
# image. kld-inspect recover --session of a saved quick scan of the FAT16
# fixture gives the deleted files as recover --mode quick does: the same
# outputs with the same sha256sum; a session of another source is refused.
# Without --session or --mode the rows are a fresh quick scan's: on the MBR
# disk holding FAT32, NTFS and exFAT, every deleted file fls lists on each of
# the three volumes comes out with the SHA-256 of what icat reads.
. "$(dirname "$0")/testlib.sh"
dir="$KLD_FIXTURES/deep"
for t in python3 sha256sum fls icat; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
[ -s "$dir/raw.img" ] && [ -s "$dir/truth.tsv" ] || { echo "no deep fixtures in $KLD_FIXTURES" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The outputs on a second disk of the fake topology.
second="$tmp/second"
mkdir -p "$second/out"
before=$(sha_of < "$dir/raw.img")

KLD_INSPECT_TOPOLOGY="$second=4000000" inspect_to "$tmp/deep.jsonl" \
  recover "$dir/raw.img" --mode deep --all --out "$second/out"

# recovered_match_truth LINES OUT: the outputs' digests are the planted
# files' (as many of each), every line written, its digest its file's.
recovered_match_truth() {
  python3 - "$1" "$2" "$dir/truth.tsv" <<'PY'
import collections, hashlib, json, os, sys
lines, out, truth = sys.argv[1:4]
want = collections.Counter(f.split("\t")[5] for f in open(truth).read().splitlines() if f.split("\t")[0] == "raw.img")
if not want:
    print("truth.tsv plants nothing in raw.img")
items = [json.loads(l) for l in open(lines) if '"summary"' not in l]
if not items:
    print("no recovered item")
for i in items:
    # A picture is written whole; a document whose end the checker cannot
    # prove is kept as a .partial file, which must still hold its bytes.
    if i["outcome"] != "written":
        if i["name"].rsplit(".", 1)[-1] in ("jpg", "png"):
            print(f"{i['name']}: {i['outcome']} ({i['note']})")
        continue
    got = hashlib.sha256(open(i["output"], "rb").read()).hexdigest()
    if got != i["sha256"]:
        print(f"{i['output']}: sha256sum {got}, its line says {i['sha256']}")
files = collections.Counter(hashlib.sha256(open(os.path.join(r, n), "rb").read()).hexdigest()
                            for r, _, ns in os.walk(out) for n in ns)
for sha in sorted(set(want) | set(files)):
    if want[sha] != files[sha]:
        print(f"{sha}: planted {want[sha]} times, recovered {files[sha]} times")
print(os.environ["KLD_COMPARED"])
PY
}
compare "deep scan rows recover byte for byte" recovered_match_truth "$tmp/deep.jsonl" "$second/out"
check_out "carved rows among them" "yes" python3 -c '
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if "\"summary\"" not in l]
print("yes" if rows and all(r["object"].startswith("carved:") for r in rows) else [r["object"] for r in rows])' "$tmp/deep.jsonl"
# A mode the scan does not know is refused with the scan's own sentence.
KLD_INSPECT_TOPOLOGY="$second=4000000" "$KLD_INSPECT" recover "$dir/raw.img" --mode nonsense --all \
  --out "$second/out" > /dev/null 2> "$tmp/err" || true
check_out "unknown mode refused" "Unknown scan mode" cat "$tmp/err"
check_oracle "the image is unchanged" "$before" "$(sha_of < "$dir/raw.img")"

# A saved quick scan recovers as the fresh one does.
fat="$KLD_FIXTURES/fat/fat16.img"
mkdir -p "$second/cache" "$second/fresh" "$second/saved"
export KLD_INSPECT_TOPOLOGY="$second=4000000"
inspect_to "$tmp/save.jsonl" scan "$fat" --mode quick --save "$second/cache/fat16.kldscan"
inspect_to "$tmp/fresh.jsonl" recover "$fat" --mode quick --all --out "$second/fresh"
inspect_to "$tmp/saved.jsonl" recover "$fat" --session "$second/cache/fat16.kldscan" --all --out "$second/saved"
# outputs DIR: each file's path under DIR and its digest, sorted.
outputs() {
  python3 - "$1" <<'PY'
import hashlib, os, sys
root = sys.argv[1]
rows = sorted((os.path.relpath(os.path.join(r, n), root), hashlib.sha256(open(os.path.join(r, n), "rb").read()).hexdigest())
              for r, _, ns in os.walk(root) for n in ns)
for p, h in rows:
    print(p, h, sep="\t")
PY
}
written() {  # written LINES: the digest of each written item, sorted
  python3 -c '
import json, sys
print("\n".join(sorted(j["sha256"] for j in map(json.loads, open(sys.argv[1])) if j.get("outcome") == "written")))' "$1"
}
check_same "saved session recovers the fresh scan's files" outputs "$second/saved" -- outputs "$second/fresh"
check_same "saved session writes the fresh scan's items" written "$tmp/saved.jsonl" -- written "$tmp/fresh.jsonl"
check_out "the saved session wrote deleted files" "yes" python3 -c '
import json, sys
n = sum(1 for j in map(json.loads, open(sys.argv[1])) if j.get("outcome") == "written")
print("yes" if n > 0 else n)' "$tmp/saved.jsonl"
"$KLD_INSPECT" recover "$KLD_FIXTURES/fat/fat12.img" --session "$second/cache/fat16.kldscan" --all \
  --out "$second/saved" > /dev/null 2> "$tmp/other.err" || true
check_out "a session of another source is refused" \
  "The session's source is $(realpath "$fat"); it is reopened against its stored source only" cat "$tmp/other.err"

# Every volume of a three-volume disk, by default.
mixed="$KLD_FIXTURES/scan/mbr-mixed.img"
mkdir -p "$second/mixed"
inspect_to "$tmp/mixed.jsonl" recover "$mixed" --all --out "$second/mixed"
# each_volume_recovered LINES: per volume of scan-layout.tsv, the deleted
# regular files fls lists (not NTFS's unused records under $OrphanFiles) and
# icat's SHA-256 of each; every one is among the written outputs' digests.
each_volume_recovered() {
  python3 - "$1" "$mixed" "$KLD_FIXTURES/scan/scan-layout.tsv" <<'PY'
import collections, hashlib, json, os, subprocess, sys
lines, img, layout = sys.argv[1:4]
items = [json.loads(l) for l in open(lines) if '"summary"' not in l]
got = collections.Counter()
for i in items:
    if i["outcome"] == "written":
        got[hashlib.sha256(open(i["output"], "rb").read()).hexdigest()] += 1
volumes = [l.split("\t") for l in open(layout).read().splitlines() if l.split("\t")[0] == "mbr-mixed"]
if len(volumes) != 3:
    print(f"scan-layout.tsv gives {len(volumes)} volumes of mbr-mixed")
for _, index, start, fs in volumes:
    sector = str(int(start) // 512)
    listing = subprocess.run(["fls", "-rd", "-p", "-o", sector, img], check=True, capture_output=True, text=True).stdout
    want = collections.Counter()
    for line in listing.splitlines():
        kind, _, rest = line.partition(" * ")
        inode, _, path = rest.partition(":\t")
        if not kind.endswith("/r") or path.startswith("$OrphanFiles/"):
            continue
        data = subprocess.run(["icat", "-o", sector, img, inode], check=True, capture_output=True).stdout
        want[(hashlib.sha256(data).hexdigest(), path)] += 1
    if not want:
        print(f"fls lists no deleted file on volume {index} ({fs})")
    for (sha, path), n in sorted(want.items()):
        if got[sha] < 1:
            print(f"volume {index} ({fs}): {path} not recovered")
print(os.environ["KLD_COMPARED"])
PY
}
compare "recover --all takes every volume's deleted files" each_volume_recovered "$tmp/mixed.jsonl"
finish
