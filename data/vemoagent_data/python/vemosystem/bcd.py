"""Windows boot configuration stores edited offline (a store is a registry hive)."""
import sys

from _vemo import bcd as _native

__all__ = ["BCD", "BCD_OBJECTS", "BCD_TEMPLATE", "OSLOADER_ELEMENTS", "OBJECT_TYPES",
           "IMAGE_TYPES", "APPLICATION_TYPES", "INHERIT_TYPES", "DEVICE_TYPES",
           "decode_object_type", "get_device_info_offset", "decode_device_data"]

BCD_OBJECTS = _native.BCD_OBJECTS
BCD_TEMPLATE = _native.BCD_TEMPLATE
OSLOADER_ELEMENTS = _native.OSLOADER_ELEMENTS
OBJECT_TYPES = _native.OBJECT_TYPES
IMAGE_TYPES = _native.IMAGE_TYPES
APPLICATION_TYPES = _native.APPLICATION_TYPES
INHERIT_TYPES = _native.INHERIT_TYPES
DEVICE_TYPES = _native.DEVICE_TYPES

decode_object_type = _native.BCD.decode_object_type
get_device_info_offset = _native.BCD.get_device_info_offset
decode_device_data = _native.BCD.decode_device_data


class BCD(_native.BCD):
    """One store, open for writing for the object's life; node and value handles are those of
    `hive` (python3-hivex's calls by the same names)."""

    def __init__(self, filename, create_from_template=False):
        super().__init__(filename, create_from_template)

    def print_tree(self, path=None, out=None):
        """Writes the store's key tree (below path) to out or standard output."""
        (out or sys.stdout).write(self.tree_text(path))

    def print_boot_entries(self, out=None):
        """Writes the boot entries to out or standard output."""
        (out or sys.stdout).write(self.boot_entries_text())

    def __repr__(self):
        return f"<BCD filename={self.filename!r}>"
