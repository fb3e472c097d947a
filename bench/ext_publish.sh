#!/usr/bin/env bash
# EXT output publication: 8 and 32 MiB held in memory, published through the
# partial, flush, read-back digest and rename-without-replacing path, against
# `dd bs=64k conv=fsync` of the same bytes into the same folder followed by
# sha256sum of the copy. The digests must agree; prints our time as a
# fraction of theirs (goal: at most 1.5).
# Program side: kld-ext-publish-bench.
. "$(dirname "$0")/lib.sh"
BENCH_BIN=$(bench_driver kld-ext-publish-bench)
for t in dd sha256sum python3; do
  command -v "$t" >/dev/null || bench_fail "$t missing (run scripts/setup)"
done
# The folder must be on a block device: a folder in memory holds no disk.
out="$BENCH_ROOT/build/bench-ext-publish"
rm -rf "$out"
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT

for mib in 8 32; do
  in="$out/in-$mib.bin"
  python3 -c "import os,sys; sys.stdout.buffer.write(os.urandom($mib << 20))" > "$in"
  want=$(sha256sum "$in" | cut -d' ' -f1)
  line=$("$BENCH_BIN" "$in" "$out" "ours-$mib.bin")
  read -r _ got _ bytes <<<"$line"
  [ "$got" = "$want" ] && [ "$bytes" = $((mib << 20)) ] ||
    bench_fail "publication of $mib MiB gave: $line (want $want)"
  cmp "$in" "$out/ours-$mib.bin" || bench_fail "published bytes differ"
  [ ! -e "$out/ours-$mib.bin.partial" ] || bench_fail "partial left behind"
  rm -f "$out/ours-$mib.bin"
  read -r ours ref <<<"$(median_seconds_alternating \
    "rm -f '$out/o.bin'; '$BENCH_BIN' '$in' '$out' o.bin" \
    "rm -f '$out/d.bin'; dd if='$in' of='$out/d.bin' bs=64k conv=fsync status=none && sha256sum '$out/d.bin'")"
  echo "$mib MiB: publish_ext_output ${ours}s, dd conv=fsync + sha256sum ${ref}s"
  echo "$mib MiB time ratio (ours / dd + sha256sum): $(ratio "$ours" "$ref")  goal <= 1.5"
done
