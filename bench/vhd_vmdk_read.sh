#!/usr/bin/env bash
# Full guest read of a 1 GiB dynamic VHD and a 1 GiB monolithic sparse VMDK:
# `kld-inspect read IMG > /dev/null` against qemu-img converting the same
# image into its null driver (reads everything, writes nothing), in the same
# run, page cache warm. Prints the median of several runs and the ratio
# ours / qemu-img (goal: at most 1.0), and `cat` of the raw disk as the
# machine's limit. Both results are checked against the raw disk first.
#
#   bench/vhd_vmdk_read.sh [RUNS]
BENCH_RUNS=${1:-${BENCH_RUNS:-5}}
# Program side: kld-inspect.
. "$(dirname "$0")/lib.sh"
ensure_release_build
command -v qemu-img >/dev/null || bench_fail "qemu-img missing (run scripts/setup)"
work=${TMPDIR:-/tmp}/kld-bench-vhd-vmdk
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# 1 GiB in 64 MiB stretches (1 MiB on small inputs): one stretch in four is
# zero (left unallocated by both formats), the rest random.
stretch=$(bench_size 64 1)
raw=$work/disk.raw
head -c $((stretch << 20)) /dev/urandom > "$work/random"
: > "$raw"
for i in $(seq 0 15); do
  if [ $((i % 4)) -eq 1 ]; then head -c $((stretch << 20)) /dev/zero >> "$raw"; else cat "$work/random" >> "$raw"; fi
done
rm "$work/random"
size=$(stat -c %s "$raw")
qemu-img convert -q -f raw -O vpc -o subformat=dynamic,force_size=on "$raw" "$work/disk.vhd"
"$BENCH_ROOT/tests/fixtures/qemu-vmdk.sh" -q -f raw -O vmdk "$raw" "$work/disk.vmdk"
want=$(sha256sum < "$raw" | cut -d' ' -f1)

qemu_null() { qemu-img convert -n -f "$1" --target-image-opts "$2" "driver=null-co,size=$size"; }

cat "$raw" > /dev/null
cat_s=$(median_seconds "cat '$raw'")
echo "raw disk: $((size >> 20)) MiB, cat ${cat_s}s"
for fmt in vpc:vhd vmdk:vmdk; do
  driver=${fmt%%:*} ext=${fmt#*:}
  img=$work/disk.$ext
  got=$("$KLD_INSPECT" read "$img" | sha256sum | cut -d' ' -f1)
  [ "$got" = "$want" ] || bench_fail "$ext: kld-inspect read differs from the raw disk"
  qemu_null "$driver" "$img"
  read -r ours_s qemu_s < <(median_seconds_alternating "'$KLD_INSPECT' read '$img'" "qemu_null '$driver' '$img'")
  echo "$ext ($(stat -c %s "$img" | awk '{ printf "%d MiB", $1 / 1048576 }') file): kld-inspect ${ours_s}s, qemu-img ${qemu_s}s, ratio $(ratio "$ours_s" "$qemu_s")  goal <= 1.0 (runs: $BENCH_RUNS)"
done
