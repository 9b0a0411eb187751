# The Windows layer through VEMO.System under the platform override: the layer's own names and
# rules (code page 850 output, I/O errors carrying the exit code, list-only accepted codes) and
# the refusals that come before any system call. The port itself is not present here, so
# operations that need it answer as a missing port does.
import importlib
import os
import stat
import struct
import uuid

from _vemo import vemo_lib

vemo_lib._set_platform_override("windows")
try:
    import VEMO.System
    System = importlib.reload(VEMO.System)

    assert hasattr(System, "getPids") and hasattr(System, "HKEY_LOCAL_MACHINE")
    assert not hasattr(System, "halt") and not hasattr(System, "Harddisk")

    assert System.execute("printf 'Gr\\201\\341e\\r\\nx\\r\\n'") == ["Grüße", "x"]
    assert System.execute(["true"], shell=False) == []
    assert System.execute(["sh", "-c", "echo a; exit 3"], shell=False, ignoreExitCode=[3]) == ["a"]
    for refused in ((3,), {3}, 3):
        try:
            System.execute(["sh", "-c", "echo a; exit 3"], shell=False, ignoreExitCode=refused)
            raise AssertionError(f"accepted {refused!r}")
        except OSError as error:
            assert error.errno == 3, error.errno
            assert str(error).endswith("failed (3):\na"), str(error)

    try:
        System.terminateProcess()
        raise AssertionError("no error")
    except ValueError as error:
        assert str(error) == "Neither process handle not process id given"
    for dev, mountpoint, kind, text in (
            ("smb://s/x", "e", ValueError, "Invalid mountpoint 'e'"),
            ("nfs://s/x", "e:", NotImplementedError, "Mounting fs type 'nfs://s/x' not implemented")):
        try:
            System.mount(dev, mountpoint)
            raise AssertionError("no error")
        except kind as error:
            assert str(error) == text, str(error)
    assert System.getSystemProxySetting() is None
    try:
        System.Impersonate()
        raise AssertionError("no error")
    except ValueError as error:
        assert str(error) == "Neither username nor user token given", str(error)
    # An impersonation needs the port (the host's name) to start; its face is there all the same.
    assert all(isinstance(getattr(System.Impersonate, name), property)
               for name in ("logonType", "userToken", "domain", "winsta", "desktop"))
    assert ", environment: handle = None)" in System.Impersonate.runCommand.__doc__
    # access lists: plain entries lose their inheritance flags, object entries keep them,
    # other kinds are left out; the destination list grows in place
    plain = {"type": 0, "flags": 3, "mask": 0x1FF, "sid": "S-1-5-5-0-1"}
    obj = {"type": 5, "flags": 2, "mask": 1, "sid": "S-1-1-0", "objectType": "guid-a",
           "inheritedObjectType": None}
    dest = [{"type": 1, "flags": 0, "mask": 4, "sid": "S-1-5-18"}]
    assert System.copyACL([plain, obj, {"type": 9, "mask": 0, "sid": "S-1-0-0"}], dest) == 3
    assert dest == [{"type": 1, "flags": 0, "mask": 4, "sid": "S-1-5-18"},
                    dict(plain, flags=0), obj], dest
    for grant, args in ((System.addUserToDesktop, (5, "S-1-5-5-0-1")),
                        (System.addUserToWindowStation, (6, "S-1-5-5-0-1"))):
        try:
            grant(*args)
            raise AssertionError("no error")
        except NotImplementedError as error:
            assert str(error) == "Windows API not available", str(error)
    # The output stream of a running command, as the POSIX layer's execute gives it.
    stream = System.execute(["sh", "-c", "printf 'a\\nb'; exit 4"], shell=False, getHandle=True)
    assert stream.readline() == b"a\n"
    assert stream.read() == b"b"
    assert stream.close() == 4
    # The version resource is read through the port, which is missing here.
    try:
        System.getFileVersionInfo("c:\\tool.exe")
        raise AssertionError("no error")
    except NotImplementedError as error:
        assert str(error) == "Windows API not available", str(error)
    # The firmware facts under the override, asked of a fake PowerShell first on PATH.
    work = os.environ["WORK"]
    with open(os.path.join(os.path.dirname(__file__), "..", "data", "uefi", "ca2023.der"), "rb") as f:
        der = f.read()
    entry = uuid.uuid4().bytes_le + der
    db = (uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072").bytes_le
          + struct.pack("<III", 28 + len(entry), 0, len(entry)) + entry)
    with open(os.path.join(work, "db"), "wb") as f:
        f.write(db)
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    fake = os.path.join(bin_dir, "powershell")
    with open(fake, "w") as f:
        f.write("#!/usr/bin/python3\n"
                "import base64, sys\n"
                "script = sys.argv[-1]\n"
                "if 'firmware_type' in script: print('UEFI')\n"
                "elif script == 'Confirm-SecureBootUEFI': print('True')\n"
                f"else: print(base64.b64encode(open({os.path.join(work, 'db')!r}, 'rb').read()).decode())\n")
    os.chmod(fake, stat.S_IRWXU)
    path = os.environ["PATH"]
    os.environ["PATH"] = bin_dir + ":" + path
    try:
        assert System.inUEFIMode() is True
        assert System.getUEFISecureBootEnabled() is True
        certs = System.getUEFISecureBootCertificates()
        assert [c.subject for c in certs] == ["CN=Windows UEFI CA 2023,O=X,C=US"], certs
        assert certs[0].der == der
        # the facade's inventory stage asks this layer, not the Linux firmware
        bios = [{"Class": {"Vemo": "BIOS"},
                 "Values": [{"Vemo": name, "Type": "bool", "predefined": True} for name in
                            ("UEFIBootActive", "SecureBootActive", "SecureBootWindowsCA2023")]}]
        assert System.hardwarePredefinedInventory(bios) == {"BIOS": [{
            "UEFIBootActive": True, "SecureBootActive": True,
            "SecureBootWindowsCA2023": True}]}, System.hardwarePredefinedInventory(bios)
    finally:
        os.environ["PATH"] = path
        os.remove(fake)
    # Without PowerShell each fact answers no.
    assert System.inUEFIMode() is False
    assert System.getUEFISecureBootCertificates() == []
    # Without the port the architecture query fails and the default is reported.
    assert System.getArchitecture() == "x86"
    from _vemo import vemo_windows
    assert abs(vemo_windows.sequence_ratio("eth0", "eth1") - 0.75) < 1e-12
finally:
    vemo_lib._set_platform_override(None)
    importlib.reload(VEMO.System)

assert hasattr(VEMO.System, "halt")
print("windows face ok")
