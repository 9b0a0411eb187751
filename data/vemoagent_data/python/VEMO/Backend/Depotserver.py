"""The layer of the local depot: checksums and librsync transfer files of its files, disk usage,
package installation and removal, side files, and the workbench (module name "Depotserver")."""
from .Base.Backend import _Backend
from .Base.Extended import ExtendedBackend

__all__ = ["DepotserverBackend"]


class DepotserverBackend(ExtendedBackend):
    """The depot_ and workbench_ methods over the API layer given; the host's own depot record must exist."""
    def __init__(self, backend, **kwargs):
        _Backend.__init__(self, "DepotserverBackend", backend, True, kwargs)
