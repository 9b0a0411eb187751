"""The schema migrations of a MySQL database of the backend."""
from _vemo.vemo_backend import DatabaseMigrationUnfinishedError, updateMySQLBackend  # noqa: F401

__all__ = ["updateMySQLBackend", "DatabaseMigrationUnfinishedError"]
