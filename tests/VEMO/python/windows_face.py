# The Windows layer through VEMO.System under the platform override: the layer's own names and
# rules (code page 850 output, I/O errors carrying the exit code, list-only accepted codes) and
# the refusals that come before any system call. The port itself is not present here, so
# operations that need it answer as a missing port does.
import importlib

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
    # Without the port the architecture query fails and the default is reported.
    assert System.getArchitecture() == "x86"
    from _vemo import vemo_windows
    assert abs(vemo_windows.sequence_ratio("eth0", "eth1") - 0.75) < 1e-12
finally:
    vemo_lib._set_platform_override(None)
    importlib.reload(VEMO.System)

assert hasattr(VEMO.System, "halt")
print("windows face ok")
