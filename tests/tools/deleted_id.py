#!/usr/bin/env python3
"""deleted_id.py LS.jsonl NAME: the id of the deleted entry kld-inspect ls
--deleted listed whose name matches NAME but for its first letter (a deleted
FAT entry loses it) and letter case. Exits 1 when there is none."""
import json
import sys

for line in open(sys.argv[1]):
    j = json.loads(line)
    if j["original_name"][1:].lower() == sys.argv[2][1:].lower():
        print(j["id"])
        break
else:
    sys.exit(f"no deleted {sys.argv[2]}")
