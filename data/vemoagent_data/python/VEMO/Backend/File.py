"""The storage backend that keeps the management data in plain text files below one base
directory (module name "File")."""
from VEMO.Backend.Base import ConfigDataBackend
from VEMO.Backend.Base.Backend import _Backend

__all__ = ["FileBackend"]


class FileBackend(ConfigDataBackend):
    """The storage backend over INI and control files below one base directory (baseDir, hostKeyFile, owner and group options)."""
    def __init__(self, **kwargs):
        _Backend.__init__(self, "FileBackend", None, True, kwargs)
