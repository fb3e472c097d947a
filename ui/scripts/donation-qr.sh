#!/usr/bin/env bash
# Draws the About dialog's bank-transfer code (src/assets/donation-qr.png,
# 700 x 700) from the maker's data in src/deployment.json. Run again after
# that data changes; needs qrencode, ImageMagick's convert and node.
set -euo pipefail
ui=$(cd "$(dirname "$0")/.." && pwd)
text=$(node -e 'const d = require(process.argv[1]); process.stdout.write(`BANK TRANSFER\n${d.bank}\n${d.account}\n${d.holder}\n`);' "$ui/src/deployment.json")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '%s\n' "$text" | qrencode -l M -m 4 -s 17 -t PNG -o "$tmp/code.png"
convert "$tmp/code.png" -gravity center -background white -extent 700x700 -colorspace Gray -depth 1 -strip "$ui/src/assets/donation-qr.png"
