"""The outermost layer of a backend stack: every method of the stack below it, and the extension
methods of an extension class and of the extension files of a directory."""
import types
import weakref

from _vemo.vemo_backend import _Backend, resetExtensionFileCache  # noqa: F401

from ..Base.Backend import Backend

__all__ = ["BackendExtender", "resetExtensionFileCache"]


class BackendExtender(Backend):
    """Forwards every method of a forwarding layer, dispatcher or access-control layer and adds the extension methods (extensionConfigDir, extensionClass, extensionReplaceMethods)."""

    def __init__(self, backend, **kwargs):
        methods = _extension_methods(self, kwargs)
        _Backend.__init__(self, "BackendExtender", (backend, methods), True, kwargs)


def _extension_methods(owner, kwargs):
    """Takes extensionClass out of the options: its public methods bound to the owner, or None."""
    extension_class = None
    for key in list(kwargs):
        if key.lower() == "extensionclass":
            extension_class = kwargs.pop(key)
    if extension_class is None:
        return None
    # The methods run with the owner as self; held weakly, so that the owner, which keeps them,
    # does not keep itself alive.
    me = weakref.proxy(owner)
    methods = {}
    for name in dir(extension_class):
        if name.startswith("_"):
            continue
        fn = getattr(extension_class, name)
        if not callable(fn) or isinstance(fn, type):
            continue
        methods[name] = types.MethodType(fn, me)
    return methods
