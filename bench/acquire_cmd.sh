#!/usr/bin/env bash
# The rescue tools through the commands against the driver's direct road, in
# the same run on the same input:
# - imaging a 2 GiB page-cached RAW file through `kld-inspect command
#   --serve` (open_disk_image, start_acquisition, acquisition_status every
#   500 ms as the front end polls) against `kld-inspect acquire` of the same
#   file to the same folder (bench/acquire.sh's road); both figures are the
#   run's own copy time (its final elapsed_ms), so the poll's half-second
#   granularity does not count; goal: at least 0.97 of acquire's bytes per
#   second. dd bs=1M conv=fsync of the same file is printed beside them.
# - a thorough lost-partition search of 512 MiB of random data through the
#   commands (open_disk_image, find_lost_partitions) against `kld-inspect
#   lostparts --depth thorough`, whole runs; goal: at most 1.05 of its time.
# A fake topology puts the source and destination folders on two disks.
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
MIB=${ACQUIRE_BENCH_MIB:-2048}
BENCH_RUNS=${BENCH_RUNS:-3}
root="$BENCH_TMP/acquire-cmd"
mkdir -p "$root/src" "$root/dst"
src="$root/src/source.img"
[ "$(stat -c %s "$src" 2>/dev/null || echo 0)" -eq $((MIB * 1048576)) ] ||
  head -c $((MIB * 1048576)) /dev/urandom > "$src"
cat "$src" > /dev/null
export KLD_INSPECT_TOPOLOGY="$root/src=1;$root/dst=2"
want=$(sha256sum "$src" | cut -d' ' -f1)

# One imaging run through --serve: prints the run's elapsed_ms after
# checking that it ended complete with every byte rescued.
cat > "$root/serve.py" <<'PY'
import json, subprocess, sys, time
driver, source, image = sys.argv[1:4]
proc = subprocess.Popen([driver, "command", "--serve"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True, bufsize=1)
n = 0
def call(command, args):
    global n
    n += 1
    proc.stdin.write(json.dumps({"id": n, "command": command, "args": args}) + "\n")
    proc.stdin.flush()
    reply = json.loads(proc.stdout.readline())
    if reply["id"] != n or not reply["ok"]:
        sys.exit(f"{command}: {reply}")
    return reply["reply"]
source_id = call("open_disk_image", {"path": source})["source"]["id"]
ticket = call("start_acquisition", {"sourceId": source_id, "path": image, "resume": False,
                                    "retry": True})
while True:
    status = call("acquisition_status", {"ticket": ticket})
    if status["state"] not in ("verifying", "running", "paused", "stopping"):
        break
    time.sleep(0.5)
proc.stdin.close()
proc.wait()
p = status["progress"]
if (status["state"], status["stop"]) != ("finished", "complete") or p["rescued"] != p["total"]:
    sys.exit(f"not complete: {status}")
print(p["elapsed_ms"])
PY
clean() { rm -f "$root/dst/$1.kld.img" "$root/dst/$1.kld.img.kldmap"; }
serve_ms() {
  clean c
  python3 "$root/serve.py" "$KLD_INSPECT" "$src" "$root/dst/c.kld.img"
}
acquire_ms() {
  clean a
  "$KLD_INSPECT" acquire "$src" "$root/dst/a.kld.img" --no-image-digest | python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin if l.strip()]
if lines[-1]["acquisition"]["outcome"] != "complete":
    sys.exit(f"not complete: {lines[-1]}")
print([l for l in lines if "progress" in l][-1]["progress"]["elapsed_ms"])'
}

# Both roads image the source exactly, or there is no figure.
serve_ms > /dev/null || bench_fail "the imaging through the commands"
bench_agree "image digests" "$(sha256sum < "$root/dst/c.kld.img" | cut -d' ' -f1)" "$want"
acquire_ms > /dev/null || bench_fail "kld-inspect acquire"
bench_agree "image digests (acquire)" "$(sha256sum < "$root/dst/a.kld.img" | cut -d' ' -f1)" "$want"
ours=() theirs=()
for ((i = 0; i < BENCH_RUNS; i++)); do
  ours+=("$(serve_ms)") || bench_fail "the imaging through the commands"
  theirs+=("$(acquire_ms)") || bench_fail "kld-inspect acquire"
done
ours_s=$(printf '%s\n' "${ours[@]}" | awk '{print $1 * 1000}' | median_text)
theirs_s=$(printf '%s\n' "${theirs[@]}" | awk '{print $1 * 1000}' | median_text)
dd=$(median_seconds "rm -f '$root/dst/dd.img' && dd if='$src' of='$root/dst/dd.img' bs=1M conv=fsync status=none")
echo "acquire ${MIB} MiB: commands ${ours_s}s, kld-inspect acquire ${theirs_s}s, dd ${dd}s (load $(cut -d' ' -f1 /proc/loadavg))"
echo "acquire ratio (commands / acquire bytes per second): $(ratio "$theirs_s" "$ours_s")  goal >= 0.97"
echo "acquire ratio (commands / dd bytes per second): $(ratio "$dd" "$ours_s")"
rm -rf "$root/dst"

# The thorough search.
search_mib=$(bench_size 512 8)
img="$BENCH_TMP/lost-random-${search_mib}m.img"
[ -f "$img" ] || head -c $((search_mib << 20)) /dev/urandom > "$img"
cat "$img" > /dev/null
find_args="{\"sourceId\":\"image-1\",\"sector\":512,\"depth\":\"thorough\",\"start\":\"0\",\"end\":null}"
cmd_search="'$KLD_INSPECT' command open_disk_image '{\"path\":\"$img\"}' find_lost_partitions '$find_args'"
ours_stop=$(eval "$cmd_search" | python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin]
r = lines[-1]
if not r["ok"]:
    sys.exit(r["error"])
print(r["reply"]["stop"], r["reply"]["examined_sectors"])')
their_stop=$("$KLD_INSPECT" lostparts "$img" --depth thorough | tail -n 1 | python3 -c '
import json, sys
s = json.load(sys.stdin)["search"]
print(s["stop"], s["examined_sectors"])')
bench_agree "search stop and sectors" "$ours_stop" "$their_stop"
read -r ours_search theirs_search < <(median_seconds_alternating "$cmd_search" \
  "'$KLD_INSPECT' lostparts '$img' --depth thorough")
echo "thorough search $search_mib MiB: commands ${ours_search}s, kld-inspect lostparts ${theirs_search}s"
echo "search ratio (commands / lostparts time): $(ratio "$ours_search" "$theirs_search")  goal <= 1.05"
