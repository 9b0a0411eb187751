"""The API layer of the management data: per-type idents, creates, updates and deletes by
key, generated defaults and the depot of each client, over any backend with the storage
contract."""
from .Backend import _Backend
from .Extended import ExtendedBackend

__all__ = ["ExtendedConfigDataBackend"]


class ExtendedConfigDataBackend(ExtendedBackend):
    """The API layer over a data backend: typed creates, idents, updates and deletes of every object type, with the defaults and rules of each family."""
    def __init__(self, configDataBackend, overwrite=True, **kwargs):
        _Backend.__init__(self, "ExtendedConfigDataBackend", configDataBackend, overwrite, kwargs)
