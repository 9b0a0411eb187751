"""The API layer of the management data: per-type idents, creates, updates and deletes by
key, generated defaults and the depot of each client, over any backend with the storage
contract."""
from _vemo.vemo_backend import _productOnClient_processWithFunction

from .Backend import _Backend
from .Extended import ExtendedBackend

__all__ = ["ExtendedConfigDataBackend"]


class ExtendedConfigDataBackend(ExtendedBackend):
    """The API layer over a data backend: typed creates, idents, updates and deletes of every object type, with the defaults and rules of each family."""
    def __init__(self, configDataBackend, overwrite=True, **kwargs):
        _Backend.__init__(self, "ExtendedConfigDataBackend", configDataBackend, overwrite, kwargs)

    def _productOnClient_processWithFunction(self, productOnClients, function):
        """Calls function(productOnClients=, availableProducts=, productDependencies=) once per
        client with a depot and joins the lists it returns."""
        return _productOnClient_processWithFunction(self, productOnClients, function)
