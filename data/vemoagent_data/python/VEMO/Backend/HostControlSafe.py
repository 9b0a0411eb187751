"""The host-control layer with the hostControlSafe_ twins, which refuse an empty host list
(module name "HostControlSafe")."""
from .Base.Backend import _Backend
from .HostControl import HostControlBackend

__all__ = ["HostControlSafeBackend"]


class HostControlSafeBackend(HostControlBackend):
    """The host-control layer whose hostControlSafe_ methods fail on an empty or absent list."""

    def __init__(self, backend, **kwargs):
        _Backend.__init__(self, "HostControlSafeBackend", backend, True, kwargs)
