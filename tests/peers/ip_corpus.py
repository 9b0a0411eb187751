"""Generates address and network texts and their canonical forms as Python's ipaddress gives them.

usage: ip_corpus.py COUNT SEED addresses.jsonl addresses.want networks.jsonl networks.want
Each input line is a JSON text; each wanted line is the canonical text as a JSON string, or
"!ValueError: <message>" for a refused text.
"""
import ipaddress
import json
import random
import sys

count, seed = int(sys.argv[1]), int(sys.argv[2])
rnd = random.Random(seed)


def hextet(v):
    s = "%x" % v
    r = rnd.random()
    if r < 0.2:
        s = s.upper()
    elif r < 0.3:
        s = s.zfill(4)
    return s


def groups():
    # Favour zero runs so that the "::" choice is exercised.
    g = []
    for _ in range(8):
        r = rnd.random()
        g.append(0 if r < 0.45 else rnd.choice([1, 0xFFFF, rnd.randrange(0x10000), rnd.randrange(16)]))
    return g


def v4():
    return ".".join(str(rnd.randrange(256)) for _ in range(4))


def v6_text():
    g = groups()
    kind = rnd.random()
    if kind < 0.3:
        return ":".join(hextet(x) for x in g)
    if kind < 0.45:
        return "::ffff:" + v4()
    if kind < 0.55:
        return ":".join(hextet(x) for x in g[:6]) + ":" + v4()
    # compress one random zero run (not necessarily the longest)
    runs, i = [], 0
    while i < 8:
        if g[i] == 0:
            j = i
            while j < 8 and g[j] == 0:
                j += 1
            runs.append((i, j))
            i = j
        else:
            i += 1
    if not runs:
        return ":".join(hextet(x) for x in g)
    a, b = rnd.choice(runs)
    return ":".join(hextet(x) for x in g[:a]) + "::" + ":".join(hextet(x) for x in g[b:])


def broken():
    choices = [
        lambda: v4() + ".1",
        lambda: "1.2.3.0" + str(rnd.randrange(10)),
        lambda: "%d.%d.%d.%d" % (rnd.randrange(200, 300), 1, 2, 3),
        lambda: " " + v4(),
        lambda: v6_text() + ":1:2:3:4:5:6:7:8",
        lambda: "1:2:3:4:5:6:7:8:9",
        lambda: ":::",
        lambda: "12345::",
        lambda: "::1.2.3",
        lambda: "g::1",
        lambda: "1::2::3",
        lambda: "",
        lambda: "::ffff:1.2.3.04",
        lambda: "1:2:3:4:5:6:7::",
        lambda: "::1:2:3:4:5:6:7",
        lambda: ":1::",
        lambda: "1.2.3",
        lambda: "0x1.2.3.4",
        lambda: v6_text() + "%eth" + str(rnd.randrange(3)),
        lambda: "fe80::1%",
        lambda: "fe80::1%a%b",
        lambda: v6_text() + "%eth0/" + str(rnd.randrange(129)),
        lambda: "::ffff:" + v4() + "%1",
        lambda: v4() + "%1",
        lambda: "1.2.3.4/8",
    ]
    return rnd.choice(choices)()


def canonical_address(text):
    try:
        # Python's ipaddress also takes a zone ("fe80::1%eth0"); the text forms of RFC 4291
        # that the system's address coercion takes have none.
        if "%" in text:
            raise ValueError("%r does not appear to be an IPv4 or IPv6 address" % text)
        a = ipaddress.ip_address(text)
    except ValueError as e:
        return "!ValueError: " + str(e)
    if isinstance(a, ipaddress.IPv6Address) and a.ipv4_mapped:
        return json.dumps(str(a.ipv4_mapped))
    return json.dumps(str(a))


def canonical_network(text):
    try:
        return json.dumps(str(ipaddress.ip_network(text)))
    except ValueError as e:
        return "!ValueError: " + str(e)


with open(sys.argv[3], "w") as inp, open(sys.argv[4], "w") as want:
    for i in range(count):
        r = rnd.random()
        t = v4() if r < 0.3 else (v6_text() if r < 0.85 else broken())
        inp.write(json.dumps(t) + "\n")
        want.write(canonical_address(t) + "\n")

with open(sys.argv[5], "w") as inp, open(sys.argv[6], "w") as want:
    for i in range(count // 4):
        if rnd.random() < 0.5:
            plen = rnd.randrange(0, 33)
            a = ipaddress.IPv4Address(rnd.getrandbits(32))
            if rnd.random() < 0.6:
                a = ipaddress.IPv4Network("%s/%d" % (a, plen), strict=False).network_address
            t = "%s/%d" % (a, plen)
        else:
            plen = rnd.randrange(0, 129)
            g = groups()
            a = ipaddress.IPv6Address(int("".join("%04x" % x for x in g), 16))
            if rnd.random() < 0.6:
                a = ipaddress.IPv6Network("%s/%d" % (a, plen), strict=False).network_address
            t = "%s/%d" % (a.exploded if rnd.random() < 0.3 else a, plen)
        r = rnd.random()
        if r < 0.05:
            t = t.split("/")[0]
        elif r < 0.1:
            t = t + "/x"
        elif r < 0.13:
            t = t.split("/")[0] + "/129"
        elif r < 0.15 and ":" in t:
            t = t.replace("/", "%eth0/")
        elif r < 0.17:
            t = t + "/8"
        elif r < 0.19:
            t = t.replace("/", "/0")
        inp.write(json.dumps(t) + "\n")
        want.write(canonical_network(t) + "\n")
