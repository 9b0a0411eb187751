"""Writes a file of random bytes for the benchmarks, the same for a given seed, unless it is
there already with that size.
   make_random_file.py <path> <megabytes> <seed>"""
import os
import random
import sys

path, megabytes, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if not os.path.exists(path) or os.path.getsize(path) != megabytes * 1000000:
    r = random.Random(seed)
    with open(path, "wb") as f:
        for _ in range(megabytes):
            f.write(r.randbytes(1000000))
