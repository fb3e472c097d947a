#!/usr/bin/env bash
# fixtures: usn
# A quick scan with change-journal evidence saved and reopened through
# `kld-inspect command --serve`, as the window does it (scan_gates_flow.py):
# a copy of the change-journal volume (the fixture's mtime kept) scanned
# with usnJournal, saved onto a second disk (the fake topology) as the
# verified-reconnect format, reopened with open_session by another driver
# process. The rows come back with their content: a deleted file recovered
# from the reopened session has the bytes The Sleuth Kit's icat reads from
# its MFT record. Nothing reopened is written to.
. "$(dirname "$0")/testlib.sh"
for t in python3 sha256sum icat istat; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup)" >&2; exit 1; }
done
here=$(dirname "$0")
dir=$KLD_FIXTURES/usn/reconnect
# On the build tree's file system, which stands on a block device.
W=$(mktemp -d "$(dirname "$KLD_FIXTURES")/usn-reopen.XXXXXX")
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/img" "$W/second"
cp -p "$dir/usn.img" "$W/img/usn.img"
before=$(sha_of < "$dir/usn.img")
# The deleted file's MFT record as the fixture gave it (istat at build time),
# deleted now.
record=$(awk '$4 == "victim.txt" { print $1 }' "$dir/identities.txt")
check_oracle "istat: victim.txt's record is no longer in use" "Not Allocated" \
  "$(istat "$W/img/usn.img" "${record:-0}" | awk '/^Not Allocated File$|^Allocated File$/ { sub(/ File$/, ""); print; exit }')"
export KLD_INSPECT_TOPOLOGY="$W/second=4000000"
compare "a journal session saved and reopened by another process, with its content" \
  python3 "$here/scan_gates_flow.py" usn "$KLD_INSPECT" "$W/img/usn.img" "$W/second" \
  victim.txt "${record:-0}"
check_oracle "the fixture is unchanged" "$before" "$(sha_of < "$dir/usn.img")"
finish
