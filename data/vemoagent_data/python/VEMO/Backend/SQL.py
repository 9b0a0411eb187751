"""The database-neutral half of the SQL storage: the schema version, the query check, the
database helpers and the SQL storage backend's raw queries."""
from _vemo.vemo_backend import DATABASE_SCHEMA_VERSION, _rawRows, onlyAllowSelect  # noqa: F401
from _vemo.vemo_backend import SQL, createSchemaVersionTable, timeQuery  # noqa: F401

from .Base.ConfigData import ConfigDataBackend

__all__ = ["DATABASE_SCHEMA_VERSION", "onlyAllowSelect", "timeQuery", "createSchemaVersionTable",
           "SQL", "SQLBackend"]


def _rows_as_maps(names, rows):
    for row in rows:
        yield dict(zip(names, row))


class SQLBackend(ConfigDataBackend):
    """The storage contract on the tables of the SQL schema; the base of the MySQL and SQLite
    backends."""

    def getData(self, query):
        """The rows of a read-only query, each a dict of column name to value, handed out as
        they are read (none kept)."""
        names, rows = _rawRows(self, query)
        return _rows_as_maps(names, rows)

    def getRawData(self, query):
        """The rows of a read-only query, each a list of values in column order, handed out as
        they are read (none kept)."""
        return iter(_rawRows(self, query)[1])
