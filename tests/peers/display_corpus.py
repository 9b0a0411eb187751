"""Generates nested values as JSON lines and the repr() of each, for comparing display forms.

Usage: display_corpus.py <count> <seed> <json_out> <repr_out>
"""
import json
import random
import struct
import sys

count, seed, json_out, repr_out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = random.Random(seed)

# Code points that exercise printable/non-printable decisions and both quote styles.
SPECIAL = ["'", '"', "\\", "\n", "\t", "\r", "\x00", "\x1f", "\x7f", "\x80", "\x9f", "\xa0",
           "\xad", "\xe9", "\u2028", "\u200b", "\u3000", "\ufeff", "\uffff", "\U0001f600",
           "\U000e0001", "\U0010ffff", "\u0378", "ß", "Ω", "中", " "]


def rand_text():
    n = rng.randint(0, 12)
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.5:
            out.append(chr(rng.randint(0x20, 0x7e)))
        elif r < 0.8:
            out.append(rng.choice(SPECIAL))
        else:
            cp = rng.randint(0x80, 0x2ffff)
            if 0xd800 <= cp <= 0xdfff:
                cp = 0x41
            out.append(chr(cp))
    return "".join(out)


def rand_float():
    r = rng.random()
    if r < 0.3:
        # around the exponent switches of repr
        return rng.choice([1.0, 9.999, 1.5, 2.0]) * 10.0 ** rng.choice([-6, -5, -4, -3, 14, 15, 16, 17])
    if r < 0.6:
        return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    if r < 0.8:
        return rng.uniform(-1e6, 1e6)
    return float(rng.randint(-10**17, 10**17))


def rand_value(depth=0):
    r = rng.random()
    if depth < 3 and r < 0.15:
        return [rand_value(depth + 1) for _ in range(rng.randint(0, 4))]
    if depth < 3 and r < 0.3:
        return {rand_text(): rand_value(depth + 1) for _ in range(rng.randint(0, 4))}
    r = rng.random()
    if r < 0.1:
        return None
    if r < 0.2:
        return rng.random() < 0.5
    if r < 0.4:
        return rng.choice([rng.randint(-2**63, 2**64 - 1), rng.randint(-1000, 1000)])
    if r < 0.7:
        f = rand_float()
        return f if f == f and abs(f) != float("inf") else 0.5
    return rand_text()


with open(json_out, "w", encoding="utf-8") as js, open(repr_out, "w", encoding="utf-8") as rp:
    for _ in range(count):
        v = rand_value()
        js.write(json.dumps(v, ensure_ascii=True) + "\n")
        rp.write(repr(v) + "\n")
