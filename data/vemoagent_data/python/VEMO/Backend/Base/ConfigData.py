"""The base of the backends that hold management data: the storage contract of the 21 object
types with its checks and cascades."""
from _vemo.vemo_backend import (DEFAULT_KEEP_ROTATED_LOGS, DEFAULT_MAX_LOG_SIZE,  # noqa: F401
                                LOG_DIR, LOG_SIZE_HARD_LIMIT, LOG_TYPES, VEMO_PASSWD_FILE)

from .Backend import Backend, _Backend

__all__ = ["ConfigDataBackend", "LOG_DIR", "LOG_TYPES", "DEFAULT_MAX_LOG_SIZE",
           "DEFAULT_KEEP_ROTATED_LOGS", "LOG_SIZE_HARD_LIMIT", "VEMO_PASSWD_FILE"]


class ConfigDataBackend(Backend):
    """The storage contract over a data store: the 21 object types, their checks and cascades."""
    def __init__(self, **kwargs):
        _Backend.__init__(self, "ConfigDataBackend", None, True, kwargs)
