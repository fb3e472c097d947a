#!/usr/bin/env bash
# broken_driver_run.sh SCRIPT: runs one tests/tools/*_test.sh with KLD_INSPECT
# (set by the caller) naming a driver that exits 1 without a word. Every check
# of the script that reads the driver must then fail, and the script must go
# on to its closing line rather than stop at the first: this passes only when
# the script exits non-zero and closes with "0 passed, N failed", N > 0.
set -euo pipefail
script=$1
log=$(mktemp)
trap 'rm -rf "$log"' EXIT
rc=0
KLD_SHOW_PASSES=1 bash "$script" > "$log" 2>&1 || rc=$?
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1) || summary=
problem=
if [ "$rc" -eq 0 ]; then
  problem="$(basename "$script") exited 0 with a broken driver"
elif [ -z "$summary" ]; then
  problem="$(basename "$script") stopped (status $rc) before its closing line"
else
  read -r passes _ failures _ <<< "${summary//,/}"
  if [ "$passes" -ne 0 ]; then
    problem="$passes checks passed with a broken driver:
$(sed -n '/^PASS /p' "$log")"
  elif [ "$failures" -eq 0 ]; then
    problem="no check failed"
  fi
fi
if [ -n "$problem" ]; then
  tail -n 60 "$log"
  echo "broken-driver run of $(basename "$script"): $problem" >&2
  exit 1
fi
echo "broken-driver run of $(basename "$script"): every check failed ($summary, exit $rc)"
