#!/usr/bin/env bash
# The storage inventory of a machine with 16 GPT loop disks of two partitions
# each: kld-inspect inventory against lsblk -J -b -O (which also probes the
# file systems), median of 50 runs each in turn. Both must list the same 16
# disks and 32 partitions. Prints our time as a fraction of lsblk's (goal: at
# most 1.5). Needs root (losetup, addpart).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
BENCH_RUNS=${BENCH_RUNS_INVENTORY:-50}
for tool in lsblk losetup addpart delpart sgdisk python3; do
  command -v "$tool" >/dev/null || bench_fail "$tool missing (run scripts/setup)"
done
work=$(mktemp -d "$BENCH_TMP/inventory-XXXXXX")
loops=()
cleanup() {
  for l in "${loops[@]}"; do delpart "$l" 1 2>/dev/null || true; delpart "$l" 2 2>/dev/null || true
    losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for i in $(seq 1 16); do
  img="$work/disk$i.img"
  truncate -s 24M "$img"
  sgdisk -n1:2048:10239 -t1:8300 -n2:10240:0 -t2:0700 "$img" >/dev/null
  l=$(losetup -f --show "$img")
  loops+=("$l")
  # This kernel may read no partition tables: the partitions go in by sector.
  addpart "$l" 1 2048 8192
  addpart "$l" 2 10240 38879
done
names=$(printf '%s\n' "${loops[@]}" | sed 's#.*/##' | sort)
ours_names=$("$KLD_INSPECT" inventory | python3 -c "
import json, sys
d = json.load(sys.stdin)
loops = set(sys.argv[1].split())
print('\n'.join(sorted(x['UniqueId'] for x in d['disks'] if x['UniqueId'] in loops)))
print(sum(1 for p in d['partitions'] if p['KernelName'][:-2] in loops))" "$names")
ref_names=$(lsblk -J -b -O "${loops[@]}" | python3 -c "
import json, sys
d = json.load(sys.stdin)['blockdevices']
print('\n'.join(sorted(x['kname'] for x in d)))
print(sum(len(x.get('children', [])) for x in d))")
if [ "$ours_names" != "$ref_names" ] || [ "$(echo "$ref_names" | tail -1)" != 32 ]; then
  { echo "$ours_names"; echo "--"; echo "$ref_names"; } >&2
  bench_fail "the two listings differ ($KLD_INSPECT inventory, lsblk)"
fi
read -r ours ref < <(median_seconds_alternating "'$KLD_INSPECT' inventory > /dev/null" \
  "lsblk -J -b -O > /dev/null")
echo "16 GPT loop disks: kld-inspect inventory ${ours}s, lsblk -J -b -O ${ref}s"
echo "time ratio (ours / lsblk): $(ratio "$ours" "$ref")  goal <= 1.5"
