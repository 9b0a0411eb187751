"""The Windows layer: host facts, registry, shutdown, clock, adapters and counters, commands,
processes, network drives, local accounts and sessions, with the defaults of its operations."""
from _vemo import vemo_lib as _native
from _vemo import vemo_windows as _win
from VEMO.System.Posix import SystemSpecificHook, addSystemHook, removeSystemHook  # noqa: F401

# The names the facade publishes on Windows (the layer's operations not yet offered here are
# absent rather than stubbed).
__all__ = [
    "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "SystemSpecificHook", "addSystemHook",
    "removeSystemHook", "getArchitecture", "getVemoHotfixName", "getHostname", "getFQDN",
    "getProgramFilesDir", "getSystemDrive", "getNetworkInterfaces",
    "getDefaultNetworkInterfaceName", "getSystemProxySetting", "NetworkPerformanceCounter",
    "adjustPrivilege", "getRegistryValue", "setRegistryValue", "createRegistryKey", "reboot",
    "shutdown", "abortShutdown", "setLocalSystemTime",
    "getActiveConsoleSessionId", "getActiveSessionIds", "getActiveSessionId",
    "getSessionInformation", "getActiveSessionInformation", "getUserSessionIds", "logoffSession",
    "logoffCurrentUser", "lockSession", "lockWorkstation", "getUserToken", "runCommandInSession",
    "get_subprocess_environment", "which", "execute", "getPids", "getPid", "getProcessName",
    "getProcessHandle", "terminateProcess", "getFreeDrive", "get_available_drive_letter",
    "getDiskSpaceUsage", "mount", "umount", "createUser", "deleteUser", "existsUser", "getUserSid",
    "NetworkPerformanceCounterPDH", "NetworkPerformanceCounterWMI", "getActiveDesktopName",
    "createWindowStation", "createDesktop", "getDesktops", "switchDesktop",
    "getUserSidFromHandle", "getProcessWindowHandles", "closeProcessWindows",
    "getAdminGroupName", "Impersonate", "getFileVersionInfo", "inUEFIMode",
    "getUEFISecureBootEnabled", "getUEFISecureBootCertificates", "hardwarePredefinedInventory",
    "copyACL", "addUserToDesktop", "addUserToWindowStation",
]

HKEY_CURRENT_USER = _win.HKEY_CURRENT_USER
HKEY_LOCAL_MACHINE = _win.HKEY_LOCAL_MACHINE
NetworkPerformanceCounter = _win.NetworkPerformanceCounter
NetworkPerformanceCounterPDH = _win.NetworkPerformanceCounterPDH
NetworkPerformanceCounterWMI = _win.NetworkPerformanceCounterWMI
Impersonate = _win.Impersonate
getActiveDesktopName = _win.getActiveDesktopName
createWindowStation = _win.createWindowStation
createDesktop = _win.createDesktop
getDesktops = _win.getDesktops
switchDesktop = _win.switchDesktop
getUserSidFromHandle = _win.getUserSidFromHandle
copyACL = _win.copyACL
addUserToDesktop = _win.addUserToDesktop
addUserToWindowStation = _win.addUserToWindowStation
getProcessWindowHandles = _win.getProcessWindowHandles
closeProcessWindows = _win.closeProcessWindows
getAdminGroupName = _win.getAdminGroupName
getFileVersionInfo = _win.getFileVersionInfo
inUEFIMode = _win.inUEFIMode
getUEFISecureBootEnabled = _win.getUEFISecureBootEnabled
getUEFISecureBootCertificates = _win.getUEFISecureBootCertificates
# The facade's own: the firmware values of the inventory, from this layer's three facts.
from _vemo.vemo_hardware import hardwarePredefinedInventory  # noqa: E402


def __getattr__(name):
    if name == "hooks":
        return _native.hooks()
    raise AttributeError(name)


# --- host facts, registry, shutdown, clock ---------------------------------------------------------

def getArchitecture():
    return _win.getArchitecture()


def getVemoHotfixName(helper=None):  # noqa: ARG001 - accepted, not used
    return _win.getVemoHotfixName()


getHostname = _win.getHostname
getFQDN = _win.getFQDN
getProgramFilesDir = _win.getProgramFilesDir
getSystemDrive = _win.getSystemDrive
getNetworkInterfaces = _win.getNetworkInterfaces
getDefaultNetworkInterfaceName = _win.getDefaultNetworkInterfaceName


def getSystemProxySetting():
    return None


def getRegistryValue(key, subKey, valueName, view="sysnative"):
    return _win.getRegistryValue(key, subKey, valueName, view)


def setRegistryValue(key, subKey, valueName, value, view="sysnative"):
    _win.setRegistryValue(key, subKey, valueName, value, view)


def createRegistryKey(key, subKey):
    _win.createRegistryKey(key, subKey)


def adjustPrivilege(priv, enable=1):
    _win.adjustPrivilege(priv, enable)


def reboot(wait=10):
    _win.reboot(wait)


def shutdown(wait=10):
    _win.shutdown(wait)


abortShutdown = _win.abortShutdown


def setLocalSystemTime(timestring=None):
    _win.setLocalSystemTime(timestring)


# --- commands and processes ---------------------------------------------------------------------

def which(cmd):
    return _win.which(cmd)


def get_subprocess_environment():
    return _win.get_subprocess_environment()


def execute(cmd, waitForEnding=True, getHandle=False, ignoreExitCode=None, exitOnStderr=False,  # noqa: ARG001
            captureStderr=True, encoding=None, timeout=0, shell=True, env=None, stdin_data=b""):
    return _win.execute(cmd, getHandle, [] if ignoreExitCode is None else ignoreExitCode,
                        exitOnStderr, captureStderr, timeout, shell, env or {}, stdin_data)


def getPids(process, sessionId=None):
    return _win.getPids(process, sessionId)


def getPid(process, sessionId=None):
    return _win.getPid(process, sessionId)


getProcessName = _win.getProcessName
getProcessHandle = _win.getProcessHandle


def terminateProcess(processHandle=None, processId=None):
    _win.terminateProcess(processHandle, processId)


# --- drives and accounts --------------------------------------------------------------------------

def getFreeDrive(startLetter="a"):
    return _win.getFreeDrive(startLetter)


def get_available_drive_letter(start="c", end="z"):
    return _win.get_available_drive_letter(start, end)


getDiskSpaceUsage = _win.getDiskSpaceUsage


def mount(dev, mountpoint, **options):
    _win.mount(dev, mountpoint, options.get("username"), options.get("password"),
               options.get("domain"))


def umount(mountpoint):
    _win.umount(mountpoint)


def createUser(username, password, groups=None):
    _win.createUser(username, password, groups or [])


def deleteUser(username, deleteProfile=True):
    _win.deleteUser(username, deleteProfile)


existsUser = _win.existsUser
getUserSid = _win.getUserSid


# --- sessions -------------------------------------------------------------------------------------

def getActiveSessionIds(protocol=None, states=None):
    return _win.getActiveSessionIds(protocol, states)


getActiveSessionId = _win.getActiveSessionId
getActiveConsoleSessionId = _win.getActiveConsoleSessionId
getSessionInformation = _win.getSessionInformation
getActiveSessionInformation = _win.getActiveSessionInformation
getUserSessionIds = _win.getUserSessionIds
_getSessionIdByUsername = _win._getSessionIdByUsername


def logoffSession(session_id=None, username=None):
    _win.logoffSession(session_id, username)


def lockSession(session_id=None, username=None):
    _win.lockSession(session_id, username)


logoffCurrentUser = logoffSession
lockWorkstation = lockSession


def getUserToken(sessionId=None, duplicateFrom="winlogon.exe"):
    return _win.getUserToken(sessionId, duplicateFrom)


def runCommandInSession(command, sessionId=None, desktop="default", duplicateFrom="winlogon.exe",
                        waitForProcessEnding=True, timeoutSeconds=0, noWindow=False, shell=True):  # noqa: ARG001
    return _win.runCommandInSession(command, sessionId, desktop, duplicateFrom,
                                    waitForProcessEnding, timeoutSeconds, noWindow)
