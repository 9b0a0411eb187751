"""The schema migrations of a MySQL database of the backend: the whole update, the version
record and its scopes, and the migration sets."""
from collections import namedtuple

from _vemo.vemo_backend import (DatabaseMigrationUnfinishedError, _fixLengthOfLicenseKeys,  # noqa: F401
                                _getTableColumns, _process_vemo42_migrations,
                                _processVemo40migrations, disableForeignKeyChecks,
                                readSchemaVersion, updateMySQLBackend, updateSchemaVersion)

__all__ = ["updateMySQLBackend", "DatabaseMigrationUnfinishedError", "readSchemaVersion",
           "updateSchemaVersion", "disableForeignKeyChecks", "getTableColumns", "TableColumn"]

TableColumn = namedtuple("TableColumn", ["name", "type"])
TableColumn.__doc__ = "A column of a table as SHOW COLUMNS reports it: its Field and its Type."


def getTableColumns(database, session, tableName):
    """The columns of a table in the server's order, each a TableColumn(name, type)."""
    return [TableColumn(name, type_) for name, type_ in _getTableColumns(database, session,
                                                                          tableName)]
