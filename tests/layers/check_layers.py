#!/usr/bin/python3
"""Fails when an include in src/ runs upward through the layers.

The layer table lives in one place, the README's "Layers" section: one line per source folder,
"<layer> <folder> <what it holds>", lowest layer first. A file may include headers of its own
folder, of another folder of the same layer, or of a lower layer; never of a higher one. A source
folder without a line in the table is an error too, so a new folder gets its place written down.
A header named *_internal.hpp is private to its folder.

Includes run one way: no header reaches itself through the headers it includes, and no two
concepts (a file pair "x.hpp"/"x.cpp", with its private "x_internal.hpp") include each other's
headers, which would make each half of the other (a concept split into parts named after it,
"x_part.hpp" included by "x.hpp" for its callers, counts as one). The few such pairs that stand today are
listed in KNOWN_MUTUAL_INCLUDES, to be broken by their owners: the list only shrinks (a pair that
is gone must leave it).

Libraries link one way too: the links between the project's library targets (vemo_library and
target_link_libraries in the CMakeLists.txt files below src/) form no cycle, and a library whose
folder has a layer links none whose folder has a higher one.

usage: check_layers.py <source root>      check <root>/src against <root>/README.md
       check_layers.py --self-test        show that an upward include, an unknown folder and an
                                          include circle fail
"""
import os
import re
import sys
import tempfile

TABLE_START = "<!-- layer table -->"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
LIBRARY = re.compile(r"\bvemo_library\(\s*([\w-]+)")
LINK = re.compile(r"\btarget_link_libraries\(\s*([\w-]+)([^)]*)\)")
SOURCE_SUFFIXES = (".hpp", ".h", ".cpp", ".cc", ".c", ".ipp", ".inl")
HEADER_SUFFIXES = (".hpp", ".h", ".ipp", ".inl")

# Concepts whose files include each other's headers today (sorted pairs, below src/). Each is a
# circle to break; none may join them.
KNOWN_MUTUAL_INCLUDES = {
    ("vemoagent/agent", "vemoagent/cli"),
    ("vemoagent/agent", "vemoagent/ipc"),
    ("vemoagent/agent", "vemoagent/plugins"),
    ("vemoagent/agent", "vemoagent/service"),
    ("vemoagent/agent", "vemoagent/setup"),
    ("vemoagent/agent", "vemoagent/webserver/web_server"),
    ("vemoagent/agent", "vemoagent/windows/agent_windows"),
    ("vemocommon/client/client", "vemocommon/client/jsonrpc"),
    ("vemocommon/client/client", "vemocommon/client/messagebus"),
    ("vemocommon/client/client", "vemocommon/client/service_client"),
    ("vemocommon/exceptions/exceptions", "vemocommon/types/value"),
    ("vemocommon/logging/context", "vemocommon/logging/logger"),
    ("vemocommon/logging/logger", "vemocommon/logging/setup"),
    ("vemocommon/logging/logging", "vemocommon/logging/setup"),
    ("vemocommon/objects/base_object", "vemocommon/objects/hardware"),
    ("vemocommon/package/repo_meta", "vemocommon/package/repo_meta_msgpack"),
    ("vemocommon/system/linux/sessions", "vemocommon/system/system"),
    ("vemosystem/partition_table", "vemosystem/storage"),
}


def read_table(readme):
    """Folder (relative to src/, e.g. "vemocommon/utils") -> layer number."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    start = text.find(TABLE_START)
    if start < 0:
        raise SystemExit(f"{readme}: no '{TABLE_START}' marker before the layer table")
    block = re.search(r"```\n(.*?)```", text[start:], re.S)
    if not block:
        raise SystemExit(f"{readme}: no fenced block after '{TABLE_START}'")
    layers = {}
    for line in block.group(1).splitlines():
        m = re.match(r"\s*(\d+)\s+(\S+?)/?(\s|$)", line)
        if m:
            layers[m.group(2)] = int(m.group(1))
    if not layers:
        raise SystemExit(f"{readme}: the layer table is empty")
    return layers


def folder_of(path, layers):
    """The table folder a path below src/ belongs to: the longest listed prefix."""
    parts = path.split("/")
    for n in range(len(parts) - 1, 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in layers:
            return candidate
    return None


def check(src, layers):
    errors = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            if "/" not in rel:
                continue  # files directly in src/ (none today) belong to no folder
            own = folder_of(rel, layers)
            if own is None:
                errors.append(f"{rel}: its folder has no line in the README's layer table")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                if "/" not in target:
                    continue  # a system header or a neighbour in the same folder
                other = folder_of(target, layers)
                if other is None:
                    if os.path.exists(os.path.join(src, target)):
                        errors.append(f"{rel}: includes {target}, whose folder has no layer")
                    continue  # a header from outside the project
                line = text.count("\n", 0, m.start()) + 1
                if layers[other] > layers[own]:
                    errors.append(f"{rel}:{line}: {own} (layer {layers[own]}) includes {target} "
                                  f"from {other} (layer {layers[other]})")
                elif other != own and target.endswith("_internal.hpp"):
                    errors.append(f"{rel}:{line}: includes {target}, private to {other}")
    return errors


def cycles(graph):
    """The cycles a depth-first search over `graph` (node -> nodes) meets, each once, from its
    first node, as the list of its nodes with the first again at the end."""
    found = []
    state = {}
    def visit(node, trail):
        state[node] = "open"
        for other in graph.get(node, []):
            if state.get(other) == "open":
                found.append(trail[trail.index(other):] + [other])
            elif other not in state:
                visit(other, trail + [other])
        state[node] = "done"
    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    return found


def read_includes(src):
    """Path below src/ -> the paths below src/ it includes (project headers only)."""
    includes = {}
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            found = []
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                # "a/b.hpp" below src/, or a neighbour in the including file's folder.
                for candidate in (target, os.path.join(os.path.dirname(rel), target)):
                    candidate = os.path.normpath(candidate).replace(os.sep, "/")
                    if os.path.isfile(os.path.join(src, candidate)):
                        found.append(candidate)
                        break
            includes[rel] = found
    return includes


def concept_of(path):
    """The concept a file belongs to: its path without suffix, a private header's without
    "_internal" (x.hpp, x.cpp and x_internal.hpp are one concept)."""
    stem = os.path.splitext(path)[0]
    return stem[: -len("_internal")] if stem.endswith("_internal") else stem


def check_circles(src, known=frozenset()):
    """Errors of include circles: headers that reach themselves, and concepts that include each
    other's headers unless `known` lists the pair (and a listed pair that is gone)."""
    includes = read_includes(src)
    errors = []
    headers = {path: [t for t in targets if t.endswith(HEADER_SUFFIXES)]
               for path, targets in includes.items() if path.endswith(HEADER_SUFFIXES)}
    for circle in cycles(headers):
        errors.append("headers include each other in a circle: " + " -> ".join(circle))
    # A concept split into parts named after it ("x_part.hpp" beside "x.hpp"), whose header
    # includes the parts for its callers, is one concept with them: a part may use the rest.
    whole_of = {}
    for path, targets in headers.items():
        stem = concept_of(path)
        for target in targets:
            part = concept_of(target)
            if part.startswith(stem + "_") and os.path.dirname(part) == os.path.dirname(stem):
                whole_of[part] = stem

    def whole(path):
        return whole_of.get(concept_of(path), concept_of(path))

    # Concepts: a pair whose files include each other's headers.
    uses = {}
    for path, targets in includes.items():
        for target in targets:
            if whole(target) != whole(path):
                uses.setdefault(whole(path), set()).add(whole(target))
    mutual = {(a, b) for a, used in uses.items() for b in used if a < b and a in uses.get(b, ())}
    for a, b in sorted(mutual - set(known)):
        errors.append(f"{a} and {b} include each other's headers: give what both need a header "
                      "of its own")
    for a, b in sorted(set(known) - mutual):
        errors.append(f"{a} and {b} no longer include each other: take them off "
                      "KNOWN_MUTUAL_INCLUDES")
    return errors


def check_links(src, layers):
    """Errors of the links between library targets: cycles and links to a higher layer."""
    folders = {}  # target -> folder relative to src/
    links = {}  # target -> linked targets, as written
    texts = []
    for dirpath, _, files in os.walk(src):
        if "CMakeLists.txt" in files:
            with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
                text = re.sub(r"#[^\n]*", "", f.read())
            texts.append(text)
            for m in LIBRARY.finditer(text):
                folders[m.group(1)] = os.path.relpath(dirpath, src).replace(os.sep, "/")
    for text in texts:
        for m in LINK.finditer(text):
            if m.group(1) in folders:
                for name in m.group(2).split():
                    if name in folders and name != m.group(1):
                        links.setdefault(m.group(1), []).append(name)
    errors = []
    for target, linked in sorted(links.items()):
        own = layers.get(folders[target])
        for other in linked:
            theirs = layers.get(folders[other])
            if own is not None and theirs is not None and theirs > own:
                errors.append(f"library {target} ({folders[target]}, layer {own}) links {other} "
                              f"({folders[other]}, layer {theirs})")
    for cycle in cycles(links):
        errors.append("libraries link in a cycle: " + " -> ".join(cycle))
    return errors


def self_test():
    table = "# x\n\n" + TABLE_START + "\n```\n0 lib/low   base\n1 lib/high  above\n```\n"
    cases = [
        # (files, expected number of errors)
        ({"lib/high/a.cpp": '#include "lib/low/b.hpp"\n', "lib/low/b.hpp": ""}, 0),
        ({"lib/low/b.cpp": '#include <vector>\n#include "lib/high/a.hpp"\n',
          "lib/high/a.hpp": ""}, 1),
        ({"lib/other/c.cpp": '#include "lib/low/b.hpp"\n', "lib/low/b.hpp": ""}, 1),
        ({"lib/low/d/e.hpp": '  #  include "lib/high/a.hpp"\n', "lib/high/a.hpp": ""}, 1),
        ({"lib/high/a.cpp": '#include "lib/low/b_internal.hpp"\n',
          "lib/low/c.cpp": '#include "lib/low/b_internal.hpp"\n', "lib/low/b_internal.hpp": ""}, 1),
        # library links: one way is fine; a cycle and an upward link fail
        ({"lib/low/CMakeLists.txt": "vemo_library(low DIR x)\n",
          "lib/high/CMakeLists.txt": "vemo_library(high DIR x)\n"
                                     "target_link_libraries(high PUBLIC low)\n"}, 0),
        ({"lib/low/CMakeLists.txt": "vemo_library(low DIR x)\n",
          "lib/other/CMakeLists.txt": "vemo_library(other DIR x)\n"
                                      "target_link_libraries(other PUBLIC low)\n",
          "CMakeLists.txt": "target_link_libraries(low PRIVATE fmt\n  other)\n"}, 1),
        # include circles: headers in a circle, and two concepts that include each other
        ({"lib/low/a.hpp": '#include "lib/low/b.hpp"\n', "lib/low/b.hpp": '#include "c.hpp"\n',
          "lib/low/c.hpp": '#include "lib/low/a.hpp"\n'}, 1),
        ({"lib/low/a.hpp": "", "lib/low/a.cpp": '#include "lib/low/b.hpp"\n',
          "lib/low/b.hpp": "", "lib/low/b.cpp": '#include "lib/low/a.hpp"\n'}, 1),
        # a part named after its concept, whose header includes it for callers, may use the rest
        # of it; a part that is not included so, or a neighbour of another name, may not
        ({"lib/low/a.hpp": '#include "lib/low/a_part.hpp"\n', "lib/low/a.cpp": "",
          "lib/low/a_part.hpp": "", "lib/low/a_part.cpp": '#include "lib/low/a.hpp"\n'}, 0),
        ({"lib/low/a.hpp": "", "lib/low/a.cpp": '#include "lib/low/a_part.hpp"\n',
          "lib/low/a_part.hpp": "", "lib/low/a_part.cpp": '#include "lib/low/a.hpp"\n'}, 1),
        ({"lib/low/a.hpp": '#include "lib/low/ab.hpp"\n', "lib/low/ab.hpp": "",
          "lib/low/ab.cpp": '#include "lib/low/a.hpp"\n'}, 1),
        # one way, and a private header of the same concept, are fine
        ({"lib/low/a.hpp": "", "lib/low/a.cpp": '#include "lib/low/a_internal.hpp"\n',
          "lib/low/a_internal.hpp": '#include "lib/low/a.hpp"\n#include "lib/low/b.hpp"\n',
          "lib/low/b.hpp": "", "lib/low/b.cpp": '#include "lib/low/b.hpp"\n'}, 0),
        ({"lib/low/CMakeLists.txt": "vemo_library(low DIR x)\n"
                                    "# target_link_libraries(low high)\n"
                                    "target_link_libraries(low PUBLIC high)\n",
          "lib/high/CMakeLists.txt": "vemo_library(high DIR x)\n"}, 1),
    ]
    failed = 0
    for files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write(table)
            for path, body in files.items():
                full = os.path.join(root, "src", path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(body)
            src, layers = os.path.join(root, "src"), read_table(os.path.join(root, "README.md"))
            errors = check(src, layers) + check_links(src, layers) + check_circles(src)
            if len(errors) != expected:
                failed += 1
                print(f"self-test: {sorted(files)}: expected {expected} errors, got {errors}")
    # A known pair is let through, and one that no longer stands is named.
    with tempfile.TemporaryDirectory() as src:
        for path, body in {"x/a.hpp": "", "x/a.cpp": '#include "x/b.hpp"\n', "x/b.hpp": "",
                           "x/b.cpp": '#include "x/a.hpp"\n'}.items():
            os.makedirs(os.path.join(src, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(src, path), "w") as f:
                f.write(body)
        for known, expected in (({("x/a", "x/b")}, 0), ({("x/a", "x/b"), ("x/a", "x/c")}, 1)):
            errors = check_circles(src, known)
            if len(errors) != expected:
                failed += 1
                print(f"self-test: known {sorted(known)}: expected {expected} errors, got {errors}")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = sys.argv[1]
    src, table = os.path.join(root, "src"), read_table(os.path.join(root, "README.md"))
    errors = check(src, table) + check_links(src, table) + check_circles(src, KNOWN_MUTUAL_INCLUDES)
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
