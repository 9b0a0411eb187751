"""Generates version texts and sorts them with Debian's packaging LegacyVersion.

Usage: legacy_versions.py COUNT SEED INPUT_OUT SORTED_OUT
Both files hold one version per line; the sort is stable, so equal versions keep input order.
"""
import random
import sys
import warnings

warnings.simplefilter("ignore")
from pkg_resources.extern.packaging.version import LegacyVersion  # noqa: E402

count, seed = int(sys.argv[1]), int(sys.argv[2])
rnd = random.Random(seed)
PIECES = ["0", "00", "1", "2", "9", "10", "010", "123456789", "99999999", "100000000", "a", "b",
          "c", "A", "Rc", "rc", "pre", "preview", "dev", "DEV", "final", "post", "x", "z", ".", ".",
          ".", "-", "-", "_", "~", "+", "!", "\u0663", "1\u0663", "\u00e4", "\u0130", "\u00df"]


def version():
    return "".join(rnd.choice(PIECES) for _ in range(rnd.randint(1, 7)))


texts = [version() for _ in range(count)]
texts += ["1.0.dev1", "1.0a", "1.0b", "1.0rc1", "1.0pre1", "1.0", "1.0.0", "1.0-1", "1.0-2",
          "1.1", "1.10", "1", "1.0-rc1", "1.0--1", "1.0-final", "1.0.0.0a"]
rnd.shuffle(texts)
with open(sys.argv[3], "w", encoding="utf-8") as f:
    f.writelines(t + "\n" for t in texts)
with open(sys.argv[4], "w", encoding="utf-8") as f:
    f.writelines(t + "\n" for t in sorted(texts, key=LegacyVersion))
