"""The entry to the management data: the manager that builds the layer stack from options, the
dispatcher, and the access-control layer."""
from _vemo.vemo_backend import _Backend

from .Base.Backend import Backend

__all__ = ["BackendManager", "BackendDispatcher", "BackendAccessControl"]


class BackendManager(Backend):
    def __init__(self, **kwargs):
        _Backend.__init__(self, "BackendManager", None, True, kwargs)


class BackendDispatcher(Backend):
    def __init__(self, **kwargs):
        _Backend.__init__(self, "BackendDispatcher", None, True, kwargs)


class BackendAccessControl(Backend):
    def __init__(self, backend, **kwargs):
        _Backend.__init__(self, "BackendAccessControl", backend, True, kwargs)
