# Running outside programs from a script: lines, accepted exit codes, the stream handle, which
# with its error, the child environment, and halt on a fake shutdown first on PATH.
import os
import sys
import time

from VEMO.Exceptions import CommandNotFoundException
from VEMO.System import execute, get_subprocess_environment, halt, terminateProcess, which
from VEMO.System import Posix
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_checks import fails  # noqa: E402

WORK = os.environ["WORK"]


assert execute(["printf", "a\\nb\\n"], shell=False) == ["a", "b", ""]
assert execute("printf 'x\\r\\n'") == ["x\r", ""]
assert execute(["true"], shell=False) == []
assert execute(["cat"], shell=False, stdin_data=b"1\n2") == ["1", "2"]
for accepted in ((3,), [3], {3}, True):
    assert execute(["sh", "-c", "exit 3"], shell=False, ignoreExitCode=accepted) == []
error = fails(execute, ["sh", "-c", "echo no; exit 3"], shell=False, ignoreExitCode=[1])
assert isinstance(error, RuntimeError)
assert str(error) == "Command '['sh', '-c', 'echo no; exit 3']' failed (3):\nno\n", str(error)
error = fails(execute, ["sleep", "5"], shell=False, timeout=1)
assert str(error).startswith("Command '['sleep', '5']' timed out atfer 1."), str(error)

with execute(["sh", "-c", "printf 'p\\nq\\n'; exit 4"], shell=False, getHandle=True) as stream:
    assert list(stream) == [b"p\n", b"q\n"]
    assert stream.close() == 4

error = fails(which, "exec-face-no-such-tool")
assert isinstance(error, CommandNotFoundException) and isinstance(error, RuntimeError)
assert str(error) == "Command 'exec-face-no-such-tool' not found in PATH"
assert which("sh").endswith("/sh")

# the Linux layer by its own name: the POSIX layer's operations and the firmware facts
import VEMO.System.Linux as Linux  # noqa: E402
assert Linux.execute is execute and Linux.grant_session_access is Posix.grant_session_access
assert Linux.inUEFIMode() is os.path.isdir("/sys/firmware/efi")

# which's env is obsolete: a Python deprecation warning, the look-up as without it
import warnings  # noqa: E402
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    assert which("sh", env={"PATH": "/nowhere"}) == which("sh")
assert [(w.category, str(w.message)) for w in caught] == [
    (DeprecationWarning, "Parameter env invalid")], caught

# the code pages the library decodes, as Python's own codecs read the same bytes
for encoding, raw in [("cp850", b"Gr\x81\xe1e \xb0\xdb"), ("CP850", b"\x9b\xd5"),
                      ("cp1250", b"\x8a\xe8\x81z"), ("windows-1250", b"\xb9"),
                      ("latin-1", b"\xe9\xff"), ("utf-8", b"\xc3\xa9\xff")]:
    assert execute(["cat"], shell=False, stdin_data=raw + b"\n", encoding=encoding) == [
        raw.decode(encoding, "replace"), ""], encoding
assert isinstance(fails(execute, ["true"], shell=False, encoding="cp437-unknown"), LookupError)

# the session runner coerces its flags as the other operations do
from VEMO.System import runCommandInSession  # noqa: E402
process, thread, pid, tid = runCommandInSession(["sh", "-c", "echo started"], shell=False,
                                                waitForProcessEnding="false", timeoutSeconds="5")
assert process is not None and pid == process.pid and thread is None and tid is None
assert process.read() == b"started\n" and process.close() == 0
assert runCommandInSession(["true"], shell=False, waitForProcessEnding="true")[0] is None

env = get_subprocess_environment({"PATH": "/bin:/sbin"}, add_lc_all_C=True, add_path_sbin=True)
assert env["PATH"] == "/bin:/sbin:/usr/local/sbin:/usr/sbin" and env["LC_ALL"] == "C"
assert isinstance(fails(get_subprocess_environment, {}, add_path_sbin=True), KeyError)
assert isinstance(fails(terminateProcess), ValueError)

# halt on fakes: a recording shutdown and sleep first on PATH.
fake_bin = os.path.join(WORK, "bin")
os.makedirs(fake_bin)
for tool in ("shutdown", "sleep"):
    path = os.path.join(fake_bin, tool)
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\necho "$@" >> {os.path.join(WORK, tool)}.record\n')
    os.chmod(path, 0o755)
os.environ["PATH"] = fake_bin + ":" + os.environ["PATH"]
Posix._exec._clear_which_cache()
halt("2")
record = os.path.join(WORK, "shutdown.record")
deadline = time.monotonic() + 10
while not os.path.exists(record) and time.monotonic() < deadline:
    time.sleep(0.01)
with open(record) as f:
    assert f.read() == "-h now\n"
with open(os.path.join(WORK, "sleep.record")) as f:
    assert f.read() == "2\n"
Posix._exec._clear_which_cache()

print("exec face ok")
