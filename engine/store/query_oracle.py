#!/usr/bin/env python3
"""Independent answers for the candidate query tests.

Usage: query_oracle.py ROWS.json SEARCHES.json

ROWS.json is a list of rows (id, name, path, kind, size, modified,
date_taken, journal_name, journal_path); SEARCHES.json a list of search
texts. Prints, one per line:
  session <sum of the known sizes>
  order <column> <asc|desc> <id> <id> ...   (every row in the full order)
  search <index> <id> <id> ...              (the ids the search matches, sorted)
and "end" last. Lower-casing is Python's str.lower() (the full mapping, final
sigma included); texts compare as their UTF-8 bytes.
"""
import datetime
import functools
import json
import re
import sys

PREFIX = "\\\\?\\"
UNC_PREFIX = "\\\\?\\unc\\"


def known_size(text):
    if re.fullmatch(r"[0-9]+", text) and int(text) < 2**64:
        return int(text)
    return None


def capture_time(text):
    if text is None or len(text.encode()) != 19:
        return None
    m = re.fullmatch(r"([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})", text)
    if not m:
        return None
    year, month, day, hour, minute, second = (int(g) for g in m.groups())
    try:
        datetime.date(year, month, day)
    except ValueError:
        return None
    if hour > 23 or minute > 59 or second > 59:
        return None
    return text


def path_form(path):
    if PREFIX not in path:
        return None
    p = path.lower().replace(UNC_PREFIX, "\\\\")
    out = []
    i = 0
    while i < len(p):
        if p.startswith(PREFIX, i):
            rest = p[i + 4:i + 7]
            if len(rest) == 3 and "a" <= rest[0] <= "z" and rest[1] == ":" and rest[2] == "\\":
                i += 4
                continue
            out.append(PREFIX)
            i += 4
            continue
        out.append(p[i])
        i += 1
    return "".join(out)


def matches(row, lowered):
    if not lowered:
        return True
    parts = [row["name"], row["path"], row["kind"], row["journal_name"] or "",
             row["journal_path"] or ""]
    if lowered in " ".join(parts).lower():
        return True
    form = path_form(row["path"])
    return form is not None and lowered in form


def b(text):
    return text.encode()


def sign(x, y):
    return (x > y) - (x < y)


def comparator(column, descending):
    def flip(c):
        return -c if descending else c

    def cmp(r, s):
        c = 0
        if column == "name":
            c = flip(sign(b(r["name"]), b(s["name"])))
        elif column == "size":
            x, y = known_size(r["size"]), known_size(s["size"])
            if x is not None and y is not None:
                c = flip(sign(x, y))
            elif (x is None) != (y is None):
                return -1 if x is not None else 1
        elif column == "modified":
            x, y = r["modified"], s["modified"]
            if x is not None and y is not None:
                c = flip(sign(b(x), b(y)))
            elif (x is None) != (y is None):
                c = flip(1 if x is not None else -1)
        elif column == "taken":
            x, y = capture_time(r["date_taken"]), capture_time(s["date_taken"])
            if x is not None and y is not None:
                c = flip(sign(b(x), b(y)))
            elif (x is None) != (y is None):
                return -1 if x is not None else 1
        if c != 0:
            return c
        return sign(b(r["id"]), b(s["id"]))

    return functools.cmp_to_key(cmp)


def main():
    rows = json.load(open(sys.argv[1], encoding="utf-8"))
    searches = json.load(open(sys.argv[2], encoding="utf-8"))
    total = sum(n for n in (known_size(r["size"]) for r in rows) if n is not None)
    print(f"session {total}")
    for column in ("name", "size", "modified", "taken"):
        for descending in (False, True):
            ordered = sorted(rows, key=comparator(column, descending))
            print("order", column, "desc" if descending else "asc",
                  " ".join(r["id"] for r in ordered))
    for i, search in enumerate(searches):
        lowered = search.lower()
        ids = sorted((r["id"] for r in rows if matches(r, lowered)), key=b)
        print("search", i, " ".join(ids))
    print("end")


if __name__ == "__main__":
    main()
