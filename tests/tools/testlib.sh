# shellcheck shell=bash
# Sourced by tests/tools/*_test.sh: the checks.
#
# Every check counts one pass or one failure and the script goes on after a
# failure, so its closing line counts them all. A check that cannot compare
# (the driver, an independent tool or a comparison script failed, stopped
# early or printed nothing where it must print) is a failure, never a pass.
#
# KLD_INSPECT names the driver. Pointed at a program that fails without a
# word (`false`), every check that reads the driver fails: the CTest tests
# inspect-*-broken-driver run each script that way (broken_driver_run.sh).
# Checks that read only the fixtures and the independent tools go through
# check_oracle and are counted apart.
set -euo pipefail
shopt -s inherit_errexit
: "${KLD_INSPECT:?}" "${KLD_FIXTURES:?}"
PASSES=0
FAILURES=0
ORACLE_PASSES=0
ORACLE_FAILURES=0
# The last line every comparison prints: one that stopped early never does.
export KLD_COMPARED="--- compared ---"

passed() {  # passed NAME
  PASSES=$((PASSES + 1))
  if [ -n "${KLD_SHOW_PASSES:-}" ]; then echo "PASS $1" >&2; fi
}
failed() {  # failed NAME TEXT
  FAILURES=$((FAILURES + 1))
  echo "FAIL $1: $2" >&2
}

# check_eq NAME EXPECTED ACTUAL: two values the caller computed. Use it where
# EXPECTED is a literal or an independent tool's answer that a failed driver
# run cannot print; anything else goes through compare.
check_eq() {
  if [ "$2" == "$3" ]; then passed "$1"; else failed "$1" "expected [$2], got [$3]"; fi
}

# compare NAME COMMAND [ARG...]: the one way a comparison runs. COMMAND runs
# in a subshell with errexit and pipefail and prints one line per mismatch,
# then "$KLD_COMPARED" as its last line. The check fails when COMMAND exits
# non-zero, when that end line is missing (it stopped early) or when it
# printed any mismatch.
compare() {
  local name=$1 out rc
  shift
  set +e
  out=$(set -euo pipefail; "$@")
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    failed "$name" "the comparison exited with status $rc${out:+ after printing: $out}"
  elif [ "${out##*$'\n'}" != "$KLD_COMPARED" ]; then
    failed "$name" "the comparison ended without its end line${out:+; it printed: $out}"
  else
    out=${out%"$KLD_COMPARED"}
    out=${out%$'\n'}
    if [ -z "$out" ]; then passed "$name"; else failed "$name" "$out"; fi
  fi
}

# check_out NAME EXPECTED COMMAND [ARG...]: COMMAND succeeds and prints
# EXPECTED (which may be empty: then it must succeed and print nothing).
check_out() {
  local name=$1
  shift
  compare "$name" output_is "$@"
}
output_is() {  # output_is EXPECTED COMMAND...: the comparison behind check_out
  local expected=$1 got
  shift
  got=$("$@")
  if [ "$got" != "$expected" ]; then echo "expected [$expected], got [$got]"; fi
  echo "$KLD_COMPARED"
}

# check_same NAME COMMAND_A... -- COMMAND_B...: both commands succeed, print
# something, and print the same.
check_same() { two_outputs same "$@"; }
# check_differ NAME COMMAND_A... -- COMMAND_B...: both commands succeed, each
# prints something, and they print different things.
check_differ() { two_outputs differ "$@"; }
two_outputs() {  # two_outputs same|differ NAME COMMAND_A... -- COMMAND_B...
  local want=$1 name=$2 first=()
  shift 2
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do first+=("$1"); shift; done
  [ "$#" -gt 0 ] || { failed "$name" "check_$want needs two commands parted by --"; return 0; }
  shift
  compare "$name" outputs_compared "$want" "${#first[@]}" "${first[@]}" "$@"
}
outputs_compared() {  # outputs_compared same|differ N COMMAND_A(N words) COMMAND_B...
  local want=$1 n=$2 a b
  shift 2
  a=$("${@:1:n}")
  shift "$n"
  b=$("$@")
  if [ -z "$a" ]; then echo "the first command printed nothing"; fi
  if [ "$want" == same ] && [ "$a" != "$b" ]; then echo "outputs differ: [$a] and [$b]"; fi
  if [ "$want" == differ ] && [ -z "$b" ]; then echo "the second command printed nothing"; fi
  if [ "$want" == differ ] && [ "$a" == "$b" ]; then echo "outputs are the same: [$a]"; fi
  echo "$KLD_COMPARED"
}

# check_oracle NAME EXPECTED ACTUAL: a fact about a fixture that only the
# independent tools give (no driver output): counted apart from the driver's
# checks, and a failure fails the script all the same.
check_oracle() {
  if [ "$2" == "$3" ]; then
    ORACLE_PASSES=$((ORACLE_PASSES + 1))
  else
    ORACLE_FAILURES=$((ORACLE_FAILURES + 1))
    echo "FAIL $1 (independent tool): expected [$2], got [$3]" >&2
  fi
}

# inspect ARG...: the driver's standard output; fails when the driver fails
# or prints nothing.
inspect() {
  local out
  out=$(mktemp)
  if ! "$KLD_INSPECT" "$@" > "$out"; then
    rm -f "$out"
    echo "kld-inspect $* failed" >&2
    return 1
  fi
  if [ ! -s "$out" ]; then
    rm -f "$out"
    echo "kld-inspect $* printed nothing" >&2
    return 1
  fi
  cat "$out"
  rm -f "$out"
}

# inspect_to FILE ARG...: the driver's output kept for later checks. A run
# that fails or prints nothing is one failure and leaves no FILE, so each
# check that reads FILE fails too.
inspect_to() {
  local file=$1
  shift
  rm -f "$file"
  if "$KLD_INSPECT" "$@" > "$file.part" && [ -s "$file.part" ]; then
    mv "$file.part" "$file"
  else
    rm -f "$file.part"
    failed "kld-inspect $*" "the driver failed or printed nothing"
  fi
}

# refusal ARG...: the driver's error text where it must refuse. Fails when
# the driver succeeds.
refusal() {
  local err rc=0
  err=$("$KLD_INSPECT" "$@" 2>&1 >/dev/null) || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "kld-inspect $* succeeded where it must refuse" >&2
    return 1
  fi
  printf '%s\n' "$err"
}

# refusal_kind ARG...: the refusal's text before its first colon.
refusal_kind() {
  local err
  err=$(refusal "$@")
  printf '%s\n' "${err%%:*}"
}

sha_of() { sha256sum | cut -d' ' -f1; }
# disks_of_folder FOLDER: the whole disks under its file system, as disk
# numbers ((major << 20) | minor), comma-separated (findmnt, lsblk).
disks_of_folder() {
  local src
  src=$(findmnt -n -o SOURCE -T "$1")
  lsblk -s -n -r -o MAJ:MIN,TYPE "$src" | awk '$2 == "disk" { split($1, n, ":"); print n[1] * 1048576 + n[2] }' | sort -n -u | paste -sd, -
}
# disk_device_of_folder FOLDER: /dev/<name> of the whole disk under its file
# system (findmnt, lsblk), as the program names a disk to the user.
disk_device_of_folder() {
  local src
  src=$(findmnt -n -o SOURCE -T "$1")
  lsblk -s -n -r -o NAME,TYPE "$src" | awk '$2 == "disk" { print "/dev/" $1; exit }'
}
# inspect_sha ARG...: the SHA-256 of what the driver prints; fails as inspect does.
inspect_sha() { inspect "$@" | sha_of; }
# lines_with TEXT [FILE...]: how many lines hold TEXT (0 too); fails on a
# file it cannot read.
lines_with() { awk -v text="$1" 'index($0, text) { n++ } END { print n + 0 }' "${@:2}"; }
# report_member FILE KEY: a member of the one report line of a JSON-lines
# output (fails without exactly one); true and false in lower case.
report_member() {
  python3 -c '
import json, sys
reports = [j["report"] for j in map(json.loads, open(sys.argv[1])) if "report" in j]
if len(reports) != 1:
    sys.exit(f"{len(reports)} report lines in {sys.argv[1]}")
v = reports[0][sys.argv[2]]
print(str(v).lower() if isinstance(v, bool) else v)' "$1" "$2"
}
# scan_summary ROWS KEY...: the KEYs of the summary line that ends a scan's
# rows, joined by single blanks.
scan_summary() {
  python3 -c '
import json, sys
s = json.loads(open(sys.argv[1]).read().splitlines()[-1])["summary"]
print(" ".join(str(s[k]) for k in sys.argv[2:]))' "$@"
}
# candidate_member FILE OFFSET KEY: a member of the JSON line whose offset is
# OFFSET.
candidate_member() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    if j.get("offset") == int(sys.argv[2]):
        print(j[sys.argv[3]])' "$1" "$2" "$3"
}

# zram0 as a real second disk where the kernel offers one. It is taken only
# while idle (size 0) and under a lock, so two runs never share it:
# zram0_idle answers yes holding the lock (and says why not otherwise);
# take_zram0 DIR [SIZE] sizes (64M unless told), formats and mounts it at
# DIR; release_zram0 DIR
# unmounts and resets it, and does nothing when it was not taken.
zram=
zram0_idle() {
  exec {zram_lock}> /tmp/kld-zram0.lock
  if [ -w /sys/block/zram0/disksize ] && flock -n "$zram_lock" &&
    [ "$(cat /sys/block/zram0/disksize)" = 0 ]; then
    return 0
  fi
  echo "zram0 is absent or in use" >&2
  return 1
}
take_zram0() {  # take_zram0 DIR [SIZE]
  zram=zram0
  echo "${2:-64M}" > /sys/block/zram0/disksize
  mkfs.ext4 -q -F /dev/zram0
  mkdir -p "$1"
  mount /dev/zram0 "$1"
}
release_zram0() {  # release_zram0 DIR
  [ -n "$zram" ] || return 0
  if mountpoint -q "$1" 2>/dev/null; then umount "$1" || umount -l "$1"; fi
  echo 1 > "/sys/block/$zram/reset" || true
}

# second_disk DIR [SIZE]: the second disk of a road that wants a real one,
# at DIR: zram0 (taken as take_zram0 does, judged by the machine's own
# topology) when it is idle and this runs as root, else DIR counted by the
# fake topology as a disk of its own; prints which, so a run never passes
# that road unseen. on_second_disk COMMAND... runs COMMAND (a function too)
# under the topology that goes with it.
SECOND_DISK_TOPOLOGY=
second_disk() {
  if [ "$(id -u)" = 0 ] && zram0_idle; then
    take_zram0 "$1" "${2:-64M}"
    SECOND_DISK_TOPOLOGY=
    echo "second-disk road: zram0 at $1"
  else
    mkdir -p "$1"
    SECOND_DISK_TOPOLOGY="$1=4100000"
    echo "second-disk road: the fake topology ($SECOND_DISK_TOPOLOGY)"
  fi
}
on_second_disk() {
  local had=${KLD_INSPECT_TOPOLOGY+set} saved=${KLD_INSPECT_TOPOLOGY-}
  if [ -n "$SECOND_DISK_TOPOLOGY" ]; then
    export KLD_INSPECT_TOPOLOGY=$SECOND_DISK_TOPOLOGY
  else
    unset KLD_INSPECT_TOPOLOGY
  fi
  # Not under || : that would switch errexit off inside COMMAND, and a
  # comparison in it that stopped early would pass.
  "$@"
  local rc=$?
  if [ -n "$had" ]; then export KLD_INSPECT_TOPOLOGY=$saved; else unset KLD_INSPECT_TOPOLOGY; fi
  return "$rc"
}

finish() {
  if [ $((ORACLE_PASSES + ORACLE_FAILURES)) -gt 0 ]; then
    echo "independent tools: $ORACLE_PASSES passed, $ORACLE_FAILURES failed"
  fi
  if [ $((PASSES + FAILURES)) -eq 0 ]; then failed "$(basename "$0")" "no check ran"; fi
  echo "$PASSES passed, $FAILURES failed"
  [ "$FAILURES" -eq 0 ] && [ "$ORACLE_FAILURES" -eq 0 ]
}
