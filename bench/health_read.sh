#!/usr/bin/env bash
# Storage-health reads through `command --serve` on a loop disk scripted as
# an NVMe disk whose two requests each answer after a scripted delay: 200
# reads one after the other against the floor of their scripted waits, slept
# in the same run (goal: at most 1.05), and reads of a disk that answers
# after 3 s cancelled once in: cancel to reply (goal: at most 100 ms, two
# wait steps). Needs root (losetup).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
for t in losetup python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
READS=${HEALTH_READS:-200}
DELAY=${HEALTH_DELAY_MS:-10}
CANCELS=${HEALTH_CANCELS:-20}
img="$BENCH_TMP/health-read-disk.img"
head -c 1048576 /dev/zero > "$img"
device=$(losetup -f --show "$img") || bench_fail "losetup failed"
locks=$(mktemp -d)
trap 'losetup -d "$device" 2>/dev/null || true; rm -rf "$locks"' EXIT
out=$(XDG_RUNTIME_DIR=$locks python3 "$BENCH_ROOT/bench/health_read_client.py" \
  "$KLD_INSPECT" "$device" "$READS" "$DELAY" "$CANCELS") || bench_fail "the client failed"
read -r _ ours floor < <(grep '^reads ' <<<"$out")
read -r _ p50 max < <(grep '^cancel ' <<<"$out")
[ -n "${floor:-}" ] && [ -n "${max:-}" ] || bench_fail "the client printed nothing"
echo "health_read: $READS reads in ${ours}s; their scripted waits (2 x ${DELAY} ms each) ${floor}s"
echo "health_read: ratio reads/floor $(ratio "$ours" "$floor")  goal <= 1.05"
echo "health_read: cancel to reply over $CANCELS cancels: p50 ${p50} ms, max ${max} ms  goal <= 100"
