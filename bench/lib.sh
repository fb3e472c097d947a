# Sourced by bench/*.sh. Times whole commands: several runs after a warm-up,
# the median wall time in seconds.
set -euo pipefail
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${KLD_BUILD_DIR:-$BENCH_ROOT/build/release}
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

ensure_release_build() {
  if [ ! -x "$KLD_INSPECT" ]; then
    "$BENCH_ROOT/scripts/build" release kld-inspect >/dev/null
  fi
}

# bench_timed CMD: runs CMD in this shell with its output discarded and sets
# _bench_us to its wall time in microseconds. eval, and not `sh -c`, so that a
# timed run starts the command's own processes and no shell besides: the
# start of a shell took about 0.8 ms, a large and equal share of both sides
# of a ratio on runs of a few milliseconds. Callers time inside $(...) or
# <(...), where a failing command does not end the script, as it did not
# under `sh -c`; the names here begin with _bench so that a command's own
# variables (a loop counter, say) cannot change them.
bench_timed() {
  local _bench_t0=${EPOCHREALTIME/[.,]/}
  eval "$1" >/dev/null 2>&1
  _bench_us=$((${EPOCHREALTIME/[.,]/} - _bench_t0))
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
    python3 -c 'import json,sys; json.load(open(sys.argv[1], "rb"))' "$file" || return
    t1=${EPOCHREALTIME/[.,]/}
    times+=($(( t1 - t0 )))
  done
  printf '%s\n' "${times[@]}" | median_text
}

# carve_bench_image: prints the path of the carving benchmarks' 2 GiB image,
# made once: random data (used space) with a real JPEG or PNG at a
# sector-aligned offset in every 8 MiB.
carve_bench_image() {
  local img="$BENCH_TMP/carve-2g-8m.img" size=$((2 << 30)) d
  if [ ! -f "$img" ] || [ "$(stat -c %s "$img")" -ne "$size" ]; then
    d=$(mktemp -d)
    convert -seed 1 -size 800x600 plasma:fractal -quality 85 "$d/a.jpg" >&2
    convert -seed 2 -size 1600x1200 plasma:fractal ppm:- | cjpeg -quality 90 > "$d/b.jpg"
    convert -seed 3 -size 640x480 plasma:fractal "$d/c.png" >&2
    python3 - "$img" "$size" "$d" >&2 <<'PY'
import os, random, sys
img, size, d = sys.argv[1], int(sys.argv[2]), sys.argv[3]
samples = [open(os.path.join(d, n), "rb").read() for n in ("a.jpg", "b.jpg", "c.png")]
r = random.Random(5)
with open(img, "wb") as f:
    written = 0
    i = 0
    while written < size:
        piece = bytearray(r.randbytes(8 << 20))
        s = samples[i % len(samples)]
        at = r.randrange(0, (len(piece) - len(s)) // 512) * 512
        piece[at:at + len(s)] = s
        piece = piece[: size - written]
        f.write(piece)
        written += len(piece)
        i += 1
PY
    rm -rf "$d"
  fi
  echo "$img"
}
