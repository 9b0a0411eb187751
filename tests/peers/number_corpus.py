"""Generates number-like texts and what Python's own int() and float() make of them, in the form
the force probe prints: the JSON result, or "!ValueError: Bad int value '<text>': <error>".

usage: number_corpus.py COUNT SEED in.jsonl int.want float.want
"""
import json
import math
import random
import sys

count, seed = int(sys.argv[1]), int(sys.argv[2])
rnd = random.Random(seed)
DIGIT_SETS = ["0123456789"] * 6 + ["\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669",
                                   "\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19",
                                   "\u0966\u0967\u0968\u0969\u096a\u096b\u096c\u096d\u096e\u096f"]
BLANKS = [" ", " ", "\t", "\n", "\u00a0", "\u2003", "\x1c", "\u200b", "\u3000"]


def digits(n):
    ds = rnd.choice(DIGIT_SETS)
    out = ""
    for i in range(n):
        out += rnd.choice(ds)
        if i < n - 1 and rnd.random() < 0.1:
            out += "_" * (1 if rnd.random() < 0.8 else 2)
    return out


def token():
    r = rnd.random()
    if r < 0.08:
        return rnd.choice(["inf", "Infinity", "nan", "NaN", "iNF", "infinit", "nan(1)", "0x1p3",
                           "0x10", "1e", ".", "e5", "1.5.2", "", "_1", "1_", "0b1", "0o7", "1j"])
    s = rnd.choice(["", "", "", "+", "-", "--", "+-"])
    s += digits(rnd.randrange(0, 19)) if rnd.random() < 0.9 else ""
    if rnd.random() < 0.3:
        s += "." + digits(rnd.randrange(0, 6))
    if rnd.random() < 0.2:
        s += rnd.choice("eE") + rnd.choice(["", "+", "-"]) + digits(rnd.randrange(0, 4))
    return s


def wrap(t):
    if rnd.random() < 0.3:
        t = rnd.choice(BLANKS) + t
    if rnd.random() < 0.3:
        t = t + rnd.choice(BLANKS)
    return t


def one_line(error):
    """The probe's form of an error line: line feeds and carriage returns escaped."""
    return error.replace("\n", "\\n").replace("\r", "\\r")


def int_line(t):
    try:
        v = int(t)
    except ValueError as e:
        return one_line("!ValueError: Bad int value '%s': %s" % (t, e))
    if not -2**63 <= v < 2**63:
        return one_line("!ValueError: Bad int value '%s': integer out of range" % t)
    return json.dumps(v)


def float_line(t):
    try:
        # Python's float() also takes "_" between digits; the system's float coercion does not.
        if "_" in t:
            raise ValueError("could not convert string to float: %r" % t)
        v = float(t)
    except ValueError as e:
        return one_line("!ValueError: Bad float value '%s': %s" % (t, e))
    if math.isinf(v) or math.isnan(v):
        return json.dumps({"$float": repr(v)}, separators=(",", ":"))
    return json.dumps(v)


seen = set()
with open(sys.argv[3], "w") as inp, open(sys.argv[4], "w") as wi, open(sys.argv[5], "w") as wf:
    while len(seen) < count:
        t = wrap(token())
        if t in seen:
            continue
        seen.add(t)
        inp.write(json.dumps(t) + "\n")
        wi.write(int_line(t) + "\n")
        wf.write(float_line(t) + "\n")
