"""Shell texts with Python's shlex.split of each: the word list, or {"error": text}.

usage: shlex_corpus.py COUNT SEED in.jsonl want.jsonl
"""
import json
import random
import shlex
import sys

count, seed = int(sys.argv[1]), int(sys.argv[2])
texts = [
    "", " ", "bash", "bash -l", "  /bin/sh   -c  'echo a b'  ", "a''b", "''", '""', "a '' b",
    'echo "a \\" b"', "echo 'a \\ b'", 'x "\\$HOME" "\\\\" "\\n"', "a\\ b", "a\\", "'open",
    '"open', '"a\\"', "tab\there", "new\nline", "é 'ü ö' \"ß\"", "a#b # c", "a;b|c&&d",
    "x=1 y='2 3'", "\\'", "\\\"", "'\\''", "\"'\"", "'\"'",
]
alphabet = ["a", "b", "é", " ", "\t", "\n", "'", '"', "\\", "#", ";", "$", "*"]
rng = random.Random(seed)
while len(texts) < count:
    texts.append("".join(rng.choice(alphabet) for _ in range(rng.randint(1, 14))))


def dump(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


with open(sys.argv[3], "w", encoding="utf-8") as f, open(sys.argv[4], "w", encoding="utf-8") as w:
    for t in texts:
        f.write(dump(t) + "\n")
        try:
            w.write(dump(shlex.split(t)) + "\n")
        except ValueError as e:
            w.write(dump({"error": str(e)}) + "\n")
