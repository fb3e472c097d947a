#!/usr/bin/env bash
# fixtures: ext-evidence ext-history
# The replies the page suites hold (ui/tests/browser/healthReplies.json,
# ui/tests/unit/extReplies.json) are what the program answers now: each
# storage-health case asked again of `kld-inspect command` over a loop disk
# scripted as the same NVMe disk, each EXT evidence document read again from
# its fixture image (recorded_replies.py). A change of the program's replies
# fails here until the files are written anew from it:
#   python3 tests/tools/recorded_replies.py DRIVER FIXTURES /dev/loopN \
#     ui/tests/browser/healthReplies.json ui/tests/unit/extReplies.json --write
. "$(dirname "$0")/testlib.sh"
here=$(dirname "$0")
root=${KLD_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
command -v losetup >/dev/null && command -v python3 >/dev/null ||
  { echo "missing tool: losetup or python3 (run scripts/setup)" >&2; exit 1; }
work=$(mktemp -d)
device=""
trap 'if [ -n "$device" ]; then losetup -d "$device" || true; fi; rm -rf "$work"' EXIT
# The scripted disk: a loop device of 1 MiB, as the recording's loop0 was.
truncate -s 1M "$work/disk.img"
device=$(losetup -f --show "$work/disk.img") || { echo "losetup failed" >&2; exit 1; }
compare "the recorded replies are the program's" python3 "$here/recorded_replies.py" "$KLD_INSPECT" \
  "$KLD_FIXTURES" "$device" "$root/ui/tests/browser/healthReplies.json" "$root/ui/tests/unit/extReplies.json"
finish
