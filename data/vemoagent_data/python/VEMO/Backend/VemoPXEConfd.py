"""The backend that passes every change touching a client's network boot on to the PXE
configuration daemon over its unix socket (module name "VemoPXEConfd")."""
from .Base.Backend import _Backend
from .Base.ConfigData import ConfigDataBackend

__all__ = ["VemoPXEConfdBackend"]


class VemoPXEConfdBackend(ConfigDataBackend):
    """The PXE configuration daemon backend (port, timeout and cacheDir options)."""
    def __init__(self, **kwargs):
        _Backend.__init__(self, "VemoPXEConfdBackend", None, True, kwargs)
