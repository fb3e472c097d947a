#!/usr/bin/env bash
# fixtures: usn
# kld-inspect usn on an NTFS volume whose change journal tells what ntfs-3g
# did to it: the decoded records against a parser of our own and against
# usnjls, the deleted rows' journal names and historical paths and the
# journal-only rows against the journal and The Sleuth Kit (fls, istat); then
# journals damaged here, which must end in a status and never in a crash.
. "$(dirname "$0")/testlib.sh"
for t in fls istat icat fsstat usnjls python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
dir="$KLD_FIXTURES/usn"
oracle="$(dirname "$0")/usn_oracle.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
img="$dir/usn.img"

# $J as The Sleuth Kit reads it from the image.
j_attr=$(fls -r "$img" | sed -n 's/.* \([0-9]*-128-[0-9]*\):\t\$UsnJrnl:\$J$/\1/p')
icat "$img" "$j_attr" > "$tmp/J"
check_oracle "the journal icat reads is the one written" "$(sha256sum < "$dir/usn.J")" "$(sha256sum < "$tmp/J")"

inspect_to "$tmp/usn.jsonl" usn "$img" --events
compare "events equal the records of \$J" python3 "$oracle" events "$tmp/J" "$tmp/usn.jsonl"
compare "events equal usnjls" python3 "$oracle" usnjls "$img" "$tmp/usn.jsonl"
compare "deleted and journal-only rows" python3 "$oracle" rows "$img" "$tmp/J" "$tmp/usn.jsonl"
check_out "the read covers the whole journal" \
  "Complete $(stat -c %s "$tmp/J") $(sha256sum < "$tmp/J" | cut -d' ' -f1) false" \
  python3 -c 'import json, sys
r = next(json.loads(l)["read"] for l in open(sys.argv[1]) if "read" in l)
print(r["status"], r["bytes"], r["scope"]["retained_sha256"], json.dumps(r["prefix_omitted"]))' "$tmp/usn.jsonl"

# Damaged copies: a record of version 3.0, and a length that runs past its
# page. The volume is still walked, without journal evidence.
damage() {  # damage NAME OFFSET HEX: a copy of the image with bytes of $J changed
  local copy="$tmp/$1.img" at
  cp "$img" "$copy"
  at=$(python3 - "$img" "$j_attr" "$2" <<'PY'
import re, subprocess, sys
img, attr, offset = sys.argv[1], sys.argv[2], int(sys.argv[3])
out = subprocess.run(["istat", img, attr.split("-")[0]], capture_output=True, text=True, check=True).stdout
fs = subprocess.run(["fsstat", img], capture_output=True, text=True, check=True).stdout
cluster = int(re.search(r"Cluster Size: (\d+)", fs).group(1))
# The first cluster of the $J attribute's run list.
block = out.split("Type: $DATA (128-" + attr.split("-")[2] + ")")[1].split("\n")[1].split()[0]
print(int(block) * cluster + offset)
PY
)
  printf "$3" | dd of="$copy" bs=1 seek="$at" conv=notrunc status=none
  echo "$copy"
}
v3=$(damage v3 4 '\x03')
check_out "a version 3.0 record is Unsupported" \
  "Volume · NTFS USN Journal: Unsupported; $(stat -c %s "$tmp/J") bytes, 0 retained events" \
  sh -c '"$1" usn "$2" | python3 -c "import json, sys; print([json.loads(l)[\"phase\"] for l in sys.stdin if \"phase\" in l][1])"' _ "$KLD_INSPECT" "$v3"
long=$(damage long 0 '\x08\x10\x00\x00')
check_out "a record past its page is Corrupt and the walk goes on without evidence" \
  "NTFS USN Journal: Corrupt; $(stat -c %s "$tmp/J") bytes, 0 retained events false false" \
  sh -c '"$1" usn "$2" | python3 -c "import json, sys
l = [json.loads(x) for x in sys.stdin]
s = l[-1][\"summary\"]
print(s[\"journal\"], json.dumps(s[\"indexed\"]), json.dumps(any(\"row\" in x and x[\"row\"][\"journal_name\"] is not None for x in l)))"' _ "$KLD_INSPECT" "$long"
finish
