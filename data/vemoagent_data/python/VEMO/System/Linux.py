"""The Linux layer: the POSIX layer, whose session, access and mount entries already run the
Linux versions on this platform, with the UEFI facts read from the firmware's variables."""
from VEMO.Exceptions import CommandNotFoundException  # noqa: F401
from VEMO.System.Posix import (GEO_OVERWRITE_SO, Distribution, Harddisk,  # noqa: F401
                               NetworkPerformanceCounter, SysInfo, SystemSpecificHook,
                               addSystemHook, auditHardware, configureInterface, daemonize,
                               execute, get_subprocess_environment, getActiveConsoleSessionId,
                               getActiveSessionId, getActiveSessionIds,
                               getActiveSessionInformation, getBlockDeviceBusType,
                               getBlockDeviceContollerInfo, getDefaultNetworkInterfaceName,
                               getDHCPDRestartCommand, getDHCPResult, getDHCPServiceName,
                               getDiskSpaceUsage, getEthernetDevices, getFQDN, getHarddisks,
                               getHostname, getKernelParams, getLocalFqdn,
                               getNetworkConfiguration, getNetworkDeviceConfig,
                               getNetworkInterfaces, getSambaServiceName, getServiceNames,
                               getSessionInformation, getSystemProxySetting,
                               getUEFISecureBootCertificates, getUEFISecureBootEnabled,
                               grant_session_access, halt, hardwareExtendedInventory,
                               hardwareInventory, hardwarePredefinedInventory, ifconfig,
                               inUEFIMode, is_mounted, isCentOS, isDebian, isOpenSUSE, isRHEL,
                               isSLES, isUbuntu, isUCS, locateDHCPDConfig, locateDHCPDInit, mount,
                               reboot, removeSystemHook, runCommandInSession, setLocalSystemTime,
                               shutdown, terminateProcess, umount, which)
from VEMO.System.Posix import __getattr__  # noqa: F401 - the hook list as it is now
