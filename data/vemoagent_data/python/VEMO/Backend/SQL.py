"""The database-neutral half of the SQL storage."""
from _vemo.vemo_backend import DATABASE_SCHEMA_VERSION, onlyAllowSelect  # noqa: F401

__all__ = ["DATABASE_SCHEMA_VERSION", "onlyAllowSelect"]
