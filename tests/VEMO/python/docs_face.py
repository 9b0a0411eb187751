# Every public name of the management library's face explains itself: help() shows a doc line,
# and the signature of a bound function names its arguments (never arg0). Names the library
# takes from the common library are that face's own business and are passed over here.
import importlib
import re

from _vemo import vemo_lib

MODULES = ["VEMO", "VEMO.Config", "VEMO.Exceptions", "VEMO.Logger", "VEMO.Object", "VEMO.Types",
           "VEMO.UI", "VEMO.System", "VEMO.System.Posix", "VEMO.System.Linux",
           "VEMO.System.Darwin", "VEMO.Util", "VEMO.Util.File", "VEMO.Util.File.Archive",
           "VEMO.Util.File.Vemo", "VEMO.Util.File.Vemo.Vemorc", "VEMO.Util.Log",
           "VEMO.Util.Message", "VEMO.Util.Path", "VEMO.Util.Ping", "VEMO.Util.Product",
           "VEMO.Util.Repository", "VEMO.Util.Thread", "VEMO.Util.WIM",
           "VEMO.Util.WindowsDrivers"]
SIGNATURE = re.compile(r"^(\w+)\((.*)\)( -> .*)?$")


def ours(obj):
    module = getattr(obj, "__module__", None) or ""
    return module.startswith(("_vemo.vemo_", "VEMO"))


def undocumented(obj):
    """Why the object's doc falls short, None when it does not."""
    lines = [line for line in (getattr(obj, "__doc__", None) or "").strip().splitlines()
             if line.strip()]
    if not lines:
        return "no doc"
    signature = SIGNATURE.match(lines[0])
    if signature and re.search(r"\barg\d+\b", signature.group(2)):
        return "arguments without names: " + lines[0]
    if signature and len(lines) == 1:
        return "a signature without a doc line"
    return None


def members(cls):
    for name, member in vars(cls).items():
        if name.startswith("_"):
            continue
        if type(member).__name__ == "pybind11_static_property":
            continue  # a class constant: an int or text has no doc of its own
        if isinstance(member, (staticmethod, classmethod)):
            member = member.__func__
        if isinstance(member, property) or callable(member):
            yield name, member


def check(modules):
    found, seen = [], set()
    for module_name in modules:
        module = importlib.import_module(module_name)
        for name in sorted(dir(module)):
            obj = getattr(module, name)
            if name.startswith("_") or not ours(obj) or id(obj) in seen:
                continue
            seen.add(id(obj))
            if (why := undocumented(obj)) is not None:
                found.append(f"{module_name}.{name}: {why}")
            if isinstance(obj, type):
                for member_name, member in members(obj):
                    if (why := undocumented(member)) is not None:
                        found.append(f"{module_name}.{name}.{member_name}: {why}")
    return found


missing = check(MODULES)
assert not missing, "\n".join(missing)

# The Windows layer is what VEMO.System publishes on Windows.
vemo_lib._set_platform_override("windows")
try:
    missing = check(["VEMO.System.Windows"])
    assert not missing, "\n".join(missing)
finally:
    vemo_lib._set_platform_override(None)

# The check itself sees what it is there for.
assert undocumented(vemo_lib._set_platform_override) is None
assert undocumented(lambda: None) == "no doc"
assert undocumented(type("T", (), {"__doc__": "f(arg0: int) -> int\n\nA doc."})).startswith(
    "arguments without names")
print("docs face ok")
