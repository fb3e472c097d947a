# Sourced by tests/tools/*_test.sh: small assertion helpers.
set -euo pipefail
: "${KLD_INSPECT:?}" "${KLD_FIXTURES:?}"
FAILURES=0
PASSES=0
check_eq() {  # check_eq NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then PASSES=$((PASSES + 1)); else
    FAILURES=$((FAILURES + 1)); echo "FAIL $1: expected [$2], got [$3]" >&2; fi
}
sha_of() { sha256sum | cut -d' ' -f1; }
finish() {
  echo "$PASSES passed, $FAILURES failed"
  [ "$FAILURES" -eq 0 ]
}
