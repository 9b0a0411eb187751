#!/usr/bin/python3
"""Independent reader and editor of registry hives (python3-hivex), for the boot store tests.

  hive_peer.py dump <hive>                     JSON: {"root": name, "keys": {path: [[name, type, hex]]}}
  hive_peer.py cut <hive> <key path> <value> <n>   keeps the first n bytes of one value's data
"""
import json
import sys

import hivex


def walk(h, node, path, out):
    values = []
    for v in h.node_values(node):
        t, data = h.value_value(v)
        values.append([h.value_key(v), t, data.hex()])
    out[path] = values
    for child in h.node_children(node):
        walk(h, child, (path if path != "\\" else "") + "\\" + h.node_name(child), out)


def find(h, path):
    node = h.root()
    for part in [p for p in path.split("\\") if p]:
        node = h.node_get_child(node, part)
        if node is None:
            raise SystemExit("no key " + part)
    return node


def main():
    cmd, hive = sys.argv[1], sys.argv[2]
    if cmd == "dump":
        h = hivex.Hivex(hive)
        keys = {}
        walk(h, h.root(), "\\", keys)
        print(json.dumps({"root": h.node_name(h.root()), "keys": keys}))
    elif cmd == "cut":
        path, name, n = sys.argv[3], sys.argv[4], int(sys.argv[5])
        h = hivex.Hivex(hive, write=True)
        node = find(h, path)
        values = []
        for v in h.node_values(node):
            t, data = h.value_value(v)
            if h.value_key(v) == name:
                data = data[:n]
            values.append({"key": h.value_key(v), "t": t, "value": data})
        h.node_set_values(node, values)
        h.commit(hive)
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
