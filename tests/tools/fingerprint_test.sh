#!/usr/bin/env bash
# fixtures: basic
# The fingerprint's digests equal those of head/tail of the first and last MiB.
. "$(dirname "$0")/testlib.sh"
# An empty RAW image is refused where a source is picked.
check_out "fingerprint 0" "Select a non-empty RAW image (.img, .raw, .dd, .bin)" \
  refusal fingerprint "$KLD_FIXTURES/basic/size-0.bin"
for n in 1 1048576 1048577 5000000; do
  f="$KLD_FIXTURES/basic/size-$n.bin"
  first=$(head -c 1048576 "$f" | sha_of)
  if [ "$n" -gt 1048576 ]; then last="\"$(tail -c 1048576 "$f" | sha_of)\""; else last=null; fi
  check_out "fingerprint $n" "{\"size\":$n,\"first_mib_sha256\":\"$first\",\"last_mib_sha256\":$last}" \
    inspect fingerprint "$f"
done
f="$KLD_FIXTURES/basic/mixed-8m.raw"
check_out "read whole" "$(sha_of < "$f")" inspect_sha read "$f"
check_out "read range" "$(tail -c +1000 "$f" | head -c 3000000 | sha_of)" inspect_sha read "$f" 999 3000000
check_out "read past end" "read out of bounds: offset=8388600, length=9, source length=8388608" \
  refusal read "$f" 8388600 9
check_out "missing file" "source unavailable" refusal fingerprint /nonexistent/image
finish
