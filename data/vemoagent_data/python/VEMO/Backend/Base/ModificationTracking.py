"""A forwarding layer that tells its listeners about every successful insert, update and
delete that passes through it."""
from .Backend import _Backend
from .Extended import ExtendedBackend

__all__ = ["ModificationTrackingBackend", "BackendModificationListener"]


class BackendModificationListener:
    """What a tracking backend tells its listeners; each operation does nothing here, a
    subclass replaces those it wants."""

    def objectInserted(self, backend, obj):
        """Called after an object was inserted through the tracking backend."""

    def objectUpdated(self, backend, obj):
        """Called after an object was updated through the tracking backend."""

    def objectsDeleted(self, backend, objs):
        """Called after objects were deleted through the tracking backend."""

    def backendModified(self, backend):
        """Called after each of the three others."""


class ModificationTrackingBackend(ExtendedBackend):
    """A forwarding layer that tells its listeners of every object inserted, updated or deleted, after the call succeeded."""
    def __init__(self, backend, overwrite=True, **kwargs):
        _Backend.__init__(self, "ModificationTrackingBackend", backend, overwrite, kwargs)

    def addBackendChangeListener(self, listener):
        """Registers a listener (a BackendModificationListener) unless it is registered already."""
        _Backend.addBackendChangeListener(self, listener)

    def removeBackendChangeListener(self, listener):
        """Unregisters a listener; one that is not registered is ignored."""
        _Backend.removeBackendChangeListener(self, listener)
