#!/usr/bin/env bash
# The change-journal evidence of one NTFS volume whose $J holds 64 MiB and
# 100,000 events: the whole kld-inspect usn process (the bounded read, the
# index, the walked deleted files offered to it and the journal-only
# assessment) against the whole usnjls process listing the same journal, in
# the same run on the same image; then the whole kld-inspect scan --mode
# quick --usn against fls -r -p and usnjls run one after the other (the walk
# and the journal listing). Both sides are whole processes: nothing is
# subtracted from either. Both must list the same number of events first.
# Usage: bench/usn.sh [RUNS]   (needs mkntfs and ntfscp; no mount)
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
BENCH_RUNS=${1:-$BENCH_RUNS}
inspect=$KLD_INSPECT
# The journal's events and MiB (2,000 and 4 on small inputs).
events=$(bench_size 100000 2000)
j_mib=$(bench_size 64 4)
work=$BENCH_TMP/usn
img=$work/usn-$events-$j_mib-400m.img
ensure_release_build
for t in mkntfs ntfscp usnjls python3 "$inspect"; do
  command -v "$t" >/dev/null || bench_fail "missing: $t"
done
mkdir -p "$work"
if [ ! -f "$img.done" ]; then
  rm -f "$img"
  # Room for $J and its copy in the unnamed stream (64 MiB each) and $Max.
  truncate -s 400M "$img"
  mkntfs -F -q -f -s 512 -c 4096 "$img" >/dev/null 2>&1
  echo "building a $j_mib MiB journal of $events events (once; kept in $work)" >&2
  python3 - "$work/J" "$events" "$j_mib" <<'PY'
import struct, sys
out = bytearray()
t = 133_500_000_000_000_000
size = int(sys.argv[3]) << 20
for n in range(int(sys.argv[2])):
    record = 1000 + n // 2
    reason = 0x100 if n % 2 == 0 else 0x80000200
    name = f"{record:08d}-" + "n" * 240 + ".txt"
    n16 = name.encode("utf-16-le")
    length = (60 + len(n16) + 7) & ~7
    if len(out) % 4096 + length > 4096:
        out += bytes(4096 - len(out) % 4096)
    t += 1
    head = struct.pack("<IHHQQQQIIIIHH", length, 2, 0, record | 1 << 48, 5 | 5 << 48, len(out), t,
                       reason, 0, 0, 0x20, len(n16), 60)
    out += (head + n16).ljust(length, b"\0")
assert len(out) <= size, len(out)
out += bytes(size - len(out))
open(sys.argv[1], "wb").write(out)
PY
  python3 -c 'import struct, sys; sys.stdout.buffer.write(struct.pack("<QQQQ", 128 << 20, 8 << 20, 0x01DA0123456789AB, 0))' > "$work/max.bin"
  ntfscp -f -q -N '$Max' "$img" "$work/max.bin" '/$Extend/$UsnJrnl' || bench_fail "ntfscp of \$Max"
  ntfscp -f -q -N '$J' "$img" "$work/J" '/$Extend/$UsnJrnl' || bench_fail "ntfscp of \$J"
  # where usnjls reads it
  ntfscp -f -q "$img" "$work/J" '/$Extend/$UsnJrnl' || bench_fail "ntfscp of the unnamed stream"
  rm -f "$work/J" "$work/max.bin"
  touch "$img.done"
fi

summary=$("$inspect" usn "$img" | tail -1) || bench_fail "kld-inspect usn $img"
ours_events=$("$inspect" usn "$img" --events | grep -c '^{"event":') || bench_fail "kld-inspect usn --events $img"
usnjls "$img" > "$work/usnjls.txt" || bench_fail "usnjls $img"
bench_agree "journal events listed" "$ours_events" "$(wc -l < "$work/usnjls.txt")"
cat "$img" > /dev/null  # warm the page cache for both
read -r with t <<< "$(median_seconds_alternating "'$inspect' usn '$img'" "usnjls '$img'")"
echo "kld-inspect usn: $summary"
echo "median of $BENCH_RUNS runs: kld-inspect usn ${with} s, usnjls ${t} s (whole processes)"
echo "ratio (kld-inspect usn / usnjls): $(ratio "$with" "$t") (goal: at most 0.5)"

# The same journal through the whole quick scan, against the walk and the
# journal listing of the same image. The journal-only rows show that the
# journal was read and assessed.
only=$("$inspect" scan "$img" --mode quick --usn | grep -c '"origin":"journal"' || true)
[ "$only" -gt 0 ] || bench_fail "the --usn scan listed no journal-only row"
read -r scan_with ref <<< "$(median_seconds_alternating "'$inspect' scan '$img' --mode quick --usn" \
  "fls -r -p '$img' && usnjls '$img'")"
echo "median of $BENCH_RUNS runs: kld-inspect scan --mode quick --usn ${scan_with} s ($only journal-only rows), fls -r -p + usnjls ${ref} s"
echo "ratio (scan --usn / fls + usnjls): $(ratio "$scan_with" "$ref")"
