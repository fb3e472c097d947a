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

info() {  # info FILE KEY: a member of a saved ewf-info ("acquisition.KEY" inside it), null as "null"
  python3 - "$1" "$2" <<'PY'
import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."):
    v = v[k]
print("null" if v is None else v)
PY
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
  sed -n "s/^\t$2:\t*//p" "$1" | sed -n 1p
}

# ewfinfo prints the date without the fraction and zone our form carries.
acquisition_date() {  # acquisition_date FILE
  local date
  date=$(info "$1" acquisition.acquisition_date)
  sed -E 's/(\.0+)?Z$//' <<< "$date"
}

for img in "$F"/*.E01; do
  name=$(basename "$img" .E01)
  json=$tmp/$name.json
  inspect_to "$json" ewf-info "$img"

  ewfinfo -d iso8601 "$img" > "$tmp/$name.info"
  if ewfexport -u -q -f raw -t "$tmp/$name" "$img" > /dev/null 2>&1; then exported=yes; else exported=no; fi
  check_oracle "$name export" yes "$exported"
  want=$(sha_of < "$tmp/$name.raw") || want="(no export)"
  check_out "$name logical bytes" "$want" inspect_sha read "$img"
  check_out "$name size" "$(stat -c %s "$tmp/$name.raw")" info "$json" size
  # A range across a chunk boundary and one ending at the last byte.
  check_out "$name range" "$(tail -c +32001 "$tmp/$name.raw" | head -c 1100000 | sha_of)" \
    inspect_sha read "$img" 32000 1100000
  size=$(info "$json" size) || size=0
  check_out "$name tail" "$(tail -c 5000 "$tmp/$name.raw" | sha_of)" \
    inspect_sha read "$img" $((size - 5000)) 5000
  rm -f "$tmp/$name.raw"

  stored=$(ewfverify -q "$img" | sed -n 's/^MD5 hash stored in file:\t*//p')
  check_out "$name stored md5" "$stored" info "$json" stored_md5
  sha1=$(ewfinfo_field "$tmp/$name.info" SHA1)
  check_out "$name stored sha1" "${sha1:-null}" info "$json" stored_sha1

  check_out "$name chunk size" "$(($(ewfinfo_field "$tmp/$name.info" "Sectors per chunk") * 512))" \
    info "$json" block_size
  check_out "$name media type" "$(ewfinfo_field "$tmp/$name.info" "Media type")" \
    info "$json" details
  for pair in "Case number:case_number" "Description:description" \
    "Examiner name:examiner" "Evidence number:evidence_number" "Notes:notes" \
    "Operating system used:acquisition_platform" "Software version used:acquisition_software"; do
    label=${pair%%:*} key=${pair#*:}
    theirs=$(ewfinfo_field "$tmp/$name.info" "$label")
    check_out "$name $key" "${theirs:-null}" info "$json" "acquisition.$key"
  done
  check_out "$name acquisition date" "$(ewfinfo_field "$tmp/$name.info" "Acquisition date")" \
    acquisition_date "$json"

  check_out "$name mapping digest" "$(map_digest "$img")" info "$json" mapping_digest
done

# Per-kind facts.
check_out "fast compression" "deflate" info "$tmp/e6-fast.json" compression
check_out "fast case number" "Case 42" info "$tmp/e6-fast.json" acquisition.case_number
check_out "none compression" "none" info "$tmp/e6-none.json" compression
check_out "none compressed chunks" "0" info "$tmp/e6-none.json" compressed_chunks
check_out "1 MiB chunks" "1048576" info "$tmp/e6-best-1m.json" block_size
check_out "removable" "removable disk" info "$tmp/e6-removable.json" details

# The same bytes under another name give the same digest.
cp "$F/e6-fast.E01" "$tmp/copy.E01"
inspect_to "$tmp/copy.json" ewf-info "$tmp/copy.E01"
check_same "digest of a copy" info "$tmp/e6-fast.json" mapping_digest -- info "$tmp/copy.json" mapping_digest

refused() {  # refused NAME FILE EXPECTED-TEXT
  check_out "$1" "$3" refusal read "$2"
}
R=$F/refused
refused "multi-segment" "$R/multi.E01" "unsupported: EWF multipart segment requires verified inventory"
# Its name alone keeps it from registering as an E01 source; the reader
# itself refuses its volume.
refused "smart name" "$R/smart.s01" "Select a regular .e01 file"
check_out "smart" "unsupported: EWF only supports modern 1052-byte E01 volume (no SMART/legacy)" \
  refusal ewf-info "$R/smart.s01"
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
