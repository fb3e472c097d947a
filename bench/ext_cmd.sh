#!/usr/bin/env bash
# The EXT review through commands. First, read_ext_evidence answered by
# `kld-inspect command --serve` (the image registered by open_disk_image in
# the same run) against `kld-inspect ext-evidence` on the same image, the
# 4,000-name ext4 volume of bench/ext_evidence.sh: the reply's report must be
# the very document ext-evidence prints. Goal: at most 1.05 times its time.
# Both run under the same small python3 client. Then the reply encoders
# alone, like with like: one run of the encoders' program writing the
# evidence reply of a 16,384-row report and a 64 KiB preview reply once
# (bench/drivers/ext_reply_bench.cpp), against one run of `jq -c .` of the
# same evidence reply plus one of `xxd -p` of the same 64 KiB: each side
# starts its processes and writes its text. Goal: no slower.
# Program side: kld-inspect, kld-ext-reply-bench.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in jq xxd python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
img="$BENCH_TMP/ext-evidence-4000.img"
if [ ! -f "$img" ]; then
  # bench/ext_evidence.sh builds the volume (and measures its own road).
  bash "$BENCH_ROOT/bench/ext_evidence.sh" >/dev/null || bench_fail "bench/ext_evidence.sh failed"
fi
[ -f "$img" ] || bench_fail "no EXT evidence image at $img"
dir="$BENCH_TMP/ext-cmd"
mkdir -p "$dir"
# Disk reservations of this run only: others on the machine reserve the same
# disks in the shared runtime folder.
export XDG_RUNTIME_DIR="$dir/run"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
client="$BENCH_ROOT/bench/ext_cmd_client.py"
# Both answers agree: the serve reply's report is ext-evidence's document.
python3 "$client" serve "$KLD_INSPECT" "$img" "$dir/serve.out" || bench_fail "command --serve failed"
python3 "$client" direct "$KLD_INSPECT" "$img" "$dir/evidence.out" || bench_fail "ext-evidence failed"
python3 - "$dir/serve.out" "$dir/evidence.out" <<'PY' || bench_fail "the two answers differ"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
read = lines[0]
if not read["ok"]:
    sys.exit(f"read_ext_evidence: {read['error']}")
line = open(sys.argv[2], encoding="utf-8").read().rstrip("\n")
head = '{"evidence_digest":"' + "x" * 64 + '","document":'
document = line[len(head):-1]
ours = json.dumps(read["reply"]["report"], ensure_ascii=False, separators=(",", ":"))
theirs = json.dumps(json.loads(document), ensure_ascii=False, separators=(",", ":"))
if ours != theirs or read["reply"]["evidence_digest"] != json.loads(line)["evidence_digest"]:
    sys.exit("the serve reply's report is not ext-evidence's document")
PY
read -r ours ref <<< "$(median_seconds_alternating \
  "python3 '$client' serve '$KLD_INSPECT' '$img'" \
  "python3 '$client' direct '$KLD_INSPECT' '$img'")"
echo "read_ext_evidence through --serve ${ours}s, kld-inspect ext-evidence ${ref}s"
echo "time ratio (serve / ext-evidence): $(ratio "$ours" "$ref")  goal <= 1.05"

# The encoders alone.
BENCH_BIN=$(bench_driver kld-ext-reply-bench)
rm -f "$dir/evidence.json" "$dir/range.json"
encoded=$("$BENCH_BIN" "$dir" 1) || bench_fail "$BENCH_BIN $dir 1: the reply encoders failed"
[ -s "$dir/evidence.json" ] && [ -s "$dir/range.json" ] || bench_fail "$BENCH_BIN $dir 1 wrote no replies"
python3 - "$dir/range.json" "$dir/range.bin" <<'PY' || bench_fail "no preview bytes"
import json, sys
d = json.load(open(sys.argv[1]))
open(sys.argv[2], "wb").write(bytes.fromhex(d["segments"][0]["hex_data"]))
PY
# jq's compact text of the reply is the reply itself.
jq -c . "$dir/evidence.json" | head -c -1 | cmp -s - "$dir/evidence.json" ||
  bench_fail "jq -c . does not give the reply's bytes"
[ "$(xxd -p "$dir/range.bin" | tr -d '\n')" = "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["segments"][0]["hex_data"])' "$dir/range.json")" ] ||
  bench_fail "xxd -p does not give the preview's hex"
read -r ours tools <<< "$(median_seconds_alternating "'$BENCH_BIN' '$dir' 1" \
  "jq -c . '$dir/evidence.json' > /dev/null; xxd -p '$dir/range.bin' > /dev/null")"
echo "16,384-row evidence reply and 64 KiB preview, one process each side: encoders ${ours}s, jq -c . plus xxd -p ${tools}s"
echo "time ratio (encoders / (jq + xxd)): $(ratio "$ours" "$tools")  goal <= 1.0"
