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
    NON_VOLATILE = 1
    BOOTSERVICE_ACCESS = 2
    RUNTIME_ACCESS = 4
    HARDWARE_ERROR_RECORD = 8
    AUTHENTICATED_WRITE_ACCESS = 16
    TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 32
    APPEND_WRITE = 64


class DevicePathType(enum.IntEnum):
    HARDWARE_DEVICE_PATH = 1
    ACPI_DEVICE_PATH = 2
    MESSAGING_DEVICE_PATH = 3
    MEDIA_DEVICE_PATH = 4
    BIOS_BOOT_SPECIFICATION_DEVICE_PATH = 5
    END_OF_HARDWARE_DEVICE_PATH = 127


@dataclasses.dataclass
class EFIFilePath:
    type: int
    sub_type: int
    device_type: Optional[int] = None
    status_flag: Optional[int] = None
    loader: Optional[str] = None
    part_id: Optional[str] = None


@dataclasses.dataclass
class EFIBootEntry:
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
        import os
        return cls._from_fields(_native.boot_entry_from_file(os.fspath(path)))


@dataclasses.dataclass
class EFINVRAMStats:
    block_size: int
    blocks_total: int
    blocks_free: int
    blocks_available: int

    @property
    def blocks_used(self):
        return self.blocks_total - self.blocks_free

    @property
    def size_total(self):
        return self.blocks_total * self.block_size

    @property
    def size_free(self):
        return self.blocks_free * self.block_size

    @property
    def size_available(self):
        return self.blocks_available * self.block_size

    @property
    def size_used(self):
        return self.blocks_used * self.block_size

    @property
    def usage(self):
        return self.blocks_used / self.blocks_total if self.blocks_total else 0


def cleanup_efi_nvram():
    _native.cleanup_efi_nvram(EFIVAR_FS)


def get_efi_nvram_stats():
    return EFINVRAMStats(**_native.get_efi_nvram_stats(EFIVAR_FS))


class EFIBootManager:
    def __init__(self):
        self._native = _native.EFIBootManager(EFIVAR_FS)

    @property
    def guid(self):
        return self._native.guid

    def get_boot_entries(self):
        return [EFIBootEntry._from_fields(e) for e in self._native.get_boot_entries()]

    def get_boot_order(self):
        return self._native.get_boot_order()

    def set_boot_order(self, order):
        self._native.set_boot_order(list(order))

    def get_boot_current(self):
        return self._native.get_boot_current()

    def get_boot_next(self):
        return self._native.get_boot_next()

    def set_boot_next(self, bootnum):
        self._native.set_boot_next(bootnum)

    def unset_boot_next(self):
        self._native.unset_boot_next()
