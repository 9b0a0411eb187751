"""The POSIX layer's hooks: the hook base class and the one process-wide hook list."""
import os
import warnings as _warnings

from _vemo import vemo_lib as _native


def _pass_through(op, kind):
    """A hook method that changes nothing, by the table's rule for the operation."""
    if kind == "pre":
        params, returns = op["pre_params"], op["pre_returns"]

        def method(self, *args):
            values = dict(zip(params, args))
            if not returns:
                return None
            if len(returns) == 1:
                return values[returns[0]]
            return tuple(values[name] for name in returns)
    elif kind == "post":
        params, replaces = op["post_params"], op["post_replaces_result"]

        def method(self, *args):
            return dict(zip(params, args)).get("result") if replaces else None
    else:
        def method(self, *args):
            return None
    method.__name__ = f"{kind}_{op['name']}"
    what = op["name"].replace("_", ".")
    if kind == "pre":
        method.__doc__ = (f"Called before {what} with its arguments; returns "
                          + (", ".join(returns) if returns else "nothing")
                          + " (as given unless the hook changes them).")
    elif kind == "post":
        method.__doc__ = (f"Called after {what} with its arguments and result; "
                          + ("returns the result to use." if replaces else "returns nothing."))
    else:
        method.__doc__ = f"Called when {what} fails, with its arguments and the exception."
    return method


def _hook_class(name, facade):
    namespace = {"__doc__": "Every hooked operation with a pass-through default; override what "
                            "you need.", "__module__": __name__}
    for op in _native.hook_table():
        if op["facade"] == facade:
            for kind in ("pre", "post", "error"):
                namespace[f"{kind}_{op['name']}"] = _pass_through(op, kind)
    return namespace


SystemSpecificHook = type("SystemSpecificHook", (object,), _hook_class("SystemSpecificHook", False))
addSystemHook = _native.addSystemHook
removeSystemHook = _native.removeSystemHook


def __getattr__(name):
    # The list as it is now (a hook added later shows in the next look-up).
    if name == "hooks":
        return _native.hooks()
    raise AttributeError(name)


def _path(path):
    return os.fsdecode(os.fspath(path))


# --- running outside programs ---------------------------------------------------------------------

from _vemo import vemo_exec as _exec  # noqa: E402

ProcessStream = _exec.ProcessStream
_NOT_GIVEN = object()


def execute(cmd, nowait=False, getHandle=False, ignoreExitCode=None, exitOnStderr=False,
            captureStderr=True, encoding=None, timeout=0, shell=True, waitForEnding=None,
            env=None, stdin_data=b""):
    """The output lines of `cmd`; with getHandle its output stream (close() waits and gives the
    exit status); with nowait an empty list at once. Code of the library passes a list with
    shell=False."""
    return _exec.execute(cmd, nowait, getHandle, [] if ignoreExitCode is None else ignoreExitCode,
                         exitOnStderr, captureStderr, encoding, timeout, shell, waitForEnding,
                         {} if env is None else env, stdin_data)


def which(cmd, env=_NOT_GIVEN):
    """The full path of `cmd` on the search path; CommandNotFoundException when it is not
    there. `env` is obsolete and ignored."""
    if env is not _NOT_GIVEN:
        _warnings.warn("Parameter env invalid", DeprecationWarning, stacklevel=2)
    return _exec.which(cmd, False)


def get_subprocess_environment(env=None, add_lc_all_C=False, add_path_sbin=False):
    """The environment for a child process: the library's own paths removed, LC_ALL=C and sbin added when asked."""
    return _exec.get_subprocess_environment(env, add_lc_all_C, add_path_sbin)


def terminateProcess(processHandle=None, processId=None):
    """Ends a process by its handle or id."""
    _exec.terminateProcess(processHandle, processId)


def reboot(wait=10):
    """Reboots the machine after wait seconds."""
    _exec.reboot(wait)


def halt(wait=10):
    """Powers the machine off after wait seconds."""
    _exec.halt(wait)


shutdown = halt
daemonize = _exec.daemonize


# --- disks ----------------------------------------------------------------------------------------

from _vemo import vemo_disk as _disk  # noqa: E402

Harddisk = _disk.Harddisk
getHarddisks = _disk.getHarddisks
getBlockDeviceBusType = _disk.getBlockDeviceBusType
getBlockDeviceContollerInfo = _disk.getBlockDeviceContollerInfo
GEO_OVERWRITE_SO = "/usr/local/lib/geo_override.so"

from _vemo.vemo_network import (NetworkPerformanceCounter, configureInterface,  # noqa: E402,F401
                                getDefaultNetworkInterfaceName, getDHCPResult,
                                getEthernetDevices, getFQDN, getHostname, getKernelParams,
                                getLocalFqdn, getNetworkConfiguration, getNetworkDeviceConfig,
                                getNetworkInterfaces, getSystemProxySetting, ifconfig)

# --- hardware inventory and firmware facts --------------------------------------------------------

from _vemo import vemo_hardware as _hardware  # noqa: E402

SecureBootCertificate = _hardware.SecureBootCertificate
inUEFIMode = _hardware.inUEFIMode
getUEFISecureBootEnabled = _hardware.getUEFISecureBootEnabled
getUEFISecureBootCertificates = _hardware.getUEFISecureBootCertificates
_get_secure_boot_certificates_from_efivar_payload = \
    _hardware._get_secure_boot_certificates_from_efivar_payload
hardwareInventory = _hardware.hardwareInventory
hardwareExtendedInventory = _hardware.hardwareExtendedInventory
hardwarePredefinedInventory = _hardware.hardwarePredefinedInventory


def auditHardware(config, hostId, progressSubject=None):
    """One AuditHardwareOnHost per device found, under the audit's hooks."""
    from VEMO.Object import AuditHardwareOnHost
    return [AuditHardwareOnHost.fromHash(h) for h in _hardware.auditHardware(config, hostId, progressSubject)]

mount = _disk.mount
umount = _disk.umount
is_mounted = _disk.is_mounted
getDiskSpaceUsage = _disk.getDiskSpaceUsage

# --- distribution, display sessions and services --------------------------------------------------

from _vemo.vemo_posix import (Distribution, SysInfo, getActiveConsoleSessionId,  # noqa: E402,F401
                              getActiveSessionId, getActiveSessionIds, getActiveSessionInformation,
                              getDHCPDRestartCommand, getDHCPServiceName, getSambaServiceName,
                              getServiceNames, getSessionInformation, grant_session_access,
                              isCentOS, isDebian, isOpenSUSE, isRHEL, isSLES, isUbuntu, isUCS,
                              locateDHCPDConfig, locateDHCPDInit, runCommandInSession,
                              setLocalSystemTime)
