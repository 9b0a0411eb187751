"""INI files held in a layout-keeping document: an edit rewrites only the lines it touches.
A file is written back only when an edit changed it, and then through a safe replace, so that
reading calls leave a file (even a read-only one) alone and a failed write never leaves half a
file."""
import contextlib
from pathlib import Path
from typing import List, Union

from _vemo import script as _native
from _vemo import script_ini as _ini
from vemocommon.logging import get_logger

__all__ = ["ENCODING", "IniParseError", "INIFile", "open", "set_option", "get_option",
           "has_option", "has_section", "list_sections", "replace_option", "remove_option",
           "remove_section"]

ENCODING = "utf-8"

logger = get_logger()


class IniParseError(Exception):
    pass


class INIFile:
    def __init__(self, filename: Union[str, Path], encoding: str = ENCODING):
        self.filename = filename
        self._encoding = encoding
        path = Path(filename)
        if not path.exists():
            logger.info("INI file does not exist, creating it: %s", filename)
            path.touch()
        logger.debug("Reading INI file '%s' with encoding '%s'", filename, encoding)
        try:
            self._document = _ini.IniDocument(path.read_bytes().decode(encoding))
        except Exception as err:
            logger.error("Failed to read INI file '%s'", filename)
            raise IniParseError(f"Failed to read INI file {filename}") from err

    def set_option(self, section: str, option: str, value: str, overwrite: bool = True,
                   create: bool = True) -> None:
        doc = self._document
        if not doc.has_section(section):
            if not create:
                logger.debug("Section '%s' does not exist and create=False, skipping set_option",
                             section)
                return
            logger.info("Creating section '%s'", section)
            doc.add_section(section)
        exists = doc.has_option(section, option)
        if exists and not overwrite:
            logger.debug("Option '%s' in section '%s' exists and overwrite=False, skipping", option,
                         section)
            return
        if not exists and not create:
            logger.debug("Option '%s' does not exist in section '%s' and create=False, skipping",
                         option, section)
            return
        logger.info("Setting option '%s' in section '%s'", option, section)
        doc.set_option(section, option, value)

    def has_section(self, section: str) -> bool:
        return self._document.has_section(section)

    def has_option(self, section: str, option: str) -> bool:
        return self._document.has_option(section, option)

    def get_option(self, section: str, option: str, default: str = "") -> str:
        value = self._document.get_option(section, option)
        return value if value else default

    def remove_section(self, section: str) -> bool:
        if not self._document.has_section(section):
            return False
        logger.info("Removing section '%s'", section)
        return self._document.remove_section(section)

    def remove_option(self, section: str, option: str) -> bool:
        if not self._document.has_option(section, option):
            logger.debug("Option '%s' in section '%s' does not exist, cannot remove", option,
                         section)
            return False
        logger.info("Removing option '%s' from section '%s'", option, section)
        return self._document.remove_option(section, option)

    def list_sections(self) -> List[str]:
        return self._document.sections()

    def replace_option(self, old_option: str, old_value: str, new_option: str,
                       new_value: str) -> None:
        doc = self._document
        for section in doc.sections():
            if doc.get_option(section, old_option) != old_value:
                continue
            logger.info("Replacing option '%s' with '%s' in section '%s'", old_option, new_option,
                        section)
            doc.set_option(section, new_option, new_value)
            # One name for both (in any case) means the value is replaced in place: removing
            # the old name would take the new value with it.
            if old_option.lower() != new_option.lower():
                doc.remove_option(section, old_option)

    def merge(self, other: "INIFile") -> None:
        doc = self._document
        for section in other._document.sections():
            if not doc.has_section(section):
                doc.add_section(section)
            for option, value in other._document.options(section):
                doc.set_option(section, option, value)

    def __or__(self, other: "INIFile") -> None:
        self.merge(other)

    def _update_file(self) -> None:
        data = self._document.text().encode(self._encoding)
        _native.write_file_safely(str(self.filename), data)


@contextlib.contextmanager
def open(ini_file: Union[str, Path], encoding: str = ENCODING):  # noqa: A001
    """The file's document for a block; written back when the block ends without an error and
    an edit changed it."""
    logger.debug("Opening INI file '%s'", ini_file)
    ini = INIFile(ini_file, encoding=encoding)
    yield ini
    logger.debug("Closing INI file '%s'", ini_file)
    if ini._document.changed():
        ini._update_file()


def set_option(ini_file, section, option, value, overwrite=True, create=True, encoding=ENCODING):
    with open(ini_file, encoding=encoding) as ini:
        return ini.set_option(section, option, value, overwrite=overwrite, create=create)


def has_section(ini_file, section, encoding=ENCODING):
    with open(ini_file, encoding=encoding) as ini:
        return ini.has_section(section)


def has_option(ini_file, section, option, encoding=ENCODING):
    with open(ini_file, encoding=encoding) as ini:
        return ini.has_option(section, option)


def get_option(ini_file, section, option, default="", encoding=ENCODING):
    with open(ini_file, encoding=encoding) as ini:
        return ini.get_option(section, option, default=default)


def list_sections(ini_file, encoding=ENCODING):
    with open(ini_file, encoding=encoding) as ini:
        return ini.list_sections()


def replace_option(ini_file, old_option, old_value, new_option, new_value, encoding=ENCODING):
    with open(ini_file, encoding=encoding) as ini:
        return ini.replace_option(old_option, old_value, new_option, new_value)


def remove_section(ini_file, section, encoding=ENCODING):
    with open(ini_file, encoding=encoding) as ini:
        return ini.remove_section(section)


def remove_option(ini_file, section, option, encoding=ENCODING):
    with open(ini_file, encoding=encoding) as ini:
        return ini.remove_option(section, option)
