#!/usr/bin/env bash
# Requests through the command driver's --serve (the dispatcher's road: read
# a line, decode it, dispatch, answer, write) against jq re-emitting the same
# reply lines: 100,000 availability probes. Goal: at least half of jq's lines
# per second. Then the imaging job's status asked while 16 command bodies
# hold threads of the pool: goal p99 under 5 ms.
# Program side: kld-inspect, kld-dispatch-bench.
. "$(dirname "$0")/lib.sh"
ensure_release_build
command -v jq >/dev/null || bench_fail "jq is missing (scripts/setup installs it)"
N=${BENCH_DISPATCH_REQUESTS:-100000}
req="$BENCH_TMP/dispatch-requests.jsonl"
out="$BENCH_TMP/dispatch-replies.jsonl"
python3 - "$N" > "$req" <<'PY'
import json, sys
names = ["ext_evidence_available", "split_input_available"]
for i in range(int(sys.argv[1])):
    print(json.dumps({"id": i, "command": names[i % 2], "args": {}}, separators=(",", ":")))
PY
# Both sides once, checked: every request answered true once, and jq's lines
# equal ours.
"$KLD_INSPECT" command --serve < "$req" > "$out"
python3 - "$N" "$out" <<'PY'
import json, sys
n, path = int(sys.argv[1]), sys.argv[2]
seen = set()
for line in open(path):
    r = json.loads(line)
    if r.get("ok") is not True or r.get("reply") is not True:
        sys.exit(f"unexpected reply {line.strip()}")
    seen.add(r["id"])
if seen != set(range(n)):
    sys.exit(f"{n - len(seen)} requests without a reply")
PY
jq -c . < "$out" | cmp - "$out" || bench_fail "jq's lines differ from the driver's"
read -r ours theirs < <(median_seconds_alternating \
  "\"$KLD_INSPECT\" command --serve < \"$req\" > /dev/null" "jq -c . < \"$out\" > /dev/null")
echo "dispatch: $N requests in ${ours}s; jq re-emits them in ${theirs}s"
echo "lines per second against jq: $(ratio "$theirs" "$ours") (goal >= 0.5)"
POOL_BIN=$(bench_driver kld-dispatch-bench)
read -r asks p50 p99 max holders < <("$POOL_BIN" 16 20000) || bench_fail "the pool driver failed"
[ -n "${p99:-}" ] || bench_fail "the pool driver printed no figure"
echo "acquisition_status with $holders bodies holding the pool: $asks asks, p50 ${p50} us, p99 ${p99} us, max ${max} us (goal p99 < 5000 us)"
