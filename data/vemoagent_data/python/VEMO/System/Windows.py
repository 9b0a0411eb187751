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
    """The processor architecture of Windows: 'x86' or 'x64'."""
    return _win.getArchitecture()


def getVemoHotfixName(helper=None):  # noqa: ARG001 - accepted, not used
    """The name of the hotfix package folder for this Windows version and architecture."""
    return _win.getVemoHotfixName()


getHostname = _win.getHostname
getFQDN = _win.getFQDN
getProgramFilesDir = _win.getProgramFilesDir
getSystemDrive = _win.getSystemDrive
getNetworkInterfaces = _win.getNetworkInterfaces
getDefaultNetworkInterfaceName = _win.getDefaultNetworkInterfaceName


def getSystemProxySetting():
    """The proxy Windows is configured with, or None."""
    return None


def getRegistryValue(key, subKey, valueName, view="sysnative"):
    """A value of the registry (key, sub-key, value name; view 'sysnative', '32bit' or '64bit')."""
    return _win.getRegistryValue(key, subKey, valueName, view)


def setRegistryValue(key, subKey, valueName, value, view="sysnative"):
    """Writes a value to the registry (its type from the Python value)."""
    _win.setRegistryValue(key, subKey, valueName, value, view)


def createRegistryKey(key, subKey):
    """Creates a registry key with its missing parents."""
    _win.createRegistryKey(key, subKey)


def adjustPrivilege(priv, enable=1):
    """Enables or disables a privilege of the process token."""
    _win.adjustPrivilege(priv, enable)


def reboot(wait=10):
    """Reboots Windows after wait seconds."""
    _win.reboot(wait)


def shutdown(wait=10):
    """Shuts Windows down after wait seconds."""
    _win.shutdown(wait)


abortShutdown = _win.abortShutdown


def setLocalSystemTime(timestring=None):
    """Sets the system clock from a text (YYYY-mm-dd HH:MM:SS)."""
    _win.setLocalSystemTime(timestring)


# --- commands and processes ---------------------------------------------------------------------

def which(cmd):
    """The full path of a program found on PATH, or None."""
    return _win.which(cmd)


def get_subprocess_environment():
    """The environment for a child process."""
    return _win.get_subprocess_environment()


def execute(cmd, waitForEnding=True, getHandle=False, ignoreExitCode=None, exitOnStderr=False,  # noqa: ARG001
            captureStderr=True, encoding=None, timeout=0, shell=True, env=None, stdin_data=b""):
    """The output lines of a command (decoded from the OEM code page)."""
    return _win.execute(cmd, getHandle, [] if ignoreExitCode is None else ignoreExitCode,
                        exitOnStderr, captureStderr, timeout, shell, env or {}, stdin_data)


def getPids(process, sessionId=None):
    """The ids of the processes of that image name (in a session when given)."""
    return _win.getPids(process, sessionId)


def getPid(process, sessionId=None):
    """The id of the first process of that image name (in a session when given), or 0."""
    return _win.getPid(process, sessionId)


getProcessName = _win.getProcessName
getProcessHandle = _win.getProcessHandle


def terminateProcess(processHandle=None, processId=None):
    """Ends a process by its handle or id."""
    _win.terminateProcess(processHandle, processId)


# --- drives and accounts --------------------------------------------------------------------------

def getFreeDrive(startLetter="a"):
    """The first free drive letter from startLetter on."""
    return _win.getFreeDrive(startLetter)


def get_available_drive_letter(start="c", end="z"):
    """The first drive letter in the range that is not in use."""
    return _win.get_available_drive_letter(start, end)


getDiskSpaceUsage = _win.getDiskSpaceUsage


def mount(dev, mountpoint, **options):
    """Connects a share or WebDAV URL to a drive letter (user and password as options)."""
    _win.mount(dev, mountpoint, options.get("username"), options.get("password"),
               options.get("domain"))


def umount(mountpoint):
    """Disconnects a drive letter."""
    _win.umount(mountpoint)


def createUser(username, password, groups=None):
    """Creates a local user with the password (in the groups given)."""
    _win.createUser(username, password, groups or [])


def deleteUser(username, deleteProfile=True):
    """Deletes a local user (and its profile)."""
    _win.deleteUser(username, deleteProfile)


existsUser = _win.existsUser
getUserSid = _win.getUserSid


# --- sessions -------------------------------------------------------------------------------------

def getActiveSessionIds(protocol=None, states=None):
    """The ids of the user sessions (of the protocol and states given)."""
    return _win.getActiveSessionIds(protocol, states)


getActiveSessionId = _win.getActiveSessionId
getActiveConsoleSessionId = _win.getActiveConsoleSessionId
getSessionInformation = _win.getSessionInformation
getActiveSessionInformation = _win.getActiveSessionInformation
getUserSessionIds = _win.getUserSessionIds
_getSessionIdByUsername = _win._getSessionIdByUsername


def logoffSession(session_id=None, username=None):
    """Logs off a session (by id or user name)."""
    _win.logoffSession(session_id, username)


def lockSession(session_id=None, username=None):
    """Locks a session (by id or user name)."""
    _win.lockSession(session_id, username)


logoffCurrentUser = logoffSession
lockWorkstation = lockSession


def getUserToken(sessionId=None, duplicateFrom="winlogon.exe"):
    """A primary token of the session's user, duplicated from a process of the session."""
    return _win.getUserToken(sessionId, duplicateFrom)


def runCommandInSession(command, sessionId=None, desktop="default", duplicateFrom="winlogon.exe",
                        waitForProcessEnding=True, timeoutSeconds=0, noWindow=False, shell=True):  # noqa: ARG001
    """Runs a command in a user's session and desktop; returns its process facts or output."""
    return _win.runCommandInSession(command, sessionId, desktop, duplicateFrom,
                                    waitForProcessEnding, timeoutSeconds, noWindow)
