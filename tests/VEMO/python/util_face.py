# General utilities, the thread pool, ping's checksum and the working-directory scope from a
# script: values and errors as Python sees them.
import os
import pickle
import re
import sys
import threading
import time

from VEMO.Util import (BlowfishError, CryptoError, PickleString, Version, blowfishDecrypt,
                       blowfishEncrypt, chunk, findFiles, findFilesGenerator, getfqdn,
                       ipAddressInNetwork, isRegularExpressionPattern, md5sum, objectToBash,
                       objectToBeautifiedText, objectToHtml, randomString, removeUnit)
from VEMO.Util.Path import cd
from VEMO.Util.Ping import checksum, receive_one_ping
from VEMO.Util.Thread import (KillableThread, ThreadPool, ThreadPoolException, Worker,
                              getGlobalThreadPool)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_checks import fails  # noqa: E402

WORK = os.environ["WORK"]
KEY = "00112233445566778899aabbccddeeff"


# Units keep Python's number kinds.
for given, expected in (("2 GB", 2147483648), ("5 mV", 0.005), ("2.5 GHz", 2500000000.0),
                        ("2 GiB", 2), ("no unit here", "no unit here")):
    got = removeUnit(given)
    assert got == expected and type(got) is type(expected), (given, got)

# The cipher and its errors.
crypt = blowfishEncrypt(KEY, "hello")
assert crypt == "8086371776e2ec8b", crypt
assert blowfishDecrypt(KEY, crypt) == "hello"
error = fails(blowfishEncrypt, "", "x")
assert isinstance(error, BlowfishError) and isinstance(error, CryptoError)
assert isinstance(error, ValueError) and str(error) == "Missing key", str(error)
error = fails(blowfishEncrypt, "ab", "x")
assert isinstance(error, ValueError) and not isinstance(error, BlowfishError), repr(error)
assert str(fails(blowfishDecrypt, KEY, "0011")) == "Failed to decrypt"

# Renderings take data objects and plain values alike.
assert objectToBash({"a": [1, 2]}) == {"RESULT1": '(\n"1"\n"2"\n)', "RESULT": "(\na=${RESULT1[*]}\n)"}
assert objectToBash(['$(x)`y`"']) == {"RESULT": '(\n"\\$(x)\\`y\\`\\""\n)'}
assert objectToHtml({"k": None}) == ('{<div style="padding-left: 3em;"><font class="json_key">'
                                     '"k"</font>: null</div>}')
assert objectToBeautifiedText({"ü": [1]}) == '{\n    "\\u00fc": [\n        1\n    ]\n}'

# Files.
path = os.path.join(WORK, "data.bin")
with open(path, "wb") as f:
    f.write(b"abc")
assert md5sum(path) == "900150983cd24fb0d6963f7d28e17f72"
os.makedirs(os.path.join(WORK, "tree", ".git", "objects"))
os.makedirs(os.path.join(WORK, "tree", "src"))
for name in ("tree/.git/objects/o.gz", "tree/src/a.gz", "tree/src/b.txt", "tree/.keep.gz"):
    with open(os.path.join(WORK, name), "w") as f:
        f.write("x")
found = findFiles(os.path.join(WORK, "tree"), excludeDir=re.compile(r"^\."),
                  includeFile=r"\.gz$", returnDirs=False)
assert sorted(found) == [".keep.gz", "src/a.gz"], found
assert list(findFilesGenerator(os.path.join(WORK, "tree", "src"), includeFile="^b")) == ["b.txt"]
assert isinstance(fails(findFiles, os.path.join(WORK, "none")), FileNotFoundError)
# the flags read as the library's forceBool reads them, not by Python truthiness
for flag, dirs in [("false", False), ("No", False), ("0", False), ("off", False), (0, False),
                   ("true", True), ("1", True), ("yes", True), ([1], True), ("", False)]:
    got = findFiles(os.path.join(WORK, "tree"), returnDirs=flag, excludeDir="^\\.")
    assert ("src" in got) is dirs, (flag, got)


class Recorder:
    """A repository that notes what the walk asked of it."""
    tree = {"": ["a", "b"], "a": ["x"], "b": ["y"]}

    def __init__(self):
        self.listed = []

    def listdir(self, path):
        self.listed.append(path)
        return self.tree[path]

    def isdir(self, path):
        return path in self.tree

    def islink(self, path):
        return False


recorder = Recorder()
walk = findFilesGenerator("", repository=recorder)
assert next(walk) == "a" and recorder.listed == [""], recorder.listed
assert list(walk) == ["a/x", "b", "b/y"] and recorder.listed == ["", "a", "b"], recorder.listed
assert findFiles("", repository=Recorder(), returnDirs="false") == ["a/x", "b/y"]

# without a name: the host id the environment names
os.environ["VEMO_HOST_ID"] = "client7.example.org"
assert getfqdn() == "client7.example.org" and getfqdn(conf="ignored") == "client7.example.org"
del os.environ["VEMO_HOST_ID"]
assert isRegularExpressionPattern(re.compile("x")) and not isRegularExpressionPattern("x")

assert ipAddressInNetwork("::ffff:10.1.2.3", "10.1.0.0/16")
assert isinstance(fails(ipAddressInNetwork, "10.1.2.3", "10.1.2.3/16"), ValueError)
assert [list(g) for g in chunk(range(7), 3)] == [[0, 1, 2], [3, 4, 5], [6]]
assert len(randomString(12)) == 12 and set(randomString(50, "xy")) <= {"x", "y"}
assert Version("4.1", "2").package == "2"
assert pickle.loads(pickle.dumps(PickleString("grüß"))) == "grüß"

assert checksum(b"\x01\x02\x03") == 0xFBFD
# The receiving half skips our own request and other identifiers (a socket pair stands in for
# the raw socket), and answers None when its time is up.
import socket  # noqa: E402
import struct  # noqa: E402


def packet(kind, ident):
    icmp = bytes([kind, 0, 0, 0]) + struct.pack("=HHd", ident, 1, 0.0) + b"Q" * 184
    return bytes([0x45]) + bytes(19) + icmp


ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
for kind, ident in ((8, 7), (0, 8), (0, 7)):
    theirs.send(packet(kind, ident))
assert receive_one_ping(ours, 7, 5) is not None
theirs.send(packet(0, 8))
assert receive_one_ping(ours, 7, 0.1) is None
ours.close()
theirs.close()

before = os.getcwd()
try:
    with cd(os.path.join(WORK, "tree", "src")):
        assert os.getcwd() == os.path.join(os.path.realpath(WORK), "tree", "src")
        raise KeyError("inside")
except KeyError:
    pass
assert os.getcwd() == before
assert isinstance(fails(lambda: cd(os.path.join(WORK, "none")).__enter__()), FileNotFoundError)

# The pool: results and errors reach the callback, in the worker's thread.
pool = ThreadPool(size=3)
assert [w.name for w in pool.worker] == ["1", "2", "3"] and pool.started
assert all(isinstance(w, Worker) and w.threadPool is pool and not w.stopped for w in pool.worker)
done = threading.Event()
outcomes = []


def record(success, result, error):
    outcomes.append((success, result, type(error).__name__ if error else None,
                     threading.current_thread() is not threading.main_thread()))
    if len(outcomes) == 2:
        done.set()


def fail():
    raise KeyError("job failed")


pool.addJob(lambda a, b=0: a + b, 40, b=2, callback=record)
pool.addJob(fail, callback=record)
assert done.wait(30)
assert sorted(outcomes, key=str) == sorted([(True, 42, None, True), (False, None, "KeyError", True)],
                                           key=str), outcomes
error = fails(pool.adjustSize, 0)
assert isinstance(error, ThreadPoolException) and str(error) == "Threadpool size 0 is invalid"
pool.stop()
assert str(fails(pool.addJob, print)) == "Pool is not running."
del pool

# Workers, the job queue and the lock as fields of the pool; a worker made by hand takes the
# pool's jobs too.
pool = ThreadPool(size=1)
running, release, second = threading.Event(), threading.Event(), threading.Event()
names = []


def hold():
    running.set()
    release.wait(30)


def thread_name():
    with open("/proc/self/task/%d/comm" % threading.get_native_id()) as f:
        return f.read().strip()


pool.addJob(hold)
assert running.wait(30)
assert pool.worker[0].busy and pool.jobQueue.empty()
pool.addJob(thread_name, callback=lambda ok, result, error: (names.append(result), second.set()))
assert pool.jobQueue.qsize() == 1 and pool.jobQueue.unfinished_tasks == 2
extra = Worker(pool, "extra")
assert second.wait(30) and names == ["extra"], names
release.set()
extra.stop()
extra.join(30)
assert extra.stopped and not extra.is_alive() and extra.threadPool is pool
assert pool.workerLock.acquire() and pool.workerLock.locked()
assert not pool.workerLock.acquire(blocking=False)
pool.workerLock.release()
assert not pool.workerLock.locked()
assert isinstance(fails(pool.workerLock.release), RuntimeError)
with pool.workerLock:
    assert pool.workerLock.locked()
pool.stop()
del pool

shared = getGlobalThreadPool(size=2)
assert getGlobalThreadPool(size=4) is not None and shared.size == 4 and shared.usageCount == 2
shared.free()
shared.free()
assert not shared.started

# A killable thread ends at its next step with the error raised into it.
ended = threading.Event()


def spin():
    try:
        while True:
            time.sleep(0.001)
    finally:
        ended.set()


thread = KillableThread(target=spin)
thread.terminate()  # not started: nothing to do
thread.start()
thread.raise_exc(SystemExit)
assert ended.wait(30)
thread.join()
assert isinstance(fails(thread.raise_exc, SystemExit()), TypeError)

print("util face ok")
