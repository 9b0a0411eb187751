"""The SQL storage on an SQLite database file (or ":memory:"), and its modification tracker."""
from _vemo.vemo_backend import SQLite, SQLiteObjectBackendModificationTracker  # noqa: F401

from .Base.Backend import _Backend
from .SQL import SQLBackend

__all__ = ["SQLite", "SQLiteBackend", "SQLiteObjectBackendModificationTracker"]


class SQLiteBackend(SQLBackend):
    """The storage backend over an SQLite database file (schema, object and hardware tables)."""
    def __init__(self, **kwargs):
        _Backend.__init__(self, "SQLiteBackend", None, True, kwargs)
