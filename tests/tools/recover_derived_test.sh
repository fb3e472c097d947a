#!/usr/bin/env bash
# fixtures: photo
# kld-inspect recover --recovery-mode and recover-salvaged on the deleted
# photos of photos.img, into a folder on a second disk (the fake topology):
# in mode "jpeg" a RAW row gives "{stem}.embedded.jpg" holding exactly the
# manifest's largest-pixel JPEG (sha256sum), again it is a duplicate; "both"
# writes the embedded JPEG and then the file itself (sha256sum of the
# fixture; the RAW probe that the build placed beside the driver publishes
# the CR2, which raw-identify reads too, and leaves the DNG, which LibRaw
# does not support, a verified ".partial"); rows without a RAW name are
# skipped in "jpeg"; a salvaged PNG is a PNG of the damaged JPEG's picture
# (identify), replaced under the overwrite policy; the image is unchanged.
. "$(dirname "$0")/testlib.sh"
for t in sha256sum identify raw-identify python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
dir="$KLD_FIXTURES/photo"
img="$dir/photos.img"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ -s "$img" ] || { echo "missing $img" >&2; exit 1; }
dest="$tmp/second"
mkdir -p "$dest"
export KLD_INSPECT_TOPOLOGY="$dest=4000000"
before=$(sha_of < "$img")

inspect_to "$tmp/ls.jsonl" ls "$img" --deleted
id_of() { python3 "$(dirname "$0")/deleted_id.py" "$tmp/ls.jsonl" "$1"; }
largest_sha() {  # the manifest's most pixels, more bytes on a tie
  python3 -c 'import json, sys
rows = json.load(open(sys.argv[1]))
print(max(rows, key=lambda j: (j["width"] * j["height"], j["length"]))["sha256"])' "$1"
}

# modes_agree MODE NAME EXPECT: the lines' kinds and outcomes, the files and
# the summary. EXPECT is "kind:outcome ..." in order, then "|" and summary
# members "key=value ...".
modes_agree() {
  local mode=$1 name=$2 expect=$3 id
  id=$(id_of "$name")
  inspect recover "$img" --id "$id" --out "$dest" --recovery-mode "$mode" > "$tmp/lines.jsonl"
  python3 - "$tmp/lines.jsonl" "$expect" "$dir/$name" "$(largest_sha "$dir/$name.json" 2>/dev/null || true)" <<'PY'
import hashlib, json, os, sys
items = [json.loads(l) for l in open(sys.argv[1])]
summary = items.pop()["summary"]
lines, _, totals = sys.argv[2].partition("|")
want = lines.split()
got = [f"{i['kind']}:{i['outcome']}" for i in items]
if got != want:
    print(f"lines {got} != {want}")
for kv in totals.split():
    k, v = kv.split("=")
    if str(summary[k]) != v:
        print(f"summary {k} = {summary[k]}, want {v}")
original = hashlib.sha256(open(sys.argv[3], "rb").read()).hexdigest()
for i in items:
    if i["outcome"] not in ("written", "duplicate", "partial"):
        continue
    data = open(i["output"], "rb").read()
    sha = hashlib.sha256(data).hexdigest()
    if i["kind"] == "embedded-jpeg":
        if not i["output"].endswith(".embedded.jpg"):
            print(f"embedded output named {i['output']}")
        if sha != sys.argv[4]:
            print(f"embedded JPEG {sha} != the manifest's largest {sys.argv[4]}")
    elif sha != original:
        print(f"original {sha} != the fixture's {original}")
    if i["outcome"] == "written" and i["sha256"] != sha:
        print(f"line says {i['sha256']}, the file is {sha}")
print(os.environ["KLD_COMPARED"])
PY
}
compare "jpeg mode writes the embedded JPEG" modes_agree jpeg IMG_0001.nef \
  "embedded-jpeg:written|jpeg_written=1 written=0 failed=0"
compare "jpeg mode again is a duplicate" modes_agree jpeg IMG_0001.nef \
  "embedded-jpeg:duplicate|jpeg_written=0 duplicates=1 skipped_existing=1"
# raw_agree READS MODE NAME EXPECT: modes_agree, where LibRaw's own reader
# reads NAME (READS yes) or cannot decode it (no), as the probe must.
raw_agree() {
  local reads=$1 said
  shift
  said=$(raw-identify "$dir/$2" 2>&1)
  if [ "$reads" = yes ] && [[ "$said" != *" is a "*" image." ]]; then echo "raw-identify on $2: $said"; fi
  if [ "$reads" = no ] && [[ "$said" != "Cannot decode "* ]]; then echo "raw-identify on $2: $said"; fi
  modes_agree "$@"
}
compare "both mode: the embedded JPEG, then the file" raw_agree yes both IMG_0002.cr2 \
  "embedded-jpeg:written original:written|jpeg_written=1 written=1 partial=0 raw_decodable=1"
compare "original mode: the file only" raw_agree no original IMG_0003.dng \
  "original:partial|partial=1 jpeg_written=0 raw_uncertain=1"
compare "jpeg mode skips a JPEG row" modes_agree jpeg tagged.jpg "|skipped=1 written=0 jpeg_written=0"
check_out "an invalid mode" '{"summary":{"raw_decodable":0,"raw_uncertain":0,"raw_decode_failed":0,"jpeg_written":0,"jpeg_failed":0,"skipped":0,"skipped_existing":0,"duplicates":0,"renamed":0,"overwritten":0,"written":0,"directories":0,"partial":0,"failed":0,"not_attempted":0,"messages":["Invalid recovery mode"]}}' \
  "$KLD_INSPECT" recover "$img" --all --out "$dest" --recovery-mode JPEG

# salvaged NAME POLICY WANT: the message and the PNG.
salvaged() {
  local name=$1 policy=$2 want=$3 id line
  id=$(id_of "$name")
  line=$(inspect recover-salvaged "$img" --id "$id" --out "$dest" --existing "$policy")
  python3 - "$line" "$want" "$dest" <<'PY'
import json, os, subprocess, sys
j = json.loads(sys.argv[1])
want, out = sys.argv[2], sys.argv[3]
if want.startswith("error:"):
    if j.get("error") != want[6:]:
        print(f"error {j.get('error')!r} != {want[6:]!r}")
else:
    msg = j.get("message", "")
    path = msg.rpartition(": ")[2].removesuffix(" \u00b7 Replaced existing output")
    if not msg.startswith("Derived PNG saved (640 x 480). ") or ". Not the original file: " not in msg:
        print(f"message {msg!r}")
    if want == "replaced" and not msg.endswith(" \u00b7 Replaced existing output"):
        print(f"no replacement in {msg!r}")
    if os.path.dirname(path) != out or not path.endswith(".salvaged.png"):
        print(f"output {path}")
    else:
        got = subprocess.run(["identify", "-format", "%m %w %h", path], check=True,
                             capture_output=True, text=True).stdout
        if got != "PNG 640 480":
            print(f"identify says {got}")
print(os.environ["KLD_COMPARED"])
PY
}
check_oracle "cut.jpg is 640x480" "640 480" "$(identify -format '%w %h' "$dir/tagged.jpg")"
compare "salvaged PNG of cut.jpg" salvaged cut.jpg smart written
compare "salvaged PNG replaced" salvaged cut.jpg overwrite replaced
compare "salvaged PNG of noise" salvaged noise.jpg smart \
  "error:No decodable JPEG could be reconstructed from these bytes. Missing image data cannot be recreated from metadata alone."
check_oracle "image unchanged" "$before" "$(sha_of < "$img")"
finish
