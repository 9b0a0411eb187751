"""The macOS layer: the POSIX layer with the session list, the mount check, the macOS mounts and
the inventory replaced inside the POSIX layer itself (so the POSIX layer's own operations use
them), the firmware constants of a Mac, and the readers of the macOS listings of the inventory.
The replaced names are the POSIX layer's entries: under the macOS layer they run the macOS
versions."""
from _vemo.vemo_darwin import (  # noqa: F401
    HIERARCHY_SEPARATOR, get_tree_value, getUEFISecureBootCertificates, getUEFISecureBootEnabled,
    inUEFIMode, parse_ioreg_output, parse_profiler_output, parse_sysctl_output, set_tree_value)
from VEMO.System.Posix import (auditHardware, getActiveSessionIds, hardwareInventory,  # noqa: F401
                               is_mounted, mount, umount)
