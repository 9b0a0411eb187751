"""The log utility: the tail of long log data."""
from _vemo.vemo_lib import truncateLogData  # noqa: F401

__all__ = ["truncateLogData"]
