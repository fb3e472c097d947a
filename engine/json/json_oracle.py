#!/usr/bin/env python3
"""Independent reference for the record JSON tests, built on Python's json.

Input lines are hex-encoded byte strings; one output line per input line.

  floats FILE    each line the 8 bytes (big-endian) of a double: prints repr()
  filetime FILE  each line the 8 bytes (big-endian) of an NTFS file time: prints
                 the seconds since 1970 and the UTC instant as text
  validate FILE  each line a JSON text: "ok <canonical text>", "err", or
                 "surrogate" when Python took an unpaired surrogate escape
  forms FILE     each line a record in its written (object) form: prints three
                 lines: the canonical re-dump, the array form, and the object
                 form with every object's members reversed
  readback FILE  each line a JSON number text: prints the 16 hex digits of the
                 double Python reads from it and that double in the canonical
                 layout (repr's digits)
  keys FILE      each line a JSON object: prints the JSON array of its keys,
                 in their order
  lossy FILE     each line any bytes: prints them decoded as UTF-8 with each
                 ill-formed sequence replaced by U+FFFD, dumped as a JSON
                 string

The canonical text is compact, keys in text order, strings escaped as Python
does with ensure_ascii off, integers that fit 64 bits as integers, every other
number as a float with the fewest digits (Python's repr digits), plain
notation from 1e-5 below 1e16 with a fraction always present, otherwise
d.ddde+X / d.ddde-X.
"""

import datetime
import decimal
import json
import math
import struct
import sys

U64_MAX = 2**64 - 1
I64_MIN = -(2**63)


def fmt_float(v):
    if v != v or v in (math.inf, -math.inf):
        return "null"
    if v == 0:
        return "-0.0" if math.copysign(1.0, v) < 0 else "0.0"
    d = decimal.Decimal(repr(v)).normalize()
    sign, digits, exp = d.as_tuple()
    ds = "".join(str(x) for x in digits)
    e = exp + len(ds) - 1
    out = "-" if sign else ""
    if -5 <= e < 16:
        if e >= 0:
            ip = ds[: e + 1].ljust(e + 1, "0")
            fp = ds[e + 1 :] or "0"
            out += ip + "." + fp
        else:
            out += "0." + "0" * (-e - 1) + ds
    else:
        out += ds[0] + ("." + ds[1:] if len(ds) > 1 else "") + "e" + ("-" if e < 0 else "+") + str(abs(e))
    return out


class Num:
    """A JSON number sorted as the reader under test sorts it."""

    def __init__(self, text, is_int):
        self.float = None
        self.int = None
        if is_int and text != "-0":
            n = int(text)
            if I64_MIN <= n <= U64_MAX:
                self.int = n
                return
        self.float = float(text)


def reject_constant(name):
    raise ValueError("non-standard constant " + name)


def parse(text_bytes):
    s = text_bytes.decode("utf-8")  # strict: no surrogates, no overlongs
    return json.loads(
        s,
        object_pairs_hook=lambda pairs: ("obj", pairs),
        parse_int=lambda t: Num(t, True),
        parse_float=lambda t: Num(t, False),
        parse_constant=reject_constant,
    )


def dump(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, Num):
        return str(v.int) if v.int is not None else fmt_float(v.float)
    if isinstance(v, float):
        return fmt_float(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ",".join(dump(x) for x in v) + "]"
    if isinstance(v, tuple) and v[0] == "obj":
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + dump(x) for k, x in v[1]) + "}"
    raise TypeError(type(v))


# The members of an extent record that its written form leaves out in their
# usual state, and where they stand.
EXTENT_KEYS = [
    "layout_start", "layout_contiguous", "resident", "complete", "extent_count",
    "total_clusters", "expected_clusters", "sparse", "compressed", "lznt1_layout",
    "lznt1_read_error", "unsupported_encoding", "encrypted", "chain_known", "heuristic",
    "start_inferred", "stale", "unreadable_bytes",
]
EXTENT_DEFAULTS = {"lznt1_layout": None, "lznt1_read_error": False, "unsupported_encoding": False}


def to_array(v):
    if isinstance(v, tuple) and v[0] == "obj":
        pairs = v[1]
        keys = [k for k, _ in pairs]
        if "layout_start" in keys and "start_inferred" in keys:
            d = dict(pairs)
            return [to_array(d[k]) if k in d else EXTENT_DEFAULTS[k] for k in EXTENT_KEYS]
        return [to_array(x) for _, x in pairs]
    if isinstance(v, list):
        return [to_array(x) for x in v]
    return v


def reversed_obj(v):
    if isinstance(v, tuple) and v[0] == "obj":
        return ("obj", [(k, reversed_obj(x)) for k, x in reversed(v[1])])
    if isinstance(v, list):
        return [reversed_obj(x) for x in v]
    return v


def file_time_text(ft):
    # datetime stops at year 9999; the calendar repeats every 400 years
    # (146097 days), so shift by whole cycles and add them to the year.
    seconds = ft // 10**7 - 11644473600
    micros = (ft % 10**7) // 10
    days, sod = divmod(seconds, 86400)
    cycles, rest = divmod(days, 146097)
    d = datetime.date(1970, 1, 1) + datetime.timedelta(days=rest)
    year = d.year + 400 * cycles
    text = "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ" % (
        year, d.month, d.day, sod // 3600, sod // 60 % 60, sod % 60, micros)
    return "%d %s" % (seconds, text)


def main():
    mode, path = sys.argv[1], sys.argv[2]
    out = []
    with open(path) as f:
        for line in f:
            raw = bytes.fromhex(line.strip())
            if mode == "floats":
                out.append(repr(struct.unpack(">d", raw)[0]))
            elif mode == "filetime":
                out.append(file_time_text(struct.unpack(">Q", raw)[0]))
            elif mode == "validate":
                try:
                    text = dump(parse(raw))
                except (ValueError, UnicodeDecodeError, RecursionError):
                    out.append("err")
                    continue
                try:
                    text.encode("utf-8")
                    out.append("ok " + text)
                except UnicodeEncodeError:
                    # Python keeps unpaired surrogate escapes; UTF-8 cannot.
                    out.append("surrogate")
            elif mode == "forms":
                v = parse(raw)
                out.append(dump(v))
                out.append(dump(to_array(v)))
                out.append(dump(reversed_obj(v)))
            elif mode == "readback":
                v = float(raw.decode("ascii"))
                out.append(struct.pack(">d", v).hex() + " " + fmt_float(v))
            elif mode == "keys":
                v = parse(raw)
                out.append(json.dumps([k for k, _ in v[1]], ensure_ascii=False))
            elif mode == "lossy":
                out.append(json.dumps(raw.decode("utf-8", errors="replace"), ensure_ascii=False))
            else:
                raise SystemExit("unknown mode " + mode)
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
