#!/usr/bin/env bash
# The command driver speaks to the program's dispatcher as the window does:
# one reply per call, in order for pairs and by id for --serve.
. "$(dirname "$0")/testlib.sh"
here=$(dirname "$0")

compare "serve: 500 interleaved requests" python3 "$here/command_flow.py" "$KLD_INSPECT" 500

check_out "pairs in order" \
'{"command":"split_input_available","ok":true,"reply":true}
{"command":"Get_scan_state","ok":false,"error":"Command Get_scan_state not found"}
{"command":"open_session","ok":false,"error":"invalid args `path` for command `open_session`: command open_session missing required key path"}' \
  inspect command split_input_available '{}' Get_scan_state '{}' open_session '{}'
check_out "usage" "usage: kld-inspect command [--data DIR] [--ask keep|overwrite|skip] [--scan-progress] (NAME JSON | @wait-scan)... | command [--data DIR] [--ask keep|overwrite|skip] [--scan-progress] --serve" \
  refusal command split_input_available
finish
