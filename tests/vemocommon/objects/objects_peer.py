"""Reads the probe's serialised objects (one JSON line each) with Python's own json module and
checks them from outside: compact form byte for byte, the key order the class description
gives, "type" then "ident" last, the ident built from its fields, and the generated values.

usage: objects_peer.py <expected-now> < lines
Each input line is "<ClassName> <json>". Prints "ok" or the first problem and exits 1.
"""
import json
import re
import sys

KEYS = {
    "VemoClient": ["description", "notes", "id", "hardwareAddress", "ipAddress",
                   "inventoryNumber", "systemUUID", "vemoHostKey", "created", "lastSeen",
                   "oneTimePassword"],
    "ProductOnClient": ["targetConfiguration", "installationStatus", "actionRequest",
                        "lastAction", "actionProgress", "actionResult", "productVersion",
                        "packageVersion", "modificationTime", "actionSequence", "productId",
                        "productType", "clientId"],
    "LicenseContract": ["description", "notes", "partner", "conclusionDate",
                        "notificationDate", "expirationDate", "id"],
}
IDENT = {
    "VemoClient": ["id"],
    "ProductOnClient": ["productId", "productType", "clientId"],
    "LicenseContract": ["id"],
}
NOW_KEYS = {"created", "lastSeen", "modificationTime", "conclusionDate"}


def fail(msg):
    print(msg)
    sys.exit(1)


def main():
    now = sys.argv[1]
    for line in sys.stdin:
        line = line.rstrip("\n")
        cls, text = line.split(" ", 1)
        pairs = json.loads(text, object_pairs_hook=list)
        obj = dict(pairs)
        keys = [k for k, _ in pairs]
        if json.dumps(obj, separators=(",", ":"), ensure_ascii=False) != text:
            fail("not the compact form: " + text)
        if keys != KEYS[cls] + ["type", "ident"]:
            fail("key order of %s: %r" % (cls, keys))
        if obj["type"] != cls:
            fail("type: " + obj["type"])
        ident = ";".join("" if obj[k] is None else str(obj[k]) for k in IDENT[cls])
        if obj["ident"] != ident:
            fail("ident %r, expected %r" % (obj["ident"], ident))
        for k in NOW_KEYS & set(obj):
            if obj[k] != now:
                fail("%s is %r, not %r" % (k, obj[k], now))
        if cls == "VemoClient" and not re.fullmatch(r"[0-9a-f]{32}", obj["vemoHostKey"]):
            fail("host key " + obj["vemoHostKey"])
    print("ok")


main()
