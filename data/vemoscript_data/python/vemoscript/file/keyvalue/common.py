"""KEY=VALUE settings files: read with the usual ".env" syntax, written one entry per line
(quoted only where a plain value would read back differently) through a safe replace."""
import contextlib
from pathlib import Path
from typing import Dict, Optional, Union

from _vemo import script as _native

__all__ = ["ENCODING", "KeyValueFile", "open", "get_value", "set_value", "remove_key"]

ENCODING = "utf-8"


class KeyValueFile:
    def __init__(self, keyValue_file: Union[str, Path], encoding: str = ENCODING):  # noqa: N803
        self.filename = Path(keyValue_file)
        self.encoding = encoding
        self._data: Dict[str, Optional[str]] = {}
        self._changed = False
        try:
            text = self.filename.read_bytes().decode(encoding)
        except FileNotFoundError:
            text = ""
        for key, value in _native.parse_key_values(text):
            self._data[key] = value

    def get_value(self, key: str, default: str = "") -> str:
        if key not in self._data:
            return default
        value = self._data[key]
        return "" if value is None else value

    def set_value(self, key: str, value: str) -> None:
        # A key the file could not hold is refused here, not lost when the file is written.
        _native.quote_key_value_key(key)
        self._data[key] = value
        self._changed = True

    def remove_key(self, key: str) -> None:
        self._data.pop(key, None)
        self._changed = True

    def _update_file(self) -> None:
        text = _native.format_key_values(list(self._data.items()), _native.line_separator())
        _native.write_file_safely(str(self.filename), text.encode(self.encoding))
        self._changed = False


@contextlib.contextmanager
def open(keyValue_file: Union[str, Path], *, encoding: str = ENCODING):  # noqa: A001,N803
    """The file's map for a block; written back when the block ends without an error and a
    writing call changed it (a block that only reads leaves the file alone)."""
    kv = KeyValueFile(keyValue_file, encoding)
    yield kv
    if kv._changed:
        kv._update_file()


def get_value(keyValue_file, key, default=""):  # noqa: N803
    return KeyValueFile(keyValue_file, ENCODING).get_value(key, default)


def set_value(keyValue_file, key, value):  # noqa: N803
    with open(keyValue_file) as kv:
        kv.set_value(key, value)


def remove_key(keyValue_file, key):  # noqa: N803
    with open(keyValue_file) as kv:
        kv.remove_key(key)
