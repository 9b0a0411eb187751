"""Prints, for every identifier pattern of the C++ table, the most characters it can match.

Usage: pattern_widths.py PATTERNS_CPP
One line per pattern: its name and the number, or "unbounded" where the pattern has no upper
bound or tests a prefix only (no final "$"). Python's own pattern parser computes the widths.
"""
import re
import re._parser as parser
import sys

src = open(sys.argv[1], encoding="utf-8").read()
for name, pat in re.findall(r'const Regex (\w+)\{\s*R"\((.*?)\)"(?:,\s*(?:\{[^{}]*\}|\w+\([^()]*\)))?\}', src, re.S):
    widest = parser.parse(pat).getwidth()[1]
    bounded = pat.endswith("$") and widest < parser.MAXREPEAT
    print(name, widest if bounded else "unbounded")
