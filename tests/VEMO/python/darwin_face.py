# The macOS layer from a script, chosen through the platform override before VEMO.System is
# imported; its mount programs come from fakes on PATH.
import json
import os
import stat
import sys

from _vemo import vemo_lib

vemo_lib._set_platform_override("darwin")

import VEMO.System as System  # noqa: E402
from VEMO.System import Darwin  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_checks import fails  # noqa: E402

WORK = os.environ["WORK"]


assert vemo_lib.platformName() == "darwin"
assert System.getActiveSessionIds() == [1]
# The POSIX layer's own operations run the macOS entries too.
from VEMO.System import Posix  # noqa: E402
assert Posix.getActiveSessionIds() == [1]
assert System.getActiveSessionId() == 1 and Posix.getActiveConsoleSessionId() == 1
assert System.getActiveSessionInformation() == [{"SessionId": 1}]
assert System.getSessionInformation(1) == {"SessionId": 1}
assert System.inUEFIMode() is True and System.getUEFISecureBootEnabled() is False
assert System.getUEFISecureBootCertificates() == []
assert System.mount is Darwin.mount
# the layer publishes the POSIX layer's names with its own seven in their place
PUBLISHED = """CommandNotFoundException Distribution Harddisk NetworkPerformanceCounter SysInfo
SystemSpecificHook addSystemHook auditHardware configureInterface daemonize execute
get_subprocess_environment getActiveConsoleSessionId getActiveSessionId getActiveSessionIds
getActiveSessionInformation getSessionInformation getBlockDeviceBusType
getBlockDeviceContollerInfo getDHCPDRestartCommand getDHCPResult getDHCPServiceName
getDefaultNetworkInterfaceName getDiskSpaceUsage getEthernetDevices getFQDN getHarddisks
getHostname getKernelParams getNetworkDeviceConfig getNetworkInterfaces getSambaServiceName
getServiceNames getSystemProxySetting getUEFISecureBootCertificates getUEFISecureBootEnabled halt
hardwareExtendedInventory hardwareInventory hooks ifconfig inUEFIMode isCentOS isDebian
isOpenSUSE isRHEL isSLES isUCS isUbuntu locateDHCPDConfig locateDHCPDInit mount reboot
removeSystemHook runCommandInSession setLocalSystemTime shutdown terminateProcess umount
which""".split()
assert len(PUBLISHED) == 60 and [n for n in PUBLISHED if not hasattr(Darwin, n)] == []
assert Darwin.inUEFIMode() is True and Darwin.hooks == Posix.hooks
# the inventory's firmware stage reads the Mac's constants (this host boots without EFI)
bios = [{"Class": {"Vemo": "BIOS"}, "Values": [
    {"Vemo": "UEFIBootActive", "Type": "bool", "predefined": True},
    {"Vemo": "SecureBootActive", "Type": "bool", "predefined": True}]}]
assert System.hardwarePredefinedInventory(bios) == {
    "BIOS": [{"UEFIBootActive": True, "SecureBootActive": False}]}

error = fails(System.mount, "nfs://x/y", os.path.join(WORK, "mnt"))
assert isinstance(error, ValueError) and str(error) == "Cannot mount unknown fs type 'nfs://x/y'"
error = fails(System.mount, "smb://srv/share", os.path.join(WORK, "mnt"), password="a\nb")
assert isinstance(error, ValueError), error

# a fake mount_smbfs and mount listing first on PATH
bin_dir = os.path.join(WORK, "bin")
os.makedirs(bin_dir)
for name, body in {
        "mount_smbfs": "import json, sys\n"
                       f"open({os.path.join(WORK, 'argv')!r}, 'w').write(json.dumps(sys.argv[1:]))\n"
                       "sys.stdout.write('Password: '); sys.stdout.flush()\n"
                       f"open({os.path.join(WORK, 'read')!r}, 'w').write(sys.stdin.readline())\n",
        "mount": "print('//u@srv/Share on /Volumes/Share (smbfs)')\n",
        "umount": "import json, sys\n"
                  f"open({os.path.join(WORK, 'umount')!r}, 'a').write(json.dumps(sys.argv[1:]))\n"}.items():
    path = os.path.join(bin_dir, name)
    with open(path, "w") as f:
        f.write("#!/usr/bin/python3\n" + body)
    os.chmod(path, stat.S_IRWXU)
os.environ["PATH"] = bin_dir + ":" + os.environ["PATH"]

assert System.is_mounted("/volumes/share") is True
assert System.is_mounted("/Volumes/Other") is False
# umount asks the macOS listing: the Linux mount table does not name these.
System.umount("/Volumes/Other")
assert not os.path.exists(os.path.join(WORK, "umount"))
System.umount("/VOLUMES/share")
assert open(os.path.join(WORK, "umount")).read() == '["/VOLUMES/share"]'
System.mount("smb://srv/share", os.path.join(WORK, "mnt"), username="DOM\\u", password="p w")
assert json.load(open(os.path.join(WORK, "argv"))) == ["//DOM;u@srv/share", os.path.join(WORK, "mnt")]
assert open(os.path.join(WORK, "read")).read() == "p w\n"

# the listings' readers and the tree paths
tree = Darwin.parse_profiler_output(["S:\n", "  D:\n", "    K: V,\n", "    M: 16 GB\n"])
assert tree == {"S": {"D": {"K": "V", "M": 17179869184}}}, tree
assert Darwin.get_tree_value(tree, "S//D//K") == "V"
assert Darwin.get_tree_value(tree, "S//X//K") is None
assert Darwin.parse_sysctl_output(["a.b: x\n", "a.c.d: y\n"]) == {"a": {"b": "x", "c": {"d": "y"}}}
assert isinstance(fails(Darwin.parse_sysctl_output, ["no colon\n"]), ValueError)
assert Darwin.parse_ioreg_output(['+-o Root  <class X>\n', '  "k" = 1\n']) == {"Root": {'"k"': 1}}
mine = {"a": {"x": 1}}
Darwin.set_tree_value(mine, ["a", "b"], "c", "v")
assert mine == {"a": {"x": 1, "b": {"c": "v"}}}, mine
assert Darwin.HIERARCHY_SEPARATOR == "//"

# the inventory over fake listing programs (the bin directory is first on PATH already)
for name, out in {"system_profiler": "Hardware:\n  Overview:\n    Model Name: Mac\n",
                  "sysctl": "hw.ncpu: 8\n", "ioreg": ""}.items():
    with open(os.path.join(bin_dir, name), "w") as f:
        f.write("#!/bin/sh\nprintf '%s'\n" % out.replace("\n", "\\n"))
    os.chmod(os.path.join(bin_dir, name), 0o755)
config = [{"Class": {"Vemo": "COMPUTER_SYSTEM", "OSX": "[profiler]Hardware"},
           "Values": [{"Vemo": "name", "Type": "varchar(100)", "OSX": "Model Name"}]}]
assert System.hardwareInventory is Darwin.hardwareInventory
values = System.hardwareInventory(config)
assert values["COMPUTER_SYSTEM"] == [{"name": "Mac", "state": "1", "type": "AuditHardwareOnHost"}], values
found = System.auditHardware(config, "mac.example.org")
assert [o.name for o in found] == ["Mac"], [o.toHash() for o in found]
assert found[0].getHardwareClass() == "COMPUTER_SYSTEM"

print("darwin face ok")
