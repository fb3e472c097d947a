#!/usr/bin/env bash
# The checks of testlib.sh on hand-made comparisons: a check passes only when
# its command exits 0, a comparison only when it also ends with its end line
# and prints no mismatch; a failed check never stops the script.
set -euo pipefail
lib=$(cd "$(dirname "$0")" && pwd)/testlib.sh
passes=0
failures=0

counts() {  # counts SNIPPET: "PASSES FAILURES" after the snippet's checks
  KLD_INSPECT=false KLD_FIXTURES=/nonexistent bash -c '. "$1"; eval "$2"; echo "$PASSES $FAILURES"' \
    _ "$lib" "$1" 2>/dev/null
}
expect() {  # expect NAME "PASSES FAILURES" SNIPPET
  local got
  got=$(counts "$3") || got="the snippet stopped the script (status $?)"
  if [ "$got" == "$2" ]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAIL $1: counted [$got], expected [$2]" >&2
  fi
}

expect "a comparison that ends with its end line and no mismatch passes" "1 0" \
  'clean() { echo "$KLD_COMPARED"; }; compare x clean'
expect "a mismatch fails" "0 1" \
  'differs() { echo "size 3, istat 4"; echo "$KLD_COMPARED"; }; compare x differs'
expect "a comparison script that crashes fails" "0 1" \
  'crash() { python3 -c "raise KeyError(\"renamed key\")"; echo "$KLD_COMPARED"; }; compare x crash'
expect "a comparison script that exits 0 before its end line fails" "0 1" \
  'early() { python3 -c "import sys; sys.exit(0)"; }; compare x early'
expect "a failed step inside a pipeline fails the comparison" "0 1" \
  'step() { false | cat; echo "$KLD_COMPARED"; }; compare x step'
expect "a failed command in an assignment fails the comparison" "0 1" \
  'step() { local v; v=$(false | cat); echo "$KLD_COMPARED"; }; compare x step'
expect "check_out passes on the expected output" "1 0" 'check_out x hello echo hello'
expect "check_out fails on other output" "0 1" 'check_out x hello echo world'
expect "check_out expecting nothing fails when its command fails" "0 1" 'check_out x "" false'
expect "check_same passes on the same output" "1 0" 'check_same x echo a -- echo a'
expect "check_same fails when both commands print nothing" "0 1" 'check_same x true -- true'
expect "check_same fails when both commands fail alike" "0 1" 'check_same x false -- false'
expect "check_same fails on different output" "0 1" 'check_same x echo a -- echo b'
expect "a silent refusal does not match the expected text" "0 1" \
  'check_out x "read out of bounds" refusal read image'
expect "a refusal that succeeds fails" "0 1" 'KLD_INSPECT=true; check_out x "" refusal read image'
expect "a failed driver run kept for later is one failure" "0 1" 'inspect_to "$(mktemp -u)" ls image'
expect "the script goes on after failed checks" "1 3" \
  'check_eq a 1 2; check_eq b 1 1; check_out c x false; compare d false'
if KLD_INSPECT=false KLD_FIXTURES=/nonexistent bash -c '. "$1"; finish' _ "$lib" >/dev/null 2>&1; then
  failures=$((failures + 1))
  echo "FAIL a script that ran no check finished with status 0" >&2
else
  passes=$((passes + 1))
fi
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
