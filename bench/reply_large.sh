#!/usr/bin/env bash
# The reply of a 32 MiB preview (its content to Base64 and the reply around
# it, as the preview builder and the encoder make it) against coreutils
# `base64 -w0` of the same page-cached file to /dev/null, same run. Both
# sides' Base64 text must be the same (its SHA-256). Goal: at most 1.5 times
# base64's time.
# Program side: kld-reply-large-bench.
. "$(dirname "$0")/lib.sh"
ROUNDS=${REPLY_LARGE_ROUNDS:-5}
BENCH_BIN=$(bench_driver kld-reply-large-bench)
command -v base64 >/dev/null || bench_fail "base64 is missing"
file="$BENCH_TMP/reply-large-32m.bin"
[ -f "$file" ] || head -c $((32 << 20)) /dev/urandom > "$file"
cat "$file" > /dev/null
line=$("$BENCH_BIN" "$file" 1) || bench_fail "the reply driver failed"
bench_agree "SHA-256 of the Base64 text (reply, base64 -w0)" "$(awk '{print $4}' <<< "$line")" \
  "$(base64 -w0 "$file" | sha256sum | cut -d' ' -f1)"
ours=$("$BENCH_BIN" "$file" "$ROUNDS" | awk '{print $3}') || bench_fail "the reply driver failed"
theirs=$(median_seconds "base64 -w0 '$file' > /dev/null")
echo "reply_large: 32 MiB preview reply $(awk '{print $2}' <<< "$line") bytes: ${ours}s a reply, base64 -w0 ${theirs}s"
echo "time ratio (ours / base64 -w0): $(ratio "$ours" "$theirs") (goal <= 1.5)"
