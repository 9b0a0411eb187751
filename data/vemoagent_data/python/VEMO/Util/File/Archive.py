"""Tar and cpio archives through the system's tools, optionally compressed with gzip, bzip2 or
zstd; extraction keeps every member inside the target."""
from _vemo.vemo_file import (  # noqa: F401
    Archive, BaseArchive, CpioArchive, TarArchive, getFileType, is_pigz_available,
    is_zstd_available)
