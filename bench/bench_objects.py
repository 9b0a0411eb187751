"""Side-by-side figure for bench_objects.cpp: the same 100,000 ProductOnClient maps, decoded
from JSON by Python's json module and taken through a plain-Python object with the same steps
(fromHash: drop "type" from the given dict, keep the known keys, construct through coercing setters;
setDefaults; serialize with "type" and "ident"). Prints objects per second and the bytes held
per built object (tracemalloc).

usage: /usr/bin/python3 bench/bench_objects.py
"""
import json
import re
import time
import tracemalloc

N = 100000

OBJECT_ID = re.compile(r"^[a-z0-9][a-z0-9\-_. ]*$")
PRODUCT_ID = re.compile(r"^[a-z0-9-_\.]{1,128}$")
FQDN = re.compile(r"^[a-z0-9][a-z0-9\-]{0,62}(\.[a-z0-9][a-z0-9\-]{0,62}){2,}\.?$")
VERSION = re.compile(r"^[a-zA-Z0-9.]{1,32}$")
PACKAGE = re.compile(r"^[a-zA-Z0-9.]{1,16}$")
TIMESTAMP = re.compile(r"^(\d{4})-?(\d{2})-?(\d{2})\s?(\d{2}):?(\d{2}):?(\d{2})(\.\d+)?$")


def force_string(v):
    return v if isinstance(v, str) else repr(v)


def force_product_id(v):
    v = force_string(v).lower().strip()
    if not OBJECT_ID.match(v):
        raise ValueError(f"Bad object id: '{v}'")
    if not PRODUCT_ID.match(v):
        raise ValueError(f"Bad product id: '{v}'")
    return v


def force_product_type(v):
    low = force_string(v).lower()
    if low in ("localboot", "localbootproduct"):
        return "LocalbootProduct"
    if low in ("netboot", "netbootproduct"):
        return "NetbootProduct"
    raise ValueError(f"Unknown product type: '{v}'")


def force_host_id(v):
    v = force_string(v).lower()
    if not FQDN.match(v):
        raise ValueError(f"Bad fqdn: '{v}'")
    return v[:-1] if v.endswith(".") else v


def choice(words, empty_none=False, undefined_none=False):
    def f(v):
        v = force_string(v).lower()
        if v not in words:
            raise ValueError(f"Bad value: '{v}'")
        if (empty_none and v == "") or (undefined_none and v == "undefined"):
            return None
        return v
    return f


def pattern(rx):
    def f(v):
        v = force_string(v)
        if not rx.match(v):
            raise ValueError(f"Bad value: '{v}'")
        return v
    return f


def force_timestamp(v):
    if not v:
        return "0000-00-00 00:00:00"
    m = TIMESTAMP.match(force_string(v))
    if not m:
        raise ValueError(f"Bad VEMO timestamp: {v}")
    g = m.groups()
    return f"{g[0]}-{g[1]}-{g[2]} {g[3]}:{g[4]}:{g[5]}"


def force_progress(v):
    v = force_string(v)
    return v[:250] if len(v) > 250 else v


COERCE = {
    "productId": force_product_id,
    "productType": force_product_type,
    "clientId": force_host_id,
    "targetConfiguration": choice({"", "installed", "always", "forbidden", "undefined"}),
    "installationStatus": choice({"", "installed", "not_installed", "unknown"}),
    "actionRequest": choice({"", "undefined", "setup", "uninstall", "update", "always", "once",
                             "custom", "none"}, undefined_none=True),
    "lastAction": choice({"", "undefined", "setup", "uninstall", "update", "always", "once",
                          "custom", "none"}, undefined_none=True),
    "actionProgress": force_progress,
    "actionResult": choice({"", "failed", "successful", "none"}, empty_none=True),
    "productVersion": pattern(VERSION),
    "packageVersion": pattern(PACKAGE),
    "modificationTime": force_timestamp,
    "actionSequence": int,
}
KEY_ORDER = ["targetConfiguration", "installationStatus", "actionRequest", "lastAction",
             "actionProgress", "actionResult", "productVersion", "packageVersion",
             "modificationTime", "actionSequence", "productId", "productType", "clientId"]
ARGS = ["productId", "productType", "clientId", "targetConfiguration", "installationStatus",
        "actionRequest", "lastAction", "actionProgress", "actionResult", "productVersion",
        "packageVersion", "modificationTime", "actionSequence"]
POSSIBLE = set(ARGS) | {"type"}


class ProductOnClient:
    def __init__(self, **kw):
        d = self.__dict__
        for k in KEY_ORDER:
            d[k] = None
        d["actionSequence"] = -1
        for k in ARGS[:3]:
            d[k] = COERCE[k](kw[k])
        for k in ARGS[3:]:
            v = kw.get(k)
            if v is not None:
                d[k] = COERCE[k](v)

    @classmethod
    def fromHash(cls, h):
        # Works on the caller's dict, as without copy_from_hash.
        h.pop("type", None)
        return cls(**{k: v for k, v in h.items() if k in POSSIBLE})

    def setDefaults(self):
        if self.installationStatus is None:
            self.installationStatus = "not_installed"
        if self.actionRequest is None:
            self.actionRequest = "none"
        if self.modificationTime is None:
            self.modificationTime = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())

    def serialize(self):
        h = dict(self.__dict__)
        h["type"] = "ProductOnClient"
        h["ident"] = ";".join([self.productId, self.productType, self.clientId])
        return h


def map_json(i):
    mt = "null" if i % 2 else '"2024-01-02 03:04:05"'
    return ('{"productId":"product%d","productType":"LocalbootProduct","clientId":"client%d'
            '.example.org","targetConfiguration":"installed","installationStatus":"installed",'
            '"actionRequest":"none","lastAction":"setup","actionProgress":"",'
            '"actionResult":"successful","productVersion":"1.2.3","packageVersion":"4",'
            '"modificationTime":%s,"actionSequence":-1,"type":"ProductOnClient"}' % (i % 500, i, mt))


def main():
    maps = [json.loads(map_json(i)) for i in range(N)]
    best = None
    for _ in range(3):
        work = [dict(m) for m in maps]  # fromHash consumes its map
        start = time.perf_counter()
        for m in work:
            o = ProductOnClient.fromHash(m)
            o.setDefaults()
            o.serialize()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print(f"python fromHash+setDefaults+serialize: {N / best:,.0f} objects/s "
          f"({best * 1000:.0f} ms for {N})")
    work = [dict(m) for m in maps]
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    kept = []
    for m in work:
        o = ProductOnClient.fromHash(m)
        o.setDefaults()
        kept.append(o)
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    print(f"python bytes per object: {(after - before) / N:.0f}")


main()
