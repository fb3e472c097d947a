#!/usr/bin/env bash
# Thorough lost-partition search (every 512-byte sector) over 512 MiB of
# random data, and over 512 MiB dense with boot-sector decoys (every sector
# opens with EB xx 90 and ends with 55 AA, under NTFS, exFAT and FAT names),
# against `dd bs=1M count=512` of the same image. Prints our throughput as a
# fraction of dd's (goal: at least 0.5) and the search's stop reason (it
# must end inside its 60 s limit, never by time_limit).
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
mib=$(bench_size 512 8)
img_random="$BENCH_TMP/lost-random-${mib}m.img"
img_decoys="$BENCH_TMP/lost-decoys-${mib}m.img"
[ -f "$img_random" ] || head -c $((mib << 20)) /dev/urandom > "$img_random"
if [ ! -f "$img_decoys" ]; then
  python3 - "$img_decoys" "$mib" <<'PY'
import random, sys
r = random.Random(7)
chunk = bytearray(r.randbytes(1 << 20))
names = [b"NTFS    ", b"EXFAT   ", b"MSDOS5.0"]
for s in range(0, 1 << 20, 512):
    chunk[s:s + 3] = bytes([0xEB, r.randrange(256), 0x90])
    chunk[s + 3:s + 11] = names[(s // 512) % 3]
    chunk[s + 510:s + 512] = b"\x55\xaa"
with open(sys.argv[1], "wb") as f:
    for _ in range(int(sys.argv[2])):
        f.write(chunk)
PY
fi
for img in "$img_random" "$img_decoys"; do
  summary=$("$KLD_INSPECT" lostparts "$img" --depth thorough | tail -n 1)
  stop=$(python3 -c 'import json,sys; s=json.loads(sys.argv[1])["search"]; print(s["stop"], s["read_bytes"])' "$summary")
  read -r reason bytes <<<"$stop"
  [ "$reason" != time_limit ] || bench_fail "$(basename "$img"): the search hit its time limit"
  ours=$(median_seconds "'$KLD_INSPECT' lostparts '$img' --depth thorough > /dev/null")
  ref=$(median_seconds "dd if='$img' bs=1M count=$mib of=/dev/null")
  ours_rate=$(awk -v b="$bytes" -v t="$ours" 'BEGIN {printf "%.1f", b / t / 1048576}')
  ref_rate=$(awk -v t="$ref" -v m="$mib" 'BEGIN {printf "%.1f", m / t}')
  echo "$(basename "$img"): search ${ours}s (${ours_rate} MiB/s, stop $reason), dd ${ref}s (${ref_rate} MiB/s)"
  echo "throughput ratio (ours / dd): $(ratio "$ours_rate" "$ref_rate")  goal >= 0.5"
done
