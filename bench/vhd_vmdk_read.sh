#!/usr/bin/env bash
# Full guest read of a 1 GiB dynamic VHD and a 1 GiB monolithic sparse VMDK:
# `kld-inspect read IMG > /dev/null` against qemu-img converting the same
# image into its null driver (reads everything, writes nothing), in the same
# run, page cache warm. Prints the median of several runs and the ratio
# ours / qemu-img (goal: at most 1.0), and `cat` of the raw disk as the
# machine's limit. Both results are checked against the raw disk first.
#
#   KLD_BUILD_DIR=build/release bench/vhd_vmdk_read.sh [RUNS]
set -euo pipefail
runs=${1:-5}
inspect=${KLD_BUILD_DIR:-build/release}/tests/tools/kld-inspect
[ -x "$inspect" ] || { echo "no kld-inspect at $inspect (build the release preset)" >&2; exit 1; }
command -v qemu-img >/dev/null || { echo "qemu-img missing (run scripts/setup)" >&2; exit 1; }
work=${TMPDIR:-/tmp}/kld-bench-vhd-vmdk
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# 1 GiB in 64 MiB stretches: one stretch in four is zero (left unallocated by
# both formats), the rest random.
raw=$work/disk.raw
head -c $((64 << 20)) /dev/urandom > "$work/random"
: > "$raw"
for i in $(seq 0 15); do
  if [ $((i % 4)) -eq 1 ]; then head -c $((64 << 20)) /dev/zero >> "$raw"; else cat "$work/random" >> "$raw"; fi
done
rm "$work/random"
size=$(stat -c %s "$raw")
qemu-img convert -q -f raw -O vpc -o subformat=dynamic,force_size=on "$raw" "$work/disk.vhd"
"$BENCH_ROOT/tests/fixtures/qemu-vmdk.sh" -q -f raw -O vmdk "$raw" "$work/disk.vmdk"
want=$(sha256sum < "$raw" | cut -d' ' -f1)

now() { date +%s%N; }
# median_ms CMD...: runs the command $runs times, prints the median in ms.
median_ms() {
  local times=() t0 t1
  for _ in $(seq "$runs"); do
    t0=$(now)
    "$@" > /dev/null
    t1=$(now)
    times+=($(((t1 - t0) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}
qemu_null() { qemu-img convert -n -f "$1" --target-image-opts "$2" "driver=null-co,size=$size"; }
ours() { "$inspect" read "$1"; }

cat "$raw" > /dev/null
cat_ms=$(median_ms cat "$raw")
echo "raw disk: $((size >> 20)) MiB, cat ${cat_ms} ms"
for fmt in vpc:vhd vmdk:vmdk; do
  driver=${fmt%%:*} ext=${fmt#*:}
  img=$work/disk.$ext
  got=$("$inspect" read "$img" | sha256sum | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "$ext: kld-inspect read differs from the raw disk" >&2; exit 1; }
  qemu_null "$driver" "$img"
  ours_ms=$(median_ms ours "$img")
  qemu_ms=$(median_ms qemu_null "$driver" "$img")
  ratio=$(awk -v a="$ours_ms" -v b="$qemu_ms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "$ext ($(stat -c %s "$img" | awk '{ printf "%d MiB", $1 / 1048576 }') file): kld-inspect ${ours_ms} ms, qemu-img ${qemu_ms} ms, ratio ${ratio} (runs: $runs)"
done
