# Repositories, their hooks and the limiter from a script, and the network facts that need no
# network: a local repository copied with a hook, ranges, a path that leaves the base, the
# deprecated ifconfig name and the counter's argument check.
import os

from vemocommon.exceptions import RepositoryError
from VEMO.System import getKernelParams, ifconfig  # noqa: F401
from VEMO.System.Posix import NetworkPerformanceCounter, getNetworkConfiguration  # noqa: F401
from VEMO.Util.Message import ProgressSubject
from VEMO.Util.Repository import (FileRepository, PauseEvent, Repository, RepositoryHook,
                                  SpeedLimiter, getRepository)

WORK = os.environ["WORK"]
base = os.path.join(WORK, "base")
os.makedirs(os.path.join(base, "sub"))
data = bytes(range(256)) * 40
with open(os.path.join(base, "sub", "f.bin"), "wb") as f:
    f.write(data)
with open(os.path.join(WORK, "secret"), "w") as f:
    f.write("no")

repo = getRepository("FILE://" + base, maxBandwidth=0, unknownOption="ignored")
assert isinstance(repo, FileRepository) and isinstance(repo, Repository), type(repo)
assert repr(repo) == "<FileRepository(FILE://%s)>" % base, repr(repo)
assert repo.bufferSize == Repository.DEFAULT_BUFFER_SIZE == 32000
assert repo.listdir() == ["sub"], repo.listdir()
entries = repo.content("", recursive=True)
assert {e["path"]: (e["type"], e["size"]) for e in entries} == {
    "sub": ("dir", 0), "sub/f.bin": ("file", 10240)}, entries
assert repo.fileInfo("sub/f.bin")["name"] == "f.bin"
assert repo.isdir("sub") and repo.isfile("sub/f.bin") and not repo.exists("nope")


class Recorder(RepositoryHook):
    def __init__(self):
        super().__init__()
        self.calls = []

    def pre_Repository_copy(self, source, destination, overall, current):
        self.calls.append(("pre", source))
        return source, destination + ".hooked", overall, current

    def post_Repository_copy(self, source, destination, overall, current):
        self.calls.append(("post", destination))

    def error_Repository_copy(self, source, destination, overall, current, error):
        self.calls.append(("error", error))


hook = Recorder()
repo.addHook(hook)
repo.addHook(hook)
overall = ProgressSubject("overall")
target = os.path.join(WORK, "copy")
repo.copy("sub/f.bin", target, overall)
assert open(target + ".hooked", "rb").read() == data
assert hook.calls == [("pre", "sub/f.bin"), ("post", target + ".hooked")], hook.calls
assert overall.getState() == len(data), overall.getState()
hook.calls.clear()
try:
    repo.copy("../secret", target)
    raise AssertionError("a path above the base was copied")
except RepositoryError as error:
    assert "leads outside of the repository" in str(error), error
assert hook.calls[-1][0] == "error", hook.calls
assert not os.path.exists(target + ".hooked.x")
repo.removeHook(hook)
repo.removeHook(hook)
try:
    repo.addHook(object())
    raise AssertionError("a foreign hook was taken")
except ValueError as error:
    assert str(error).startswith("Not a RepositoryHook: <object object"), error

part = os.path.join(WORK, "part")
repo.download("sub/f.bin", part, startByteNumber=10, endByteNumber=19, pauseEvent=PauseEvent(True))
assert open(part, "rb").read() == data[10:20]
try:
    getRepository("ftp://x/y")
    raise AssertionError("ftp accepted")
except RepositoryError as error:
    assert str(error) == "Repository error: Repository url 'ftp://x/y' not supported", error

limiter = SpeedLimiter()
assert limiter.limit(1000) == SpeedLimiter.DEFAULT_MAX_BUFFER_SIZE == 262144
limiter.set_bandwidth(100000, False)
assert limiter.max_bandwidth == 100000 and not limiter.dynamic
repo.setMaxBandwidth(5000)
assert repo.speed_limiter.max_bandwidth == 5000

try:
    NetworkPerformanceCounter("")
    raise AssertionError("an empty interface was taken")
except ValueError as error:
    assert str(error) == "No interface given", error
assert isinstance(getKernelParams(), dict)
# the depot synchroniser over a file depot, and the network kinds as getRepository makes them
import hashlib  # noqa: E402

from VEMO.Util.Repository import (CIFSRepository, DepotToLocalDirectorySychronizer,  # noqa: E402
                                  HTTPRepository, WebDAVRepository)

depot = os.path.join(WORK, "depot")
os.makedirs(os.path.join(depot, "prod"))
with open(os.path.join(depot, "prod", "a.txt"), "w") as f:
    f.write("alpha\n")
with open(os.path.join(depot, "prod", "prod.files"), "w") as f:
    f.write("f 'a.txt' 6 %s\n" % hashlib.md5(b"alpha\n").hexdigest())
local = os.path.join(WORK, "local")
os.makedirs(local)
syncer = DepotToLocalDirectorySychronizer(getRepository("file://" + depot), local, ["prod"])
syncer.synchronize()  # the depot repository stays alive with the synchroniser
assert open(os.path.join(local, "prod", "a.txt")).read() == "alpha\n"
assert isinstance(getRepository("https://depot.example.org/repo"), HTTPRepository)
assert isinstance(getRepository("webdavs://depot.example.org/repo"), WebDAVRepository)
unc = CIFSRepository("smb://srv/share/sub", mount=False)
assert unc.getMountPoint() == ""  # nothing mounted: the share is reached by its UNC path
assert isinstance(getRepository("cifs://srv/share", mount=False), CIFSRepository)
# the kinds' own parts: the path form and the transfer loop over the caller's streams
assert repo._preProcessPath("/sub/f.bin/") == base + "/sub/f.bin"
assert Repository("file:///x")._preProcessPath("/a/") == "/a/"
progress = ProgressSubject("t")
progress.setEnd(len(data))
with open(os.path.join(base, "sub", "f.bin"), "rb") as src, \
        open(os.path.join(WORK, "down.bin"), "wb") as dst:
    assert repo._transferDown(src, dst, 5000, progress) == 5000
assert open(os.path.join(WORK, "down.bin"), "rb").read() == data[:5000]
assert progress.getState() == 5000
import io  # noqa: E402
up = io.BytesIO()
assert repo._transferUp(io.BytesIO(b"abc"), up, 10) == 3 and up.getvalue() == b"abc"
assert repo._transferUp(io.BytesIO(b"abc"), io.BytesIO(), 0) == 0
# the HTTP kinds' address parts
for url, base_url, hostname in [
        ("webdavs://depot.example.org/repo/", "https://depot.example.org:443/repo",
         "depot.example.org"),
        ("webdav://depot.example.org:8080/r", "http://depot.example.org:8080/r",
         "depot.example.org"),
        ("http://[fd00::1]/x", "http://[fd00::1]:80/x", "fd00::1")]:
    remote = getRepository(url)
    assert (remote.base_url, remote.hostname) == (base_url, hostname), (url, remote.base_url)
print("repository face ok")
