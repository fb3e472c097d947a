#!/usr/bin/env bash
# fixtures: ext ext-history
# The EXT review steps through kld-inspect: the admission verdict of a live
# row (Current, with the narrow census's observation id) and of c.bin's
# journal name (Journal); a preview of 65,536 current bytes equal to dd of
# the source file, 65,537 refused;
# recoveries whose outputs have the source file's sha256sum, a salvage
# bundle whose segments python3 joins into c.bin, the output name python3
# computes, the rerun and the source's own disk refused; a session saved and
# restored with the same rows, refused for another image and for 4,097
# bytes. A second disk is the fake topology's; the images never change.
. "$(dirname "$0")/testlib.sh"
for t in debugfs dd python3 sha256sum; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
ext="$KLD_FIXTURES/ext"
hist="$KLD_FIXTURES/ext-history"
[ -s "$ext/census-narrow.img" ] && [ -s "$hist/hist-deleted.img" ] ||
  { echo "no EXT fixtures in $KLD_FIXTURES" >&2; exit 1; }
before=$(sha256sum "$ext/census-narrow.img" "$hist/hist-deleted.img")
# Beside the fixtures: a folder in memory holds no disk and is refused.
work=$(mktemp -d "$(realpath "$KLD_FIXTURES/..")/ext-review.XXXXXX")
trap 'rm -rf "$work"' EXIT
out="$work/out"
mkdir -p "$out"
export KLD_INSPECT_TOPOLOGY="$out=4242"

evidence() {  # evidence IMG: the driver's evidence document, kept
  inspect_to "$work/$(basename "$1").evidence" ext-evidence "$1"
}
field() {  # field FILE PYTHON-EXPRESSION-OF-d
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}
row_id() {  # row_id EVIDENCE ORIGIN TEXT: the first row of that origin named TEXT
  field "$1" "next(r['id'] for r in d['document']['rows'] if r['origin'] == '$2' and '$3' in (r['path_display'], r['name_display']))"
}

narrow="$work/narrow.img"
cp "$ext/census-narrow.img" "$narrow"
evidence "$narrow"
ev="$work/narrow.img.evidence"
digest=$(field "$ev" "d['evidence_digest']" || true)
big_row=$(row_id "$ev" DirectoryLiveRecord /big.bin || true)
small_row=$(row_id "$ev" DirectoryLiveRecord /folder0/file00.bin || true)

# ext-admit: Current with the narrow census's observation id of the inode.
inspect_to "$work/admit" ext-admit "$narrow" "$digest" "$big_row"
big_inode=$(debugfs -R "stat /big.bin" "$narrow" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
census_id=$(inspect ext-observe "$narrow" 10 | python3 -c "
import json,sys; d=json.loads(sys.stdin.read())
print(next(c['observation_id'] for c in d['owner_census']['candidates'] if c['inode'] == $big_inode))" || true)
check_out "ext-admit live kind" "Current" field "$work/admit" "d['kind']"
# The admitted inode is the one debugfs names for the path, with its
# generation and size.
big_stat=$(debugfs -R "stat /big.bin" "$narrow" 2>/dev/null)
big_generation=$(sed -n 's/^Generation: *\([0-9]*\).*/\1/p' <<< "$big_stat")
big_size=$(sed -n 's/.*Size: *\([0-9]*\).*/\1/p' <<< "$big_stat" | head -1)
[ -n "$big_inode" ] && [ -n "$big_generation" ] && [ -n "$big_size" ] ||
  { echo "debugfs gave no inode, generation or size for /big.bin" >&2; exit 1; }
check_out "ext-admit inode" "$big_inode" field "$work/admit" "d['inode']"
check_out "ext-admit generation" "$big_generation" field "$work/admit" "d['generation']"
check_out "ext-admit size" "$big_size" field "$work/admit" "d['logical_bytes']"
check_out "ext-admit observation" "$census_id" field "$work/admit" "d['observation_id']"
stale=$(python3 -c "import sys; s=sys.argv[1]; print(('1' if s[:1]=='0' else '0') + s[1:])" "$digest")
check_out "ext-admit stale digest" \
  "EXT preview refused: metadata evidence changed; read metadata again" \
  refusal ext-admit "$narrow" "$stale" "$big_row"

# ext-preview: 65,536 current bytes equal to dd of the file's first blocks.
observation=$(field "$work/admit" "d['observation_id']" || true)
query() {  # query FILE MODE OFFSET LENGTH [SHA]
  python3 - "$@" "$digest" "$big_row" "$observation" <<'PY'
import json, sys
path, mode, offset, length = sys.argv[1:5]
sha = sys.argv[5] if len(sys.argv) == 9 else None
digest, row, obs = sys.argv[-3:]
json.dump({"selection": {"evidence_digest": digest, "row_id": row}, "observation_id": obs,
           "mode": mode, "logical_offset": offset, "length": int(length),
           "expected_sha256": sha, "acknowledge_unverified": mode == "UnverifiedSalvage"},
          open(path, "w"))
PY
}
query "$work/q1.json" Current 0 65536 || true
query "$work/q2.json" Current 0 65537 || true
dd_hex=$(dd if="$ext/census-narrow.src/big.bin" bs=65536 count=1 status=none | python3 -c 'import sys; print(sys.stdin.buffer.read().hex())')
check_out "ext-preview 65,536 bytes" "$dd_hex" \
  sh -c "'$KLD_INSPECT' ext-preview '$narrow' '$work/q1.json' | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())[\"segments\"][0][\"hex_data\"])'"
check_out "ext-preview 65,537 bytes" \
  "EXT preview refused: invalid mode, consent, digest or bounded logical range" \
  refusal ext-preview "$narrow" "$work/q2.json"

# ext-recover Current: the source file's sha256sum, python3's name, the rerun.
size=$(field "$work/admit" "d['logical_bytes']" || true)
python3 - "$work/r1.json" "$digest" "$big_row" "$observation" "$size" <<'PY' || true
import json, sys
p, digest, row, obs, size = sys.argv[1:]
json.dump({"selection": {"evidence_digest": digest, "row_id": row}, "observation_id": obs,
           "mode": "Current", "logical_bytes": int(size), "expected_sha256": None,
           "acknowledge_unverified": False}, open(p, "w"))
PY
[ -s "$work/r1.json" ] || echo "no recovery query (the driver gave no size)" >&2
name_id=$(python3 -c '
import hashlib, sys
d, r, o = sys.argv[1:]
print(hashlib.sha256(b"KLD EXT output name v1\0" + (d.lower() + r + o.lower()).encode()).hexdigest()[:24])' \
  "$digest" "$big_row" "$observation")
inspect_to "$work/rec1" ext-recover "$narrow" "$work/r1.json" --out "$out"
check_out "ext-recover current path" "$out/kld-ext-$name_id-current.bin" field "$work/rec1" "d['path']"
src_sum=$(sha_of < "$ext/census-narrow.src/big.bin")
check_out "ext-recover current sha256sum" "$src_sum" sh -c "sha256sum '$out/kld-ext-$name_id-current.bin' | cut -d' ' -f1"
check_out "ext-recover rerun" \
  "EXT output already exists or is inaccessible; choose another folder" \
  refusal ext-recover "$narrow" "$work/r1.json" --out "$out"
mkdir -p "$work/same"
check_out "ext-recover the image's disk" \
  "EXT recovery/session refused: select a different physical destination disk" \
  refusal ext-recover "$narrow" "$work/r1.json" --out "$work/same"

# The deleted file: Journal admission, digest copy and salvage bundle.
deleted="$work/deleted.img"
cp "$hist/hist-deleted.img" "$deleted"
evidence "$deleted"
dv="$work/deleted.img.evidence"
ddigest=$(field "$dv" "d['evidence_digest']" || true)
crow=$(row_id "$dv" JournalNameVersion c.bin || true)
inspect_to "$work/admit2" ext-admit "$deleted" "$ddigest" "$crow"
check_out "ext-admit journal kind" "Journal" field "$work/admit2" "d['kind']"
cobs=$(field "$work/admit2" "d['observation_id']" || true)
csize=$(stat -c %s "$hist/c.bin")
csum=$(sha_of < "$hist/c.bin")
for mode in DigestVerified UnverifiedSalvage; do
  python3 - "$work/$mode.json" "$ddigest" "$crow" "$cobs" "$csize" "$mode" "$csum" <<'PY' || true
import json, sys
p, digest, row, obs, size, mode, sha = sys.argv[1:]
json.dump({"selection": {"evidence_digest": digest, "row_id": row}, "observation_id": obs,
           "mode": mode, "logical_bytes": int(size),
           "expected_sha256": sha.upper() if mode == "DigestVerified" else None,
           "acknowledge_unverified": mode == "UnverifiedSalvage"}, open(p, "w"))
PY
  inspect_to "$work/rec-$mode" ext-recover "$deleted" "$work/$mode.json" --out "$out"
done
check_out "ext-recover digest sha256sum" "$csum" \
  sh -c "sha256sum \"\$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"path\"])' '$work/rec-DigestVerified')\" | cut -d' ' -f1"
check_out "ext-recover bundle joined" "$csum" \
  sh -c "python3 -c 'import json,sys,hashlib; d=json.load(open(json.load(open(sys.argv[1]))[\"path\"])); print(hashlib.sha256(bytes.fromhex(\"\".join(s[\"hex_data\"] for s in d[\"segments\"]))).hexdigest())' '$work/rec-UnverifiedSalvage'"

# ext-session: saved and restored with the same rows.
inspect_to "$work/saved" ext-session save "$narrow" "$digest" --out "$out"
session=$(field "$work/saved" "d['path']" || true)
inspect_to "$work/restored" ext-session restore "$narrow" "$session"
check_same "ext-session same rows" field "$ev" "d['document']['rows'] and [r['id'] for r in d['document']['rows']]" -- \
  field "$work/restored" "d['rows']"
check_out "ext-session restored digest" "$digest" field "$work/restored" "d['evidence_digest']"
check_out "ext-session another image" \
  "EXT recovery/session refused: session backing identity changed" \
  refusal ext-session restore "$deleted" "$session"
python3 -c "import sys; open(sys.argv[1], 'w').write(' ' * 4097)" "$out/big.kld-ext-session.json"
check_out "ext-session 4,097 bytes" "EXT session file size outside limit" \
  refusal ext-session restore "$narrow" "$out/big.kld-ext-session.json"

check_oracle "fixtures unchanged" "$before" "$(sha256sum "$ext/census-narrow.img" "$hist/hist-deleted.img")"
finish
