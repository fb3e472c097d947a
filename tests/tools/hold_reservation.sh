#!/usr/bin/env bash
# hold_reservation.sh COMMAND...: runs COMMAND (scripts/test, say) while
# another process holds the default reservation of every physical disk
# under the build tree, as a running Keldara takes it: an exclusive flock
# on Keldara-PhysicalDisk-N in the default lock folder ($XDG_RUNTIME_DIR/
# keldara, else /tmp/keldara-UID). The tests must pass all the same, since
# each takes its reservations in folders of its own. KLD_INSPECT names the
# driver that finds the disks (default: the asan tree's).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KLD_BUILD_DIR:-$root/build/asan}
inspect=${KLD_INSPECT:-$build/tests/tools/kld-inspect}
[ "$#" -gt 0 ] || { echo "usage: hold_reservation.sh COMMAND..." >&2; exit 2; }
command -v flock >/dev/null || { echo "flock missing (util-linux)" >&2; exit 1; }
mkdir -p "$build"
disks=$("$inspect" disks "$build" | python3 -c '
import json, sys
d = json.load(sys.stdin).get("disks")
print(" ".join(str(n) for n in d) if d else "")') ||
  { echo "the disks under $build are unknown" >&2; exit 1; }
[ -n "$disks" ] || { echo "no physical disk under $build" >&2; exit 1; }
case ${XDG_RUNTIME_DIR:-} in
  /*) folder=$XDG_RUNTIME_DIR/keldara ;;
  *) folder=/tmp/keldara-$(id -u) ;;
esac
mkdir -p -m 700 "$folder"
holders=()
ready=$(mktemp -d)
release() {
  for p in "${holders[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$ready"
}
trap release EXIT
for n in $disks; do
  lock=$folder/Keldara-PhysicalDisk-$n
  # The holder is the sleeping process itself: killing it lets the disk go.
  # It marks the lock taken; nothing here tries the lock, which would race it.
  (exec 9>>"$lock" && flock -x -n 9 && : > "$ready/$n" && exec sleep infinity) &
  holders+=("$!")
  until [ -e "$ready/$n" ]; do
    kill -0 "${holders[-1]}" 2>/dev/null ||
      { echo "cannot take $lock: another process holds it" >&2; exit 1; }
    sleep 0.1
  done
  echo "holding $lock" >&2
done
"$@"
