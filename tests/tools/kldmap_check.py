#!/usr/bin/env python3
"""kldmap_check.py DEST.kld.img: an independent reader of acquisition maps.

Written from the format's tables alone (struct, hashlib, json): it checks the
header digest, reads the header strictly and checks its rules, follows the
record chain (a partial last record with a valid count byte is ignored),
rebuilds the ranges, checks the rescued image bytes against their digests and
prints the line `kld-inspect map` prints. Any broken rule: a message on
standard error and exit status 1.
"""
import bisect
import hashlib
import json
import struct
import sys

INVALID = "Invalid or inconsistent acquisition map"
OPTIONS = "Invalid acquisition options"
SIZE_CHANGED = "Acquisition image size changed"
BYTES_CHANGED = "Rescued image bytes changed; refusing resume or mapped read"

MAX_FILE = 290_065_600
MAX_RECORDS = 2_000_000
MAX_VISITS = 262_144
MAX_SEGMENTS = 32
U8, U32, U64 = 0xFF, 0xFFFF_FFFF, 0xFFFF_FFFF_FFFF_FFFF
UNTRIED, RESCUED, PENDING, BAD = 0, 1, 2, 3
STATE_TEXT = {UNTRIED: "untried", RESCUED: "rescued", PENDING: "pending", BAD: "bad"}


class Refused(Exception):
    pass


def refuse(text=INVALID):
    raise Refused(text)


# ---------------------------------------------------------------------------
# Header

HEADER_KEYS = ["version", "source_key", "source_size", "logical", "physical", "alignment",
               "start", "length", "samples", "output_id", "map_id", "options"]
SAMPLE_KEYS = ["offset", "len", "digest"]
OPTION_KEYS = ["block_bytes", "retry", "sector_attempts", "retry_bytes", "max_seconds"]


def pairs_without_duplicates(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            refuse(f"duplicate key {k!r}")
        seen[k] = v
    return seen


def no_floats(text):
    refuse(f"not an integer: {text}")


def unsigned_int(text):
    if text.startswith("-"):
        refuse(f"negative number: {text}")
    return int(text)


def integer(v, limit, name):
    if type(v) is not int or not 0 <= v <= limit:
        refuse(f"{name}: not an integer in range")
    return v


def digest_array(v, name):
    if type(v) is not list or len(v) != 32:
        refuse(f"{name}: not 32 bytes")
    return bytes(integer(b, U8, name) for b in v)


def record(v, keys, name):
    if type(v) is not dict:
        refuse(f"{name}: not an object")
    if set(v) != set(keys):
        refuse(f"{name}: keys {sorted(v)}")
    return v


def parse_header(raw):
    try:
        text = raw.decode("utf-8")
        value = json.loads(text, object_pairs_hook=pairs_without_duplicates,
                           parse_float=no_floats, parse_int=unsigned_int, parse_constant=no_floats)
    except Refused:
        raise
    except Exception as e:  # malformed JSON or text
        refuse(f"header text: {e}")
    h = record(value, HEADER_KEYS, "header")
    out = {
        "version": integer(h["version"], U32, "version"),
        "source_key": digest_array(h["source_key"], "source_key"),
        "source_size": integer(h["source_size"], U64, "source_size"),
        "logical": integer(h["logical"], U32, "logical"),
        "physical": None if h["physical"] is None else integer(h["physical"], U32, "physical"),
        "alignment": None if h["alignment"] is None else integer(h["alignment"], U32, "alignment"),
        "start": integer(h["start"], U64, "start"),
        "length": integer(h["length"], U64, "length"),
        "output_id": digest_array(h["output_id"], "output_id"),
        "map_id": digest_array(h["map_id"], "map_id"),
    }
    if type(h["samples"]) is not list:
        refuse("samples: not an array")
    out["samples"] = []
    for s in h["samples"]:
        s = record(s, SAMPLE_KEYS, "sample")
        out["samples"].append((integer(s["offset"], U64, "offset"), integer(s["len"], U32, "len"),
                               digest_array(s["digest"], "digest")))
    o = record(h["options"], OPTION_KEYS, "options")
    if type(o["retry"]) is not bool:
        refuse("retry: not a boolean")
    out["options"] = {
        "block_bytes": integer(o["block_bytes"], U32, "block_bytes"),
        "retry": o["retry"],
        "sector_attempts": integer(o["sector_attempts"], U8, "sector_attempts"),
        "retry_bytes": integer(o["retry_bytes"], U64, "retry_bytes"),
        "max_seconds": integer(o["max_seconds"], U32, "max_seconds"),
    }
    return out


def power_of_two(v):
    return v > 0 and v & (v - 1) == 0


def validate(h):
    L = h["logical"]
    zero = bytes(32)
    fields_ok = (
        h["version"] == 1 and h["source_key"] != zero and L in (512, 4096)
        and h["source_size"] != 0 and h["source_size"] % L == 0
        and (h["physical"] is None
             or (power_of_two(h["physical"]) and L <= h["physical"] <= 65536))
        and (h["alignment"] is None or power_of_two(h["alignment"]))
        and h["start"] % L == 0 and h["length"] != 0 and h["length"] % L == 0
        and h["start"] + h["length"] <= min(h["source_size"], U64)
        and 2 <= len(h["samples"]) <= 5
        and h["output_id"] != zero and h["map_id"] != zero and h["output_id"] != h["map_id"])
    if not fields_ok:
        refuse(INVALID)
    o = h["options"]
    block = o["block_bytes"]
    if not (L <= block <= 16_777_216 and block % L == 0 and 1 <= o["sector_attempts"] <= 3
            and o["retry_bytes"] <= 2_147_483_648 and 1 <= o["max_seconds"] <= 172_800
            and -(-h["length"] // block) <= 1_000_000):
        refuse(OPTIONS)
    previous_end = 0
    for offset, length, digest in h["samples"]:
        if (offset % L or offset < previous_end or not 1 <= length <= 65536 or length % L
                or offset + length > min(h["source_size"], U64) or digest == zero):
            refuse(INVALID)
        previous_end = offset + length


# ---------------------------------------------------------------------------
# Ranges: parallel sorted lists of starts and [start, length, state,
# attempts, unit, digest].

class Ranges:
    def __init__(self, length):
        self.starts = [0]
        self.items = [[0, length, UNTRIED, 0, 0, bytes(32)]]

    def holder(self, offset):
        i = bisect.bisect_right(self.starts, offset) - 1
        return i if i >= 0 else None

    def replace_front(self, i, entry):
        old = self.items[i]
        start, length = entry[0], entry[1]
        new = [start, length, entry[2], entry[3], entry[4], entry[5]]
        pieces = [new]
        if old[0] + old[1] > start + length:
            pieces.append([start + length, old[0] + old[1] - start - length] + old[2:])
        self.items[i:i + 1] = pieces
        self.starts[i:i + 1] = [p[0] for p in pieces]


def decode_entry(b):
    start, length, state, attempts, reserved, unit = struct.unpack_from("<QQBBHI", b, 0)
    if reserved != 0 or state not in (RESCUED, PENDING, BAD):
        refuse()
    return (start, length, state, attempts, unit, b[24:56])


def apply_record(h, ranges, entries):
    L, o, zero = h["logical"], h["options"], bytes(32)
    if len(entries) == 2:
        a, b = entries
        if not (a[2] == RESCUED and b[2] == PENDING and a[0] + a[1] == b[0]):
            refuse()
    for start, length, state, attempts, unit, digest in entries:
        end = start + length
        if end > U64 or length == 0 or start % L or length % L:
            refuse()
        if length > o["block_bytes"] or end > h["length"]:
            refuse()
        if state == RESCUED:
            ok = digest != zero and unit == 0 and attempts == 0
        elif state == PENDING:
            ok = (digest == zero and L <= unit <= o["block_bytes"] and unit % L == 0
                  and attempts < o["sector_attempts"])
        else:
            ok = length == L and digest == zero and unit == 0 and attempts == o["sector_attempts"]
        if not ok:
            refuse()
        i = ranges.holder(start)
        if i is None:
            refuse()
        r = ranges.items[i]
        if r[0] != start or r[0] + r[1] < end or r[2] not in (UNTRIED, PENDING):
            refuse()
        if state == BAD and (r[2] != PENDING or r[3] + 1 != attempts):
            refuse()
        if state == PENDING and r[2] == PENDING and (unit > r[4] or attempts < r[3]):
            refuse()
        ranges.replace_front(i, (start, length, state, attempts, unit, digest))


def read_map(path):
    with open(path, "rb") as f:
        data = f.read(MAX_FILE + 1)
    n = len(data)
    if n < 44 or n > MAX_FILE or data[:8] != b"KLDMAP01":
        refuse()
    (H,) = struct.unpack_from("<I", data, 8)
    if not 1 <= H <= 65536 or n < H + 44:
        refuse()
    chain = data[12 + H:44 + H]
    if hashlib.sha256(data[:12 + H]).digest() != chain:
        refuse()
    h = parse_header(data[12:12 + H])
    validate(h)
    ranges = Ranges(h["length"])
    pos, records = 44 + H, 0
    while pos < n:
        if records >= MAX_RECORDS:
            refuse()
        count = data[pos]
        if count not in (1, 2):
            refuse()
        size = 1 + 56 * count + 32
        if n - pos < size:
            break  # a torn last record
        body = data[pos:pos + 1 + 56 * count]
        stored = data[pos + 1 + 56 * count:pos + size]
        if hashlib.sha256(chain + body).digest() != stored:
            refuse()
        entries = [decode_entry(body[1 + 56 * i:57 + 56 * i]) for i in range(count)]
        apply_record(h, ranges, entries)
        chain, pos, records = stored, pos + size, records + 1
    return h, ranges, records, pos, chain


def check_image(path, h, ranges):
    with open(path, "rb") as f:
        f.seek(0, 2)
        if f.tell() != h["length"]:
            refuse(SIZE_CHANGED)
        for start, length, state, _, _, digest in ranges.items:
            if state != RESCUED:
                continue
            f.seek(start)
            if hashlib.sha256(f.read(length)).digest() != digest:
                refuse(BYTES_CHANGED)


def coverage(ranges, length):
    """The walk over the one extent [0, length), nothing asked to stop it."""
    counts = {RESCUED: 0, BAD: 0, PENDING: 0, UNTRIED: 0}
    segments, details_limited, limited, unknown = [], False, False, length
    kind_text = {BAD: "bad", PENDING: "pending", UNTRIED: "untried"}
    pos, i, visits = 0, ranges.holder(0), 0
    while pos < length:
        if i is None or i >= len(ranges.items) or visits == MAX_VISITS:
            limited = True
            break
        visits += 1
        start, rlen, state = ranges.items[i][:3]
        if start > pos or start + rlen <= pos:
            limited = True
            break
        overlap = min(start + rlen, length) - pos
        counts[state] += overlap
        unknown -= overlap
        if state != RESCUED:
            kind = kind_text[state]
            if segments and segments[-1]["kind"] == kind and \
                    segments[-1]["offset"] + segments[-1]["length"] == pos:
                segments[-1]["length"] += overlap
            elif len(segments) < MAX_SEGMENTS:
                segments.append({"offset": pos, "length": overlap, "kind": kind})
            else:
                details_limited = True
        pos += overlap
        i += 1
    return {"rescued": counts[RESCUED], "bad": counts[BAD], "pending": counts[PENDING],
            "untried": counts[UNTRIED], "unknown": unknown, "segments": segments,
            "details_limited": details_limited, "limited": limited}


def main():
    if len(sys.argv) != 2:
        print("usage: kldmap_check.py DEST.kld.img", file=sys.stderr)
        return 2
    image = sys.argv[1]
    try:
        h, ranges, records, valid_length, chain = read_map(image + ".kldmap")
        check_image(image, h, ranges)
    except Refused as e:
        print(e, file=sys.stderr)
        return 1
    line = {
        "records": records,
        "valid_length": valid_length,
        "chain_digest": chain.hex(),
        "ranges": [{"start": r[0], "length": r[1], "state": STATE_TEXT[r[2]]}
                   for r in ranges.items],
        "coverage": coverage(ranges, h["length"]),
    }
    print(json.dumps(line, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
