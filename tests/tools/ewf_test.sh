#!/usr/bin/env bash
# fixtures: ewf
# E01 images made by ewfacquire, read by kld-inspect and by the independent
# tools: logical bytes against ewfexport, stored digests against ewfverify,
# acquisition and media fields against ewfinfo, and the mapping digest
# recomputed from the file's own section chain.
. "$(dirname "$0")/testlib.sh"
F=$KLD_FIXTURES/ewf
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TZ=UTC

load_info() {  # load_info FILE: the ewf-info line as shell variables j_KEY (acquisition: j_a_KEY)
  eval "$(python3 - "$1" <<'PY'
import json, shlex, sys
v = json.load(open(sys.argv[1]))
acq = v.pop("acquisition") or {}
for k, x in list(v.items()) + [("a_" + k, x) for k, x in acq.items()]:
    print("j_%s=%s" % (k, shlex.quote("null" if x is None else str(x))))
PY
)"
}

# The mapping digest as the file's structure defines it: tag, NUL, file
# length, the file header, then each descriptor (offset, bytes) and each body
# the reader reads (offset, length, bytes); sectors and done bodies excluded.
map_digest() {
  python3 - "$1" <<'PY'
import hashlib, struct, sys
d = open(sys.argv[1], "rb").read()
h = hashlib.sha256(b"KLD-EWF-E01-map-v1\0" + struct.pack("<Q", len(d)) + d[:13])
p = 13
while True:
    desc = d[p:p + 76]
    kind = desc[:16].rstrip(b"\0").decode()
    nxt = struct.unpack("<Q", desc[16:24])[0]
    h.update(struct.pack("<Q", p) + desc)
    if kind == "done":
        break
    if kind not in ("sectors",):
        body = d[p + 76:nxt]
        h.update(struct.pack("<QQ", p + 76, len(body)) + body)
    p = nxt
print(h.hexdigest())
PY
}

ewfinfo_field() {  # ewfinfo_field INFO LABEL: the value after "LABEL:" and tabs
  sed -n "s/^\t$2:\t*//p" "$1" | head -1
}

for img in "$F"/*.E01; do
  name=$(basename "$img" .E01)
  "$KLD_INSPECT" ewf-info "$img" > "$tmp/$name.json"
  unset "${!j_@}"
  load_info "$tmp/$name.json"

  ewfinfo -d iso8601 "$img" > "$tmp/$name.info"
  ewfexport -u -q -f raw -t "$tmp/$name" "$img" > /dev/null 2>&1 || check_eq "$name export" 0 1
  want=$(sha_of < "$tmp/$name.raw")
  check_eq "$name logical bytes" "$want" "$("$KLD_INSPECT" read "$img" | sha_of)"
  check_eq "$name size" "$(stat -c %s "$tmp/$name.raw")" "$j_size"
  # A range across a chunk boundary and one ending at the last byte.
  check_eq "$name range" "$(tail -c +32001 "$tmp/$name.raw" | head -c 1100000 | sha_of)" \
    "$("$KLD_INSPECT" read "$img" 32000 1100000 | sha_of)"
  size=$j_size
  check_eq "$name tail" "$(tail -c 5000 "$tmp/$name.raw" | sha_of)" \
    "$("$KLD_INSPECT" read "$img" $((size - 5000)) 5000 | sha_of)"
  rm -f "$tmp/$name.raw"

  stored=$(ewfverify -q "$img" | sed -n 's/^MD5 hash stored in file:\t*//p')
  check_eq "$name stored md5" "$stored" "$j_stored_md5"
  sha1=$(ewfinfo_field "$tmp/$name.info" SHA1)
  check_eq "$name stored sha1" "${sha1:-null}" "$j_stored_sha1"

  check_eq "$name chunk size" "$(($(ewfinfo_field "$tmp/$name.info" "Sectors per chunk") * 512))" \
    "$j_block_size"
  check_eq "$name media type" "$(ewfinfo_field "$tmp/$name.info" "Media type")" \
    "$j_details"
  for pair in "Case number:case_number" "Description:description" \
    "Examiner name:examiner" "Evidence number:evidence_number" "Notes:notes" \
    "Operating system used:acquisition_platform" "Software version used:acquisition_software"; do
    label=${pair%%:*} key=${pair#*:}
    theirs=$(ewfinfo_field "$tmp/$name.info" "$label")
    var=j_a_$key
    check_eq "$name $key" "${theirs:-null}" "${!var}"
  done
  # ewfinfo prints the date without the fraction and zone our form carries.
  theirs=$(ewfinfo_field "$tmp/$name.info" "Acquisition date")
  ours=$j_a_acquisition_date
  check_eq "$name acquisition date" "$theirs" "$(echo "$ours" | sed -E 's/(\.0+)?Z$//')"

  check_eq "$name mapping digest" "$(map_digest "$img")" "$j_mapping_digest"
done

# Per-kind facts.
load_info "$tmp/e6-fast.json"
fast_digest=$j_mapping_digest
check_eq "fast compression" "deflate" "$j_compression"
check_eq "fast case number" "Case 42" "$j_a_case_number"
load_info "$tmp/e6-none.json"
check_eq "none compression" "none" "$j_compression"
check_eq "none compressed chunks" "0" "$j_compressed_chunks"
load_info "$tmp/e6-best-1m.json"
check_eq "1 MiB chunks" "1048576" "$j_block_size"
load_info "$tmp/e6-removable.json"
check_eq "removable" "removable disk" "$j_details"

# The same bytes under another name give the same digest.
cp "$F/e6-fast.E01" "$tmp/copy.E01"
"$KLD_INSPECT" ewf-info "$tmp/copy.E01" > "$tmp/copy.json"
load_info "$tmp/copy.json"
check_eq "digest of a copy" "$fast_digest" "$j_mapping_digest"

refused() {  # refused NAME FILE EXPECTED-TEXT
  local err
  err=$("$KLD_INSPECT" read "$2" 2>&1 > /dev/null || true)
  check_eq "$1" "$3" "$err"
}
R=$F/refused
refused "multi-segment" "$R/multi.E01" "unsupported: EWF multipart segment requires verified inventory"
refused "smart" "$R/smart.s01" \
  "unsupported: EWF only supports modern 1052-byte E01 volume (no SMART/legacy)"
refused "ewfx" "$R/ewfx.e01" "unsupported: EWF unsupported or misplaced section: xheader"
refused "8 KiB chunks" "$R/chunk-8k.E01" "malformed EWF image: invalid EWF logical capacity or chunk size"
refused "2 MiB chunks" "$R/chunk-2m.E01" "malformed EWF image: invalid EWF logical capacity or chunk size"
# An Ex01 signature on otherwise intact bytes.
cp "$F/e6-fast.E01" "$tmp/ex01.E01"
printf 'EVF2\r\n\x81\x00' | dd of="$tmp/ex01.E01" conv=notrunc status=none
refused "Ex01 signature" "$tmp/ex01.E01" \
  "unsupported: EWF-E01 physical media signature required (not Ex01/L01)"
# A truncated file: the chain's next descriptor now lies past the end.
head -c 2000000 "$F/e6-fast.E01" > "$tmp/cut.E01"
refused "truncated" "$tmp/cut.E01" \
  "malformed EWF image: invalid section chain, overlap, gap or truncated next descriptor"
finish
