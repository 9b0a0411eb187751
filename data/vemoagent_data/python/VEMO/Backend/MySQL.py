"""The SQL storage on a MySQL or MariaDB server."""
from .Base.Backend import _Backend
from .Base.ConfigData import ConfigDataBackend

__all__ = ["MySQLBackend"]


class MySQLBackend(ConfigDataBackend):
    """The storage backend over a MySQL database (address, username, password, database)."""
    def __init__(self, **kwargs):
        _Backend.__init__(self, "MySQLBackend", None, True, kwargs)
