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
