"""Scratch files and directories that nobody else can guess or read, made and removed under
the retry policy."""
import locale
from pathlib import Path
from typing import Optional, Union

from _vemo import script as _native
from vemoscript.retry import Retry, RetryConfig, get_retry_config

__all__ = ["TempDir", "TempFile", "create_temp_dir", "create_temp_file", "TEMP_DIR_PREFIX",
           "TEMP_FILE_PREFIX"]

TEMP_DIR_PREFIX = "vemoscript_temp_"
TEMP_FILE_PREFIX = "vemoscript_temp_"


def _retried(retry_config, step, *args):
    for attempt in Retry(retry_config):
        with attempt:
            return step(*args)
    return None


class TempDir:
    """A directory made when the scope is entered and removed with its content on leaving."""

    def __init__(self, *, retry_config: Optional[RetryConfig] = None):
        self._retry_config = retry_config or get_retry_config()
        self._path = Path(_native.temp_dir_path())

    @property
    def path(self) -> Path:
        return self._path

    def __str__(self):
        return str(self._path)

    def __enter__(self) -> Path:
        _retried(self._retry_config, _native.create_temp_dir_once, str(self._path))
        return self._path

    def __exit__(self, exc_type, exc, tb):
        _retried(self._retry_config, _native.remove_temp_dir_once, str(self._path))
        return False


class TempFile:
    """A file made with its content when the scope is entered and deleted on leaving."""

    def __init__(self, *, content: Union[str, bytes, None] = None, encoding: Optional[str] = None,
                 extension: str = "tmp", retry_config: Optional[RetryConfig] = None):
        self._retry_config = retry_config or get_retry_config()
        self._path = Path(_native.temp_file_path(extension))
        self._content = content
        self._encoding = encoding
        self._created = False

    @property
    def path(self) -> Path:
        return self._path

    def __str__(self):
        return str(self._path)

    def _data(self):
        if isinstance(self._content, str):
            return self._content.encode(self._encoding or locale.getpreferredencoding(False))
        return bytes(self._content or b"")

    def _create_once(self, data):
        self._created = _native.create_temp_file_once(str(self._path), data, self._created)

    def create(self) -> Path:
        # An encoding error is no OS error: it goes to the caller without retries.
        data = self._data()
        _retried(self._retry_config, self._create_once, data)
        return self._path

    def __enter__(self) -> Path:
        return self.create()

    def __exit__(self, exc_type, exc, tb):
        _retried(self._retry_config, _native.remove_temp_file_once, str(self._path))
        return False


def create_temp_dir(*, retry_config: Optional[RetryConfig] = None) -> Path:
    return TempDir(retry_config=retry_config).__enter__()


def create_temp_file(*, content: Union[str, bytes, None] = None, encoding: Optional[str] = None,
                     extension: str = "tmp", retry_config: Optional[RetryConfig] = None) -> Path:
    return TempFile(content=content, encoding=encoding, extension=extension,
                    retry_config=retry_config).create()
