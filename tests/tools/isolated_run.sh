#!/usr/bin/env bash
# isolated_run.sh COMMAND...: runs one test with per-user folders of its own
# (XDG_RUNTIME_DIR and XDG_DATA_HOME in a fresh temporary folder, removed
# after), so the disk reservations it takes never meet those of a Keldara
# running on the machine nor of a test running beside it. A test about the
# shared reservation itself sets its own.
set -uo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/kld-test-home.XXXXXX") || exit 1
mkdir -m 700 "$home/run" "$home/data" || exit 1
rc=0
XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/data "$@" || rc=$?
rm -rf "$home"
exit "$rc"
