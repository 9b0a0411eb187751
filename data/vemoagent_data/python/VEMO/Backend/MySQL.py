"""The SQL storage on a MySQL or MariaDB server: its database helper and its backend."""
from _vemo.vemo_backend import MySQL  # noqa: F401

from .Base.Backend import _Backend
from .SQL import SQLBackend

__all__ = ["MySQL", "MySQLBackend"]


class MySQLBackend(SQLBackend):
    """The storage backend over a MySQL database (address, username, password, database)."""
    def __init__(self, **kwargs):
        _Backend.__init__(self, "MySQLBackend", None, True, kwargs)
