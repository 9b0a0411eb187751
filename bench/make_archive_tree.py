"""A tree for the archive benchmarks: half of the bytes in files of 1-64 KiB, half in eight large
files; the content is compressible text with some random runs, as packaged software is.
Usage: make_archive_tree.py <work dir> <size in MiB>: the tree goes to <work dir>/tree, made once
(<work dir>/tree.done marks it whole)."""
import os, random, shutil, sys
work, total = sys.argv[1], int(sys.argv[2]) << 20
root = os.path.join(work, "tree")
if os.path.exists(os.path.join(work, "tree.done")):
    sys.exit(0)
shutil.rmtree(root, ignore_errors=True)
r = random.Random(11)
words = [bytes(r.choices(b"abcdefghijklmnopqrstuvwxyz", k=r.randint(2, 10))) for _ in range(5000)]
def content(n):
    out = bytearray()
    while len(out) < n:
        if r.random() < 0.2:
            out += r.randbytes(4096)
        else:
            out += b" ".join(r.choices(words, k=700)) + b"\n"
    return bytes(out[:n])
block = content(8 << 20)
small_total, written, i = total // 2, 0, 0
while written < small_total:
    n = r.randint(1024, 65536)
    d = os.path.join(root, "small", f"d{i // 200:04d}")
    os.makedirs(d, exist_ok=True)
    start = r.randrange(0, len(block) - n)
    with open(os.path.join(d, f"f{i:06d}.txt"), "wb") as f:
        f.write(block[start:start + n])
    written += n
    i += 1
os.makedirs(os.path.join(root, "large"), exist_ok=True)
for j in range(8):
    with open(os.path.join(root, "large", f"big{j}.bin"), "wb") as f:
        left = (total - written) // 8
        while left > 0:
            chunk = block[: min(left, len(block))]
            f.write(chunk)
            left -= len(chunk)
open(os.path.join(work, "tree.done"), "w").close()
