"""The file backend's schema record, config/schema.json."""
from _vemo.vemo_backend import (FileBackendUpdateError, getVersionFilePath,  # noqa: F401
                                readBackendVersion, updateBackendVersion, updateFileBackend)

__all__ = ["updateFileBackend", "readBackendVersion", "updateBackendVersion",
           "getVersionFilePath", "FileBackendUpdateError"]
