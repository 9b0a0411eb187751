"""Code points (and a few contexts such as a final sigma) with Python's lower() and upper().

usage: case_corpus.py STEP in.jsonl lower.want upper.want
"""
import json
import sys

step = int(sys.argv[1])
texts = [chr(cp) for cp in range(0, 0x110000, step) if not 0xD800 <= cp < 0xE000]
texts += ["ΟΔΟΣ", "ΣΑΣ ΣΑΣ.", "İstanbul", "ǅ", "ﬃ", "straße", "ŉ", "Ꭰ", "ꭰ"]


def dump(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


with open(sys.argv[2], "w") as f, open(sys.argv[3], "w") as lo, open(sys.argv[4], "w") as up:
    for t in texts:
        f.write(dump(t) + "\n")
        lo.write(dump(t.lower()) + "\n")
        up.write(dump(t.upper()) + "\n")
