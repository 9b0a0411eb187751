"""The macOS layer: the POSIX layer with the session list, the mount check, the macOS mounts and
the firmware constants of a Mac, and the readers of the macOS listings of the inventory."""
from _vemo.vemo_darwin import (  # noqa: F401
    HIERARCHY_SEPARATOR, get_tree_value, getActiveSessionIds, getUEFISecureBootCertificates,
    getUEFISecureBootEnabled, inUEFIMode, is_mounted, mount, parse_ioreg_output,
    hardwareInventory, parse_profiler_output, parse_sysctl_output, set_tree_value, umount)
from _vemo.vemo_darwin import _auditHardware


def auditHardware(config, hostId, progressSubject=None):
    """One AuditHardwareOnHost per device the macOS inventory found, under the audit's hooks."""
    from VEMO.Object import AuditHardwareOnHost
    return [AuditHardwareOnHost.fromHash(h) for h in _auditHardware(config, hostId, progressSubject)]
