"""The macOS layer: the POSIX layer with the session list, the mount check, the macOS mounts and
the inventory replaced inside the POSIX layer itself (so the POSIX layer's own operations use
them), the firmware constants of a Mac, and the readers of the macOS listings of the inventory.
The replaced names are the POSIX layer's entries: under the macOS layer they run the macOS
versions."""
from _vemo.vemo_darwin import (  # noqa: F401
    HIERARCHY_SEPARATOR, get_tree_value, getUEFISecureBootCertificates, getUEFISecureBootEnabled,
    inUEFIMode, parse_ioreg_output, parse_profiler_output, parse_sysctl_output, set_tree_value)
from VEMO.Exceptions import CommandNotFoundException  # noqa: F401
from VEMO.System.Posix import (Distribution, Harddisk, NetworkPerformanceCounter,  # noqa: F401
                               SysInfo, SystemSpecificHook, addSystemHook, auditHardware,
                               configureInterface, daemonize, execute,
                               get_subprocess_environment, getActiveConsoleSessionId,
                               getActiveSessionId, getActiveSessionIds,
                               getActiveSessionInformation, getBlockDeviceBusType,
                               getBlockDeviceContollerInfo, getDefaultNetworkInterfaceName,
                               getDHCPDRestartCommand, getDHCPResult, getDHCPServiceName,
                               getDiskSpaceUsage, getEthernetDevices, getFQDN, getHarddisks,
                               getHostname, getKernelParams, getNetworkDeviceConfig,
                               getNetworkInterfaces, getSambaServiceName, getServiceNames,
                               getSessionInformation, getSystemProxySetting, halt,
                               hardwareExtendedInventory, hardwareInventory, ifconfig, is_mounted,
                               isCentOS, isDebian, isOpenSUSE, isRHEL, isSLES, isUbuntu, isUCS,
                               locateDHCPDConfig, locateDHCPDInit, mount, reboot,
                               removeSystemHook, runCommandInSession, setLocalSystemTime,
                               shutdown, terminateProcess, umount, which)
from VEMO.System.Posix import __getattr__  # noqa: F401 - the hook list as it is now
