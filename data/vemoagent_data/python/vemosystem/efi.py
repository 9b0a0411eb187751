"""UEFI boot variables through efivarfs. The store directory is EFIVAR_FS of this module,
read at each call, so a directory of variable files can stand in for the firmware's."""
import dataclasses
import enum
from typing import List, Optional

from _vemo import efi as _native

__all__ = ["EFIVAR_FS", "BOOT_VAR_RE", "BOOT_ORDER_VAR_RE", "BOOT_CURRENT_VAR_RE",
           "BOOT_NEXT_VAR_RE", "EFIVariableAttribute", "DevicePathType", "EFIFilePath",
           "EFIBootEntry", "EFINVRAMStats", "EFIBootManager", "cleanup_efi_nvram",
           "get_efi_nvram_stats"]

EFIVAR_FS = _native.EFIVAR_FS
BOOT_VAR_RE = _native.BOOT_VAR_RE
BOOT_ORDER_VAR_RE = _native.BOOT_ORDER_VAR_RE
BOOT_CURRENT_VAR_RE = _native.BOOT_CURRENT_VAR_RE
BOOT_NEXT_VAR_RE = _native.BOOT_NEXT_VAR_RE


class EFIVariableAttribute(enum.IntFlag):
    """The attribute bits of a UEFI variable."""
    NON_VOLATILE = 1
    BOOTSERVICE_ACCESS = 2
    RUNTIME_ACCESS = 4
    HARDWARE_ERROR_RECORD = 8
    AUTHENTICATED_WRITE_ACCESS = 16
    TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 32
    APPEND_WRITE = 64


class DevicePathType(enum.IntEnum):
    """The types of a UEFI device path node."""
    HARDWARE_DEVICE_PATH = 1
    ACPI_DEVICE_PATH = 2
    MESSAGING_DEVICE_PATH = 3
    MEDIA_DEVICE_PATH = 4
    BIOS_BOOT_SPECIFICATION_DEVICE_PATH = 5
    END_OF_HARDWARE_DEVICE_PATH = 127


@dataclasses.dataclass
class EFIFilePath:
    """A node of a boot entry's device path: type, sub-type, partition and loader."""
    type: int
    sub_type: int
    device_type: Optional[int] = None
    status_flag: Optional[int] = None
    loader: Optional[str] = None
    part_id: Optional[str] = None


@dataclasses.dataclass
class EFIBootEntry:
    """A UEFI boot entry (BootXXXX): number, label, attributes, device path and optional data."""
    guid: str
    label: str
    bootnum: int
    attributes: int
    file_path_list: List[EFIFilePath] = dataclasses.field(default_factory=list)
    optional_data: bytes = b""

    def __str__(self):
        return f"<EFIBootEntry bootnum={self.bootnum} label='{self.label}'>"

    @classmethod
    def _from_fields(cls, fields):
        fields = dict(fields)
        fields["file_path_list"] = [EFIFilePath(**p) for p in fields["file_path_list"]]
        return cls(**fields)

    @classmethod
    def from_file(cls, path):
        """The boot entry stored in a variable file of efivarfs."""
        import os
        return cls._from_fields(_native.boot_entry_from_file(os.fspath(path)))


@dataclasses.dataclass
class EFINVRAMStats:
    """Use of the UEFI variable store, in blocks and bytes."""
    block_size: int
    blocks_total: int
    blocks_free: int
    blocks_available: int

    @property
    def blocks_used(self):
        """The blocks in use."""
        return self.blocks_total - self.blocks_free

    @property
    def size_total(self):
        """The size of the store in bytes."""
        return self.blocks_total * self.block_size

    @property
    def size_free(self):
        """The free bytes of the store."""
        return self.blocks_free * self.block_size

    @property
    def size_available(self):
        """The bytes a variable may still take."""
        return self.blocks_available * self.block_size

    @property
    def size_used(self):
        """The bytes in use."""
        return self.blocks_used * self.block_size

    @property
    def usage(self):
        """The share of the store in use, 0 to 1."""
        return self.blocks_used / self.blocks_total if self.blocks_total else 0


def cleanup_efi_nvram():
    """Deletes the dump files the firmware left in the variable store."""
    _native.cleanup_efi_nvram(EFIVAR_FS)


def get_efi_nvram_stats():
    """The use of the UEFI variable store."""
    return EFINVRAMStats(**_native.get_efi_nvram_stats(EFIVAR_FS))


class EFIBootManager:
    """The UEFI boot manager's variables: entries, boot order, current and next entry."""
    def __init__(self):
        self._native = _native.EFIBootManager(EFIVAR_FS)

    @property
    def guid(self):
        """The vendor GUID of the boot manager's variables."""
        return self._native.guid

    def get_boot_entries(self):
        """Every boot entry of the store."""
        return [EFIBootEntry._from_fields(e) for e in self._native.get_boot_entries()]

    def get_boot_order(self):
        """The boot order as a list of entry numbers."""
        return self._native.get_boot_order()

    def set_boot_order(self, order):
        """Writes the boot order."""
        self._native.set_boot_order(list(order))

    def get_boot_current(self):
        """The number of the entry the machine booted from, or None."""
        return self._native.get_boot_current()

    def get_boot_next(self):
        """The number of the entry for the next boot only, or None."""
        return self._native.get_boot_next()

    def set_boot_next(self, bootnum):
        """Boots the entry once at the next start."""
        self._native.set_boot_next(bootnum)

    def unset_boot_next(self):
        """Removes the one-time boot entry."""
        self._native.unset_boot_next()
