"""The system facade: the layer of the running platform and the facade's own file operations,
each under the hooks of the one hook list."""
from _vemo import vemo_lib as _native
from VEMO.Exceptions import CommandNotFoundException  # noqa: F401
from VEMO.System import Posix as _posix
from VEMO.System.Posix import SystemSpecificHook, _hook_class, _path, addSystemHook, removeSystemHook  # noqa: F401,E501
if _native.platformName() == "windows":
    from VEMO.System.Windows import *  # noqa: F401,F403
    from VEMO.System.Windows import _getSessionIdByUsername  # noqa: F401
else:
    from VEMO.System.Posix import (daemonize, execute, get_subprocess_environment, halt, reboot,  # noqa: F401
                                   shutdown, terminateProcess, which)
    from VEMO.System.Posix import (Harddisk, getBlockDeviceBusType,  # noqa: F401
                                   getBlockDeviceContollerInfo, getDiskSpaceUsage, getHarddisks,
                                   mount, umount)
    from VEMO.System.Posix import (NetworkPerformanceCounter, configureInterface,  # noqa: F401
                                   getDefaultNetworkInterfaceName, getDHCPResult,
                                   getEthernetDevices, getFQDN, getHostname, getKernelParams,
                                   getNetworkDeviceConfig, getNetworkInterfaces,
                                   getSystemProxySetting, ifconfig)
    from VEMO.System.Posix import (_get_secure_boot_certificates_from_efivar_payload,  # noqa: F401
                                   auditHardware, getUEFISecureBootCertificates,
                                   getUEFISecureBootEnabled, hardwareExtendedInventory,
                                   hardwareInventory, hardwarePredefinedInventory, inUEFIMode)
    # grant_session_access stays in the POSIX layer: the facade does not offer it.
    from VEMO.System.Posix import (Distribution, SysInfo, getActiveConsoleSessionId,  # noqa: F401
                                   getActiveSessionId, getActiveSessionIds,
                                   getActiveSessionInformation, getDHCPDRestartCommand,
                                   getDHCPServiceName, getSambaServiceName, getServiceNames,
                                   getSessionInformation, isCentOS, isDebian, isOpenSUSE, isRHEL,
                                   isSLES, isUbuntu, isUCS, locateDHCPDConfig, locateDHCPDInit,
                                   runCommandInSession, setLocalSystemTime)

SystemHook = type("SystemHook", (SystemSpecificHook,), _hook_class("SystemHook", True))
SystemHook.__module__ = __name__


def __getattr__(name):
    if name == "hooks":
        return _native.hooks()
    raise AttributeError(name)


def getDirectorySize(path):
    return _native.getDirectorySize(_path(path))


def getSize(path):
    return _native.getSize(_path(path))


def countFiles(path):
    return _native.countFiles(_path(path))


def getCountAndSize(path):
    return _native.getCountAndSize(_path(path))


def mkdir(newDir, mode=0o750):
    _native.mkdir(_path(newDir), mode)


def copy(src, dst, progressSubject=None):
    _native.copy(_path(src), _path(dst), progressSubject)


del _posix

# The operations the macOS layer replaces come from the POSIX layer above, whose entries the
# platform's layer fills; the firmware constants are the macOS layer's own, and the layer offers
# its mount check (the POSIX layer's entry) where the Linux facade does not.
if _native.platformName() == "darwin":
    from VEMO.System.Darwin import (getUEFISecureBootCertificates,  # noqa: F401
                                    getUEFISecureBootEnabled, inUEFIMode, is_mounted)
