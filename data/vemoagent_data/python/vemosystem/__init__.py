"""The boot and deployment library: boot configuration stores (bcd), EFI boot variables (efi),
disks and partition tables (storage), INF driver files (inffile, infhash) and the offline
driver integration (windows_driver)."""
from _vemo.bcd import __version__  # noqa: F401
