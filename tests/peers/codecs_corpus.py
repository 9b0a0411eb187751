"""Generates values and the service side's JSON and MessagePack bytes for each.

Usage: codecs_corpus.py MODE COUNT SEED OUT_DIR
  MODE json:    values.jsonl (tagged input lines, written with ASCII escapes) and json.txt
                (json.dumps(v, separators=(",",":"), ensure_ascii=False), one line per value)
  MODE msgpack: values.jsonl, msgpack.hex (packb(v) as hex) and decoded.jsonl (what unpackb
                gives back, tagged, compact); values include every size boundary of the format
  MODE decode:  raw.jsonl (plain JSON with varied spelling) and repr.txt (repr(json.loads(line)))
Tagged form: bytes {"$bytes": base64}, date-times {"$datetime": isoformat}.
"""
import base64
import datetime
import json
import math
import os
import random
import struct
import sys

import msgpack

mode, count, seed, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rnd = random.Random(seed)
UTC = datetime.timezone.utc

CHARS = ("abcXYZ019 \"\\/\b\f\n\r\t\x00\x01\x1f\x7f\u00e4\u00df\u0663\u2028\u2029\ufeff"
         "\u4e2d\U0001f600\U0010ffff'")


def rand_text(n=None):
    n = rnd.randint(0, 12) if n is None else n
    return "".join(rnd.choice(CHARS) for _ in range(n))


def rand_float():
    r = rnd.random()
    if r < 0.3:
        while True:
            f = struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
            if math.isfinite(f):
                return f
    if r < 0.6:
        return rnd.choice([0.0, -0.0, 0.1, 1.0, -1.5, 1e16, 1e15, 123456789012345678.0, 1e-4,
                           1e-5, 0.0001234, 5e-324, 1.7976931348623157e308, 2.5, 1e22, 1e-7,
                           9007199254740993.0, 100.0, 1234.5678])
    return rnd.uniform(-1e6, 1e6) * 10 ** rnd.randint(-20, 20)


INT_EDGES = [0, 1, 127, 128, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
             2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1, -1, -32, -33, -127, -128, -129, -32768,
             -32769, -2**31, -2**31 - 1, -2**63]


def rand_int():
    if rnd.random() < 0.5:
        return rnd.choice(INT_EDGES)
    return rnd.randint(-2**63, 2**64 - 1) >> rnd.randint(0, 63)


def rand_datetime(aware):
    dt = datetime.datetime(rnd.randint(1, 9999), rnd.randint(1, 12), rnd.randint(1, 28),
                           rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59),
                           rnd.choice([0, rnd.randint(0, 999999)]))
    return dt.replace(tzinfo=UTC) if aware else dt


def rand_value(depth, allow_bytes, allow_datetime):
    kinds = ["null", "bool", "int", "float", "text"] + (["list", "map"] if depth > 0 else [])
    if allow_bytes:
        kinds.append("bytes")
    if allow_datetime:
        kinds.append("datetime")
    k = rnd.choice(kinds)
    if k == "null":
        return None
    if k == "bool":
        return rnd.random() < 0.5
    if k == "int":
        return rand_int()
    if k == "float":
        return rand_float()
    if k == "text":
        return rand_text()
    if k == "bytes":
        return bytes(rnd.getrandbits(8) for _ in range(rnd.randint(0, 10)))
    if k == "datetime":
        return rand_datetime(rnd.random() < 0.5)
    if k == "list":
        return [rand_value(depth - 1, allow_bytes, allow_datetime) for _ in range(rnd.randint(0, 5))]
    return {rand_text(): rand_value(depth - 1, allow_bytes, allow_datetime)
            for _ in range(rnd.randint(0, 5))}


def tag(v):
    if isinstance(v, float) and not math.isfinite(v):
        return {"$float": repr(v)}
    if isinstance(v, bytes):
        return {"$bytes": base64.b64encode(v).decode()}
    if isinstance(v, datetime.datetime):
        return {"$datetime": v.isoformat()}
    if isinstance(v, list):
        return [tag(x) for x in v]
    if isinstance(v, dict):
        return {k: tag(x) for k, x in v.items()}
    return v


def iso(v):
    if isinstance(v, datetime.datetime):
        return v.isoformat()
    raise TypeError(type(v))


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, default=iso).encode()


def boundary_values():
    vals = list(INT_EDGES)
    for n in [0, 1, 31, 32, 255, 256, 65535, 65536, 70000]:
        vals.append("x" * n)
        vals.append(bytes(n))
    vals.append("\u00e4" * 16)     # 32 bytes of UTF-8 in 16 characters: str8, not fixstr
    vals.append("\u00e4" * 15 + "a")  # 31 bytes
    vals.append("\U0001f600" * 64)  # 256 bytes
    for n in [0, 15, 16, 65535, 65536]:
        vals.append(list(range(n)))
        vals.append({"k%d" % i: i for i in range(n)})
    vals += [0.0, -0.0, 1.5, 1e300, float("inf"), float("-inf"), float("nan")]
    vals.append(datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC))
    vals.append(datetime.datetime(2024, 1, 2, 3, 4, 5))
    return vals


os.makedirs(out, exist_ok=True)
if mode == "json":
    with open(os.path.join(out, "values.jsonl"), "w") as values, \
            open(os.path.join(out, "json.txt"), "wb") as want:
        for _ in range(count):
            v = rand_value(rnd.randint(0, 4), False, True)
            values.write(json.dumps(tag(v)) + "\n")
            want.write(compact(v) + b"\n")
elif mode == "msgpack":
    corpus = boundary_values() + [rand_value(rnd.randint(0, 4), True, True) for _ in range(count)]
    with open(os.path.join(out, "values.jsonl"), "w") as values, \
            open(os.path.join(out, "msgpack.hex"), "w") as want, \
            open(os.path.join(out, "decoded.jsonl"), "wb") as decoded:
        for v in corpus:
            values.write(json.dumps(tag(v)) + "\n")
            packed = msgpack.packb(v, default=iso)
            want.write(packed.hex() + "\n")
            back = msgpack.unpackb(packed, timestamp=3, strict_map_key=False)
            decoded.write(compact(tag(back)) + b"\n")
elif mode == "timestamps":
    # Timestamp extensions of all three sizes, packed by the service side's own packer.
    with open(os.path.join(out, "msgpack.hex"), "w") as want, \
            open(os.path.join(out, "decoded.jsonl"), "wb") as decoded:
        for i in range(count):
            dt = rand_datetime(True)
            if i % 3 == 0:  # 32-bit form: whole seconds from 1970 to 2106
                dt = dt.replace(microsecond=0, year=rnd.randint(1970, 2105))
            elif i % 3 == 1:  # 64-bit form: up to 2514
                dt = dt.replace(microsecond=rnd.randint(1, 999999), year=rnd.randint(1970, 2513))
            packed = msgpack.packb(msgpack.Timestamp.from_datetime(dt))
            back = msgpack.unpackb(packed, timestamp=3)
            want.write(packed.hex() + "\n")
            decoded.write(compact(tag(back)) + b"\n")
elif mode == "decode":
    with open(os.path.join(out, "raw.jsonl"), "w") as raw, \
            open(os.path.join(out, "repr.txt"), "w") as want:
        for _ in range(count):
            v = rand_value(rnd.randint(0, 4), False, False)
            r = rnd.random()
            text = (json.dumps(v) if r < 0.4 else json.dumps(v, ensure_ascii=False) if r < 0.7
                    else json.dumps(v, indent=rnd.choice([None, 1, "\t"]), separators=(" , ", " : ")))
            text = text.replace("\n", " ")
            raw.write(text + "\n")
            want.write(repr(json.loads(text)) + "\n")
        for text in ["-0", "0.0", "1E5", "1e-5", "-1.0e+2", "1.7976931348623157e308", "5e-324",
                     "18446744073709551615", "-9223372036854775808", "[]", "{}", " [ 1 , 2 ] ",
                     '"\\u00e4\\ud83d\\ude00"', '{"a":1,"b":2,"a":3}', "true", "null", "123.0"]:
            raw.write(text + "\n")
            want.write(repr(json.loads(text)) + "\n")
