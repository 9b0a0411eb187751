#!/usr/bin/python3
"""Writes the seed blocks of this target: small version resources built node by node here
(never taken from a real program image), well formed and with the quirks the decoder meets."""
import os
import struct
import sys


def utf16(text):
    return text.encode("utf-16-le") + b"\0\0"


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def node(key, value=b"", children=(), text=False, length=None, value_length=None):
    b = pad(b"\0" * 6 + utf16(key)) + value
    for child in children:
        b = pad(b) + child
    vlen = len(value) // 2 if text else len(value)
    return struct.pack("<HHH", length if length is not None else len(b),
                       value_length if value_length is not None else vlen, 1 if text else 0) + b[6:]


def string(key, text, **kw):
    return node(key, utf16(text), text=True, **kw)


def fixed(signature=0xFEEF04BD):
    return struct.pack("<13I", signature, 0x10000, 0x20001, 0x40003, 0x20001, 0x40003, 0x3F, 0,
                       0x40004, 1, 0, 0, 0)


def root(fixed_info, tables, translations=()):
    children = [node("StringFileInfo", children=tables, text=True)]
    if translations:
        words = b"".join(struct.pack("<HH", t >> 16, t & 0xFFFF) for t in translations)
        children.append(node("VarFileInfo", children=[node("Translation", words)], text=True))
    return node("VS_VERSION_INFO", fixed_info, children)


SEEDS = {
    "normal": root(fixed(), [node("040904b0", children=[
        string("CompanyName", "uib"), string("FileVersion", "2.1.3.4"),
        string("ProductName", "vemo"), string("Extra", "xy")], text=True)], [0x040904B0]),
    "no_fixed_info": root(b"", [node("04070000", children=[string("Comments", "c")], text=True)]),
    "odd_alignment": root(b"", [node("040904b0", children=[
        string("A", "1"), string("AB", "12"), string("ABC", "123"), string("ABCD", "")],
        text=True)]),
    "text_length_in_bytes": root(fixed(0xFEEF04BC), [node("040904b0", children=[
        string("FileDescription", "Tool", value_length=10)], text=True)]),
    "two_tables_and_trailer": root(fixed(), [
        node("040904b0", children=[string("ProductName", "first")], text=True),
        node("040704b0", children=[string("ProductName", "zweite")], text=True)]) + b"\0" * 12,
    "lying_child_length": root(b"", [node("040904b0", children=[
        string("A", "b", length=200)], text=True)]),
    "lying_value_length": node("VS_VERSION_INFO", fixed(), value_length=300),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
