#!/usr/bin/env bash
# fixtures: basic
# The fingerprint's digests equal those of head/tail of the first and last MiB.
. "$(dirname "$0")/testlib.sh"
for n in 0 1 1048576 1048577 5000000; do
  f="$KLD_FIXTURES/basic/size-$n.bin"
  out=$("$KLD_INSPECT" fingerprint "$f")
  first=$(head -c 1048576 "$f" | sha_of)
  if [ "$n" -gt 1048576 ]; then last="\"$(tail -c 1048576 "$f" | sha_of)\""; else last=null; fi
  check_eq "fingerprint $n" "{\"size\":$n,\"first_mib_sha256\":\"$first\",\"last_mib_sha256\":$last}" "$out"
done
f="$KLD_FIXTURES/basic/mixed-8m.raw"
check_eq "read whole" "$(sha_of < "$f")" "$("$KLD_INSPECT" read "$f" | sha_of)"
check_eq "read range" "$(tail -c +1000 "$f" | head -c 3000000 | sha_of)" "$("$KLD_INSPECT" read "$f" 999 3000000 | sha_of)"
err=$("$KLD_INSPECT" read "$f" 8388600 9 2>&1 >/dev/null || true)
check_eq "read past end" "read out of bounds: offset=8388600, length=9, source length=8388608" "$err"
err=$("$KLD_INSPECT" fingerprint /nonexistent/image 2>&1 >/dev/null || true)
check_eq "missing file" "source unavailable" "$err"
finish
