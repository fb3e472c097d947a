# Sourced by bench/*.sh. Times whole commands: several runs after a warm-up,
# the median wall time in seconds.
set -euo pipefail
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${KLD_BUILD_DIR:-$BENCH_ROOT/build/release}
# A driver named in the environment is used as it is, never built.
_bench_inspect_given=${KLD_INSPECT:+1}
KLD_INSPECT=${KLD_INSPECT:-$BUILD_DIR/tests/tools/kld-inspect}
BENCH_RUNS=${BENCH_RUNS:-5}
BENCH_TMP=${BENCH_TMP:-${TMPDIR:-/tmp}/kld-bench}
mkdir -p "$BENCH_TMP"

# The wall clock in microseconds is ${EPOCHREALTIME/[.,]/}: bash reads it
# itself, so no clock process starts inside a timed run (on runs of a few
# milliseconds, that start was a large and equal share of both sides of a
# ratio).

# median_text: the median of the microsecond counts on standard input, in
# seconds to the microsecond, as one line.
median_text() {
  sort -n | awk '{a[NR]=$1} END {printf "%.6f\n", a[int((NR+1)/2)]/1e6}'
}

# bench_check_driver: the driver answers its usage (status 2, its usage
# line), or the benchmark ends here, before it builds its input.
bench_check_driver() {
  local out rc=0
  out=$("$KLD_INSPECT" 2>&1 >/dev/null) || rc=$?
  [ "$rc" -eq 2 ] && [[ "$out" == "usage: kld-inspect"* ]] ||
    bench_fail "the driver $KLD_INSPECT does not run (status $rc${out:+: ${out%%$'\n'*}})"
}

ensure_release_build() {
  if [ -z "$_bench_inspect_given" ] && [ ! -x "$KLD_INSPECT" ]; then
    KLD_BUILD_DIR=$BUILD_DIR "$BENCH_ROOT/scripts/build" release kld-inspect >/dev/null
  fi
  bench_check_driver
}

# bench_fail WHAT...: ends the benchmark with one clear line on standard
# error, from the main shell or from a subshell timing inside $(...) or
# <(...): the main shell is told by a signal, since a failing $(...) inside
# a word (or a <(...)) would not end it.
# A subshell that outlived the main shell (a <(...) still timing when the
# main one ended) must not signal whatever process took its number since:
# the main shell is known by its number and its start time.
BENCH_MAIN_PID=$$
_bench_started() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  read -ra stat <<< "$stat"
  echo "${stat[19]}"
}
BENCH_MAIN_START=$(_bench_started $$)
trap 'exit 1' USR1
bench_fail() {
  echo "benchmark failed: $*" >&2
  if [ "$BASHPID" != "$BENCH_MAIN_PID" ] && [ "$(_bench_started "$BENCH_MAIN_PID")" = "$BENCH_MAIN_START" ]; then
    kill -s USR1 "$BENCH_MAIN_PID" 2>/dev/null
  fi
  exit 1
}
# A command of the benchmark's own shell that fails unchecked ends it the
# same way, naming itself (errexit alone would end it without a word).
# Subshells do not inherit it: a command there whose failure its caller
# looks at is not a failure of the benchmark.
trap 'bench_fail "exit status $? of: $BASH_COMMAND"' ERR
[ -z "$_bench_inspect_given" ] || bench_check_driver

# Every benchmark names its program side in its header ("Program side:"):
# kld-inspect, one of bench/drivers' programs, or the page. broken_tools.sh
# breaks that side and expects the benchmark to end with "benchmark failed:".

# bench_size FULL SMALL: the benchmark's input size, FULL, or SMALL with
# BENCH_SMALL=1 (bench/broken_tools.sh runs every benchmark on inputs that
# take seconds, unbroken first, then with each side broken).
bench_size() {
  if [ "${BENCH_SMALL:-}" = 1 ]; then echo "$2"; else echo "$1"; fi
}

# bench_driver NAME: the path of bench/drivers' program NAME, built into the
# tree when missing. KLD_BENCH_DRIVER, when set, stands for every one of them
# as it is (bench/broken_tools.sh gives `false`, and `true`, which does no
# work).
bench_driver() {
  if [ -n "${KLD_BENCH_DRIVER:-}" ]; then
    echo "$KLD_BENCH_DRIVER"
    return
  fi
  local bin=$BUILD_DIR/bench/drivers/$1
  if [ ! -x "$bin" ]; then
    KLD_BUILD_DIR=$BUILD_DIR "$BENCH_ROOT/scripts/build" release "$1" >/dev/null ||
      bench_fail "building $1"
  fi
  echo "$bin"
}

# bench_page_scripts FILE...: with KLD_UI_BROKEN=1, each of the page's script
# files is replaced by one that does nothing (the page side broken, for
# bench/broken_tools.sh); otherwise nothing happens.
bench_page_scripts() {
  [ "${KLD_UI_BROKEN:-}" = 1 ] || return 0
  local f
  for f in "$@"; do printf '/* broken: does nothing */\n' > "$f"; done
}

# bench_timed CMD: runs CMD in this shell with its output discarded and sets
# _bench_us to its wall time in microseconds. eval, and not `sh -c`, so that a
# timed run starts the command's own processes and no shell besides: the
# start of a shell took about 0.8 ms, a large and equal share of both sides
# of a ratio on runs of a few milliseconds. A run that fails ends the
# benchmark with the command and the end of its error output: a time of a
# failed run means nothing. The status is CMD's last command's (and its
# pipeline's, under pipefail), so a CMD that loops calls a function that
# returns the first failure; the names here begin with _bench so that a
# command's own variables (a loop counter, say) cannot change them.
bench_timed() {
  local _bench_err="$BENCH_TMP/timed-$BASHPID.err" _bench_rc=0
  local _bench_t0=${EPOCHREALTIME/[.,]/}
  eval "$1" >/dev/null 2>"$_bench_err" || _bench_rc=$?
  _bench_us=$((${EPOCHREALTIME/[.,]/} - _bench_t0))
  if [ "$_bench_rc" -ne 0 ]; then
    local _bench_tail
    _bench_tail=$(tail -n 5 "$_bench_err" 2>/dev/null || true)
    rm -f "$_bench_err"
    bench_fail "exit status $_bench_rc of: $1${_bench_tail:+
$_bench_tail}"
  fi
  rm -f "$_bench_err"
}

# bench_repeat N CMD: evals CMD N times; the status of the first failing
# run, else 0.
bench_repeat() {
  local _bench_n=$1 _bench_i
  for ((_bench_i = 0; _bench_i < _bench_n; _bench_i++)); do
    eval "$2" || return
  done
}

# bench_agree WHAT OURS THEIRS: both sides gave an answer and the same one,
# or the benchmark ends before it prints a ratio.
bench_agree() {
  [ -n "$2" ] && [ -n "$3" ] || bench_fail "$1: an empty answer (ours [$2], reference [$3])"
  [ "$2" = "$3" ] || bench_fail "$1 differ: ours [$2], reference [$3]"
  echo "agreement: $1 [$2]"
}

# median_seconds CMD: runs CMD BENCH_RUNS times after one warm-up.
median_seconds() {
  local _bench_cmd=$1 _bench_run _bench_times=()
  bench_timed "$_bench_cmd"
  for ((_bench_run = 0; _bench_run < BENCH_RUNS; _bench_run++)); do
    bench_timed "$_bench_cmd"
    _bench_times+=("$_bench_us")
  done
  printf '%s\n' "${_bench_times[@]}" | median_text
}

# median_seconds_alternating CMD_A CMD_B: both commands run BENCH_RUNS times
# in turn (A, B, A, B, ...) after one warm-up each, so a slow spell of the
# machine falls on both; prints "A_MEDIAN B_MEDIAN".
median_seconds_alternating() {
  local _bench_a=$1 _bench_b=$2 _bench_run _bench_ta=() _bench_tb=()
  bench_timed "$_bench_a"
  bench_timed "$_bench_b"
  for ((_bench_run = 0; _bench_run < BENCH_RUNS; _bench_run++)); do
    bench_timed "$_bench_a"
    _bench_ta+=("$_bench_us")
    bench_timed "$_bench_b"
    _bench_tb+=("$_bench_us")
  done
  local _bench_ma _bench_mb
  _bench_ma=$(printf '%s\n' "${_bench_ta[@]}" | median_text)
  _bench_mb=$(printf '%s\n' "${_bench_tb[@]}" | median_text)
  echo "$_bench_ma $_bench_mb"
}

# ratio A B: A / B with 3 decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f\n", (b > 0 ? a / b : 0)}'; }

# json_load_seconds FILE RUNS: median wall time of python3's json.load of FILE
# over RUNS runs, without a warm-up (the file is in the page cache already).
json_load_seconds() {
  local file=$1 runs=$2 i t0 t1 times=()
  for ((i = 0; i < runs; i++)); do
    t0=${EPOCHREALTIME/[.,]/}
    python3 -c 'import json,sys; json.load(open(sys.argv[1], "rb"))' "$file" ||
      bench_fail "python3 json.load of $file"
    t1=${EPOCHREALTIME/[.,]/}
    times+=($(( t1 - t0 )))
  done
  printf '%s\n' "${times[@]}" | median_text
}

# carve_bench_image: prints the path of the carving benchmarks' 2 GiB image
# (64 MiB on small inputs), made once: random data (used space) with a real
# JPEG or PNG at a sector-aligned offset in every 8 MiB. Beside it,
# IMG.planted lists each planted file as "OFFSET LENGTH SHA256", in offset
# order: what a carver must find there, byte for byte.
carve_bench_image() {
  local mib d
  mib=$(bench_size 2048 64)
  local img="$BENCH_TMP/carve-${mib}m-8m.img" size=$((mib << 20))
  if [ ! -f "$img" ] || [ "$(stat -c %s "$img")" -ne "$size" ] || [ ! -s "$img.planted" ]; then
    rm -f "$img" "$img.planted"
    d=$(mktemp -d)
    convert -seed 1 -size 800x600 plasma:fractal -quality 85 "$d/a.jpg" >&2
    convert -seed 2 -size 1600x1200 plasma:fractal ppm:- | cjpeg -quality 90 > "$d/b.jpg"
    convert -seed 3 -size 640x480 plasma:fractal "$d/c.png" >&2
    python3 - "$img" "$size" "$d" >&2 <<'PY'
import hashlib, os, random, sys
img, size, d = sys.argv[1], int(sys.argv[2]), sys.argv[3]
samples = [open(os.path.join(d, n), "rb").read() for n in ("a.jpg", "b.jpg", "c.png")]
digests = [hashlib.sha256(s).hexdigest() for s in samples]
r = random.Random(5)
planted = []
with open(img + ".tmp", "wb") as f:
    written = 0
    i = 0
    while written < size:
        piece = bytearray(r.randbytes(8 << 20))
        s = samples[i % len(samples)]
        at = r.randrange(0, (len(piece) - len(s)) // 512) * 512
        piece[at:at + len(s)] = s
        piece = piece[: size - written]
        if at + len(s) <= len(piece):
            planted.append(f"{written + at} {len(s)} {digests[i % len(samples)]}")
        f.write(piece)
        written += len(piece)
        i += 1
with open(img + ".planted.tmp", "w") as f:
    f.write("".join(line + "\n" for line in planted))
os.rename(img + ".tmp", img)
os.rename(img + ".planted.tmp", img + ".planted")
PY
    rm -rf "$d"
  fi
  echo "$img"
}

# count_digest LINES: "COUNT SHA256" of a listing (one item a line).
count_digest() {
  printf '%s' "$1" | awk 'END {printf "%d ", NR}'
  printf '%s' "$1" | sha256sum | cut -c1-64
}

# foremost_listing TYPES IMAGE OUT: runs $FOREMOST for TYPES over IMAGE into
# OUT, made afresh and removed after, and prints foremost_files' listing.
foremost_listing() {
  local err="$BENCH_TMP/foremost.err"
  rm -rf "$3"
  "$FOREMOST" -q -t "$1" -i "$2" -o "$3" > /dev/null 2> "$err" ||
    bench_fail "$FOREMOST -q -t $1 -i $2 -o $3: $(tail -n 3 "$err")"
  foremost_files "$3" || bench_fail "reading foremost's carved files in $3"
  rm -rf "$3"
}

# foremost_files DIR: "OFFSET LENGTH SHA256" for each file foremost wrote
# into DIR, in offset order (foremost names each file by its sector).
foremost_files() {
  python3 - "$1" <<'PY'
import hashlib, os, sys
lines = []
for kind in sorted(os.listdir(sys.argv[1])):
    folder = os.path.join(sys.argv[1], kind)
    if not os.path.isdir(folder):
        continue
    for name in os.listdir(folder):
        data = open(os.path.join(folder, name), "rb").read()
        offset = int(name.split(".")[0].split("_")[0]) * 512
        lines.append((offset, f"{offset} {len(data)} {hashlib.sha256(data).hexdigest()}"))
print("".join(l + "\n" for _, l in sorted(lines)), end="")
PY
}
