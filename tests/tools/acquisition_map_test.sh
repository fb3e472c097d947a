#!/usr/bin/env bash
# fixtures: acquisition-map
# Maps written through the map writer, read by kld-inspect map and by the
# independent reader kldmap_check.py (written from the format's tables): the
# same line for every intact and torn map, a refusal from both for every
# tampered copy, and kld-inspect's refusal text where it is a fixed sentence.
. "$(dirname "$0")/testlib.sh"
F=$KLD_FIXTURES/acquisition-map
ORACLE="python3 $(dirname "$0")/kldmap_check.py"

oracle_status() {  # oracle_status IMG: the independent reader's exit status
  local rc=0
  $ORACLE "$1" > /dev/null 2>&1 || rc=$?
  echo "$rc"
}
json_field() {  # json_field KEY < LINE
  python3 -c 'import json, sys; print(json.loads(sys.stdin.read())[sys.argv[1]])' "$1"
}

[ -s "$F/intact.txt" ] || failed "fixtures" "no intact maps listed in $F"
while read -r name; do
  check_oracle "oracle reads $name" 0 "$(oracle_status "$F/$name.kld.img")"
  check_same "map $name" inspect map "$F/$name.kld.img" -- $ORACLE "$F/$name.kld.img"
done < "$F/intact.txt"

# A torn tail reads as if the partial record were absent: the copies lost
# part of the last (one-entry, 89-byte) record of mixed.
intact=$($ORACLE "$F/mixed.kld.img")
intact_length=$(json_field valid_length <<< "$intact")
intact_records=$(json_field records <<< "$intact")
while read -r name; do
  check_oracle "oracle reads $name" 0 "$(oracle_status "$F/$name.kld.img")"
  check_same "map $name" inspect map "$F/$name.kld.img" -- $ORACLE "$F/$name.kld.img"
  check_out "$name ignores its partial record" "$((intact_length - 89)) $((intact_records - 1))" \
    bash -c "line=\$(\"\$KLD_INSPECT\" map '$F/$name.kld.img') && python3 -c '
import json, sys; d = json.loads(sys.argv[1]); print(d[\"valid_length\"], d[\"records\"])' \"\$line\""
done < "$F/torn.txt"

[ -s "$F/tampered.txt" ] || failed "fixtures" "no tampered maps listed in $F"
while IFS=$'\t' read -r name expected; do
  check_oracle "oracle refuses $name" 1 "$(oracle_status "$F/$name.kld.img")"
  check_out "map refuses $name" "$expected" refusal map "$F/$name.kld.img"
done < "$F/tampered.txt"

# The coverage of the alternating map lists 32 of its 40 segments.
check_out "alternating segments" "32 True" bash -c "\"\$KLD_INSPECT\" map '$F/alternating.kld.img' |
  python3 -c 'import json, sys; c = json.load(sys.stdin)[\"coverage\"]; print(len(c[\"segments\"]), c[\"details_limited\"])'"
check_out "a missing map" "No such file or directory" refusal map "$F/absent.kld.img"
finish
