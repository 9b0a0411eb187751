"""A forwarding layer that tells its listeners about every successful insert, update and
delete that passes through it."""
from .Backend import _Backend
from .Extended import ExtendedBackend

__all__ = ["ModificationTrackingBackend"]


class ModificationTrackingBackend(ExtendedBackend):
    """A forwarding layer that tells its listeners of every object inserted, updated or deleted, after the call succeeded."""
    def __init__(self, backend, overwrite=True, **kwargs):
        _Backend.__init__(self, "ModificationTrackingBackend", backend, overwrite, kwargs)
