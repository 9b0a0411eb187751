# help() explains every public name of the Python faces: each class, function, method and
# property that a script can reach under VEMO, vemocommon, vemosystem, zsyncer and tftpsrv has a
# doc of its own (pybind11's generated signature line alone is no doc), and a bound function
# names its parameters.
import importlib
import inspect
import pkgutil

ROOTS = ("VEMO", "vemocommon", "vemosystem", "zsyncer", "tftpsrv")


def own_doc(name, obj):
    """The doc without the signature lines pybind11 writes in front of it."""
    text = (getattr(obj, "__doc__", None) or "").strip()
    lines = [line for line in text.splitlines() if line.strip()]
    return [line for line in lines
            if not line.startswith(name + "(") and line != "Overloaded function."
            and not (line[:1].isdigit() and ". " + name + "(" in line)]


def ours(obj):
    module = getattr(obj, "__module__", None) or ""
    return module.split(".")[0] in ROOTS or module.startswith("_vemo")


def unnamed_parameters(name, obj):
    """pybind11 writes arg0, arg1, ... for parameters bound without a name."""
    text = getattr(obj, "__doc__", None) or ""
    first = text.strip().splitlines()[0] if text.strip() else ""
    return first.startswith(name + "(") and "arg0" in first


missing, unnamed, seen = [], [], set()


def check_member(where, name, member):
    # CPython 3.11 keeps no doc on a static property of a pybind11 class (the class constants).
    if type(member).__name__ == "pybind11_static_property":
        return
    target = member.__func__ if isinstance(member, (staticmethod, classmethod)) else member
    if not own_doc(name, target):
        missing.append(f"{where}.{name}")
    if unnamed_parameters(name, target):
        unnamed.append(f"{where}.{name}")


def walk(module_name):
    module = importlib.import_module(module_name)
    if id(module) in seen:
        return
    seen.add(id(module))
    for name in dir(module):
        if name.startswith("_"):
            continue
        obj = getattr(module, name)
        if inspect.ismodule(obj):
            continue
        if not (inspect.isclass(obj) or callable(obj)) or not ours(obj):
            continue
        check_member(module_name, name, obj)
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                if attr.startswith("_"):
                    continue
                if callable(member) or isinstance(member, (property, staticmethod, classmethod)) \
                        or type(member).__name__ in ("instancemethod", "pybind11_static_property"):
                    check_member(f"{module_name}.{name}", attr, member)
    if hasattr(module, "__path__"):
        for info in pkgutil.iter_modules(module.__path__):
            if not info.name.startswith("_"):
                walk(f"{module_name}.{info.name}")


for root in ROOTS:
    walk(root)

# The walk must have reached the faces, or it proves nothing.
assert len(seen) >= 30, len(seen)
assert not missing, f"{len(missing)} names without a doc: {missing}"
assert not unnamed, f"{len(unnamed)} bound functions with unnamed parameters: {unnamed}"

# help() shows the doc and the parameter names, as a script writer reads them.
from VEMO.Util.File import IniFile  # noqa: E402

import pydoc  # noqa: E402

text = pydoc.render_doc(IniFile, renderer=pydoc.plaintext)
assert "The file's IniData" in text and "lockFailTimeout" in text, text[:2000]
print("docs face ok")
