#!/usr/bin/env bash
# The storage-health commands through `kld-inspect command --serve` on a loop
# disk scripted as an NVMe disk (KLD_INSPECT_HEALTH): the context, a read
# whose report Python re-derives from the disk's replies, the refusals, the
# read evidence of a scan of its FAT volume (mkfs.fat), a cancel, flock(1)
# finding the disk's lock free after each read, and this machine's listed
# disks without an identity refused; the disk's bytes are the same after it.
. "$(dirname "$0")/testlib.sh"
here=$(dirname "$0")
for t in losetup flock mkfs.fat python3; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
work=$(mktemp -d)
device=""
cleanup() {
  [ -z "$device" ] || losetup -d "$device" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
head -c 1048576 /dev/zero > "$work/disk.img"
mkfs.fat "$work/disk.img" >/dev/null || { echo "mkfs.fat failed" >&2; exit 1; }
device=$(losetup -f --show "$work/disk.img") || { echo "losetup failed" >&2; exit 1; }
case ${XDG_RUNTIME_DIR:-} in
  /*) locks=$XDG_RUNTIME_DIR/keldara ;;
  *) locks=/tmp/keldara-$(id -u) ;;
esac
before=$(sha256sum < "$work/disk.img")
compare "serve: context, read, refusals, cancel" \
  python3 "$here/health_cmd_flow.py" "$KLD_INSPECT" "$device" "$locks"
check_oracle "the disk's bytes are unchanged" "$before" "$(sha256sum < "$work/disk.img")"
finish
