"""The first set-up of the MySQL backend: database, accounts, configuration file and tables."""
from _vemo.vemo_backend import configureMySQLBackend, initializeDatabase  # noqa: F401

from . import DatabaseConnectionFailedException  # noqa: F401

DATABASE_EXISTS_ERROR_CODE = 1007
ACCESS_DENIED_ERROR_CODE = 1044
INVALID_DEFAULT_VALUE = 1067

__all__ = ["configureMySQLBackend", "initializeDatabase", "DatabaseConnectionFailedException",
           "DATABASE_EXISTS_ERROR_CODE", "ACCESS_DENIED_ERROR_CODE", "INVALID_DEFAULT_VALUE"]
