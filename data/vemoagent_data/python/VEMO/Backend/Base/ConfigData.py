"""The base of the backends that hold management data: the storage contract of the 21 object
types with its checks and cascades."""
from .Backend import Backend, _Backend

__all__ = ["ConfigDataBackend"]


class ConfigDataBackend(Backend):
    """The storage contract over a data store: the 21 object types, their checks and cascades."""
    def __init__(self, **kwargs):
        _Backend.__init__(self, "ConfigDataBackend", None, True, kwargs)
