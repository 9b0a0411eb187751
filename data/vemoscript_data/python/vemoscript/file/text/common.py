"""A text file as a list of lines with a selected line: encoding and line ending detected on
reading, written back (safely, through a file renamed over the old one) only when something
changed. Placeholders "{{ KEY }}" and "#@KEY#" are filled from the kernel command line, a
parameters file and the script's own map."""
import os
from pathlib import Path
from typing import Any, List, Literal, Mapping, Optional, Union

from _vemo import script_text as _native
from vemoscript.retry import RetryConfig, get_retry_config

__all__ = ["TextFile", "TypeWhere", "patch_text_file", "PLACEHOLDER_REGEX_NEW",
           "PLACEHOLDER_REGEX"]

TypeWhere = Literal["selected", "above_selected", "below_selected", "top", "bottom"]

PLACEHOLDER_REGEX_NEW = _native.PLACEHOLDER_REGEX_NEW
PLACEHOLDER_REGEX = _native.PLACEHOLDER_REGEX


class TextFile:
    _encodings_to_try = list(_native.ENCODINGS_TO_TRY)

    def __init__(self, path: Union[str, Path], *, encoding: Optional[str] = None,
                 line_ending: Optional[str] = None,
                 retry_config: Optional[RetryConfig] = None):
        self._path = Path(os.fspath(path))
        self._retry_config = retry_config or get_retry_config("file_io")
        self._file = _native.TextFile(str(self._path), encoding, line_ending, self._retry_config)

    def __repr__(self):
        return f"<TextFile {str(self._path)!r}>"

    @property
    def _changed(self) -> bool:
        return self._file.changed

    @property
    def _file_read(self) -> bool:
        return self._file.file_read

    def __enter__(self) -> "TextFile":
        self._file.read()
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.flush()
        return False

    def flush(self) -> None:
        self._file.flush()

    def get_encoding(self) -> str:
        return self._file.get_encoding()

    def set_encoding(self, encoding: str) -> None:
        self._file.set_encoding(encoding)

    def get_line_ending(self) -> str:
        return self._file.get_line_ending()

    def set_line_ending(self, line_ending: str) -> None:
        self._file.set_line_ending(line_ending)

    def get_selected_line_number(self) -> int:
        return self._file.get_selected_line_number()

    def select_line_number(self, line_number: int) -> int:
        return self._file.select_line_number(line_number)

    def select_first_line(self) -> int:
        return self._file.select_first_line()

    def select_last_line(self) -> int:
        return self._file.select_last_line()

    def select_next_line(self) -> int:
        return self._file.select_next_line()

    def select_previous_line(self) -> int:
        return self._file.select_previous_line()

    def find_line(self, pattern: str, start: TypeWhere = "below_selected",
                  ignore_case: bool = False) -> int:
        return self._file.find_line(pattern, start, ignore_case)

    def get_line(self) -> str:
        return self._file.get_line()

    def insert_lines(self, lines: List[str], where: TypeWhere = "below_selected") -> int:
        return self._file.insert_lines(list(lines), where)

    def insert_line(self, text: str, where: TypeWhere = "below_selected") -> int:
        return self._file.insert_lines([text], where)

    def set_line(self, text: str) -> int:
        return self._file.insert_lines([text], "selected")

    def delete_lines(self, where: TypeWhere = "below_selected",
                     count: Optional[int] = None) -> int:
        return self._file.delete_lines(where, count)

    def delete_line(self, where: TypeWhere = "selected") -> int:
        return self._file.delete_lines(where, 1)

    def get_lines(self) -> List[str]:
        return self._file.get_lines()

    def get_line_count(self) -> int:
        return self._file.get_line_count()

    def read_text(self) -> str:
        return self._file.read_text()

    def write_text(self, text: str) -> int:
        return self._file.write_text(text)

    def patch(self, *, params: Optional[Mapping[str, Any]] = None,
              params_file: Union[str, Path, None] = None, kernel_params: bool = False) -> None:
        self._file.patch(*_patch_arguments(params, params_file, kernel_params))


def _patch_arguments(params, params_file, kernel_params):
    # Values are used in their text form.
    pairs = None if params is None else [(str(k), str(v)) for k, v in params.items()]
    file = None if params_file is None else os.fspath(params_file)
    return pairs, file, bool(kernel_params)


def patch_text_file(text_file: Union[str, Path], *, params: Optional[Mapping[str, Any]] = None,
                    params_file: Union[str, Path, None] = None,
                    kernel_params: bool = False) -> None:
    """Patches a file in one call; it is written back only when a line changed. The file is
    read and written a block at a time: its size does not decide the memory it takes."""
    _native.patch_text_file(str(Path(os.fspath(text_file))),
                            *_patch_arguments(params, params_file, kernel_params),
                            get_retry_config("file_io"))


def _get_params_from_file(params_file: Union[str, Path]) -> dict:
    return _native.get_params_from_file(os.fspath(params_file))
