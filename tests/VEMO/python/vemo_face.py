# The management library from a script: the head, hooks written in Python around the facade's
# file operations, subjects with Python observers, and the legacy names.
import gc
import os

import VEMO
from VEMO import Exceptions, Logger
from VEMO import System
from VEMO.System import Posix
from VEMO.Util import formatFileSize
from VEMO.Util.Log import truncateLogData
from VEMO.Util.Message import (ChoiceSubject, MessageObserver, ProgressObserver, ProgressSubject,
                               ProgressSubjectProxy, SubjectsObserver)

WORK = os.environ["WORK"]

assert VEMO.__version__ == "4.3.10.8"
assert issubclass(Exceptions.CommandNotFoundException, RuntimeError)
assert issubclass(Exceptions.BackendMissingDataError, Exceptions.VemoError)
assert formatFileSize(999999, 10) == "1000kB" and formatFileSize(1536) == "2KiB"
assert truncateLogData("a" * 30 + "\n" + "b" * 39 + "\n" + "c" * 29, 50) == "c" * 29
assert Logger.COLOR_RED == "\x1b[0;31;40m" and len(Logger.COLORS_AVAILABLE) == 17
assert Logger.COMMENT_COLOR == Logger.COLOR_LIGHT_CYAN and Logger.LOG_SECRET == 9

# A tree: a (3 bytes), sub/b (5 bytes), a link to a.
tree = os.path.join(WORK, "T")
os.makedirs(os.path.join(tree, "sub"))
with open(os.path.join(tree, "a"), "w") as f:
    f.write("xxx")
with open(os.path.join(tree, "sub", "b"), "w") as f:
    f.write("yyyyy")
os.symlink("a", os.path.join(tree, "link"))


class Recorder(System.SystemHook):
    def __init__(self):
        self.calls = []

    def pre_getSize(self, path):
        self.calls.append(("pre_getSize", path))
        return path

    def post_getSize(self, path, result):
        self.calls.append(("post_getSize", path, result))
        return result + 1000 if path.endswith("/a") else result

    def error_getDirectorySize(self, path, result, exception):
        self.calls.append(("error_getDirectorySize", path, result, type(exception).__name__))


class Suffix(System.SystemHook):
    def pre_getCountAndSize(self, path):
        return path + "-missing"


recorder = Recorder()
System.addSystemHook(recorder)
System.addSystemHook(recorder)
assert System.hooks == [recorder], System.hooks
# Every nested path runs the hooks; the post-hook's change of a's size reaches the total.
assert System.getSize(tree) == 1008, System.getSize(tree)
assert ("post_getSize", os.path.join(tree, "a"), 3) in recorder.calls, recorder.calls
assert sum(1 for c in recorder.calls if c[0] == "pre_getSize") == 5, recorder.calls
# The defaults of the hook class pass through.
assert recorder.pre_Harddisk_setPartitionId(None, 2, "83") == (2, "83")
assert recorder.post_auditHardware({}, "h", [1]) == [1]
assert recorder.pre_copy("s", "d", None) == ("s", "d", None)

try:
    System.getDirectorySize(os.path.join(tree, "a"))
    raise AssertionError("no error")
except NotADirectoryError:
    pass
assert recorder.calls[-1] == ("error_getDirectorySize", os.path.join(tree, "a"), 0,
                              "NotADirectoryError"), recorder.calls[-1]

suffix = Suffix()
System.addSystemHook(suffix)
assert System.getCountAndSize(tree) == (0, 0)
System.removeSystemHook(suffix)
System.removeSystemHook(suffix)
assert System.getCountAndSize(tree) == (3, 11)
System.removeSystemHook(recorder)
assert System.hooks == []

# A hook that fails stops the operation with its own error.
class Failing(System.SystemHook):
    def pre_copy(self, src, dst, progressSubject):
        raise KeyError("refused by hook")


failing = Failing()
System.addSystemHook(failing)
try:
    System.copy(tree, os.path.join(WORK, "never"))
    raise AssertionError("no error")
except KeyError as e:
    assert "refused by hook" in str(e)
System.removeSystemHook(failing)
assert not os.path.exists(os.path.join(WORK, "never"))


# Progress of a copy, seen by a Python observer.
class Progress(ProgressObserver):
    def __init__(self):
        super().__init__()
        self.messages, self.states = [], []

    def messageChanged(self, subject, message):
        assert subject is progress
        self.messages.append(message)

    def progressChanged(self, subject, state, percent, timeSpend, timeLeft, speed):
        self.states.append(state)


progress = ProgressSubject("copy")
progress.attachObserver(Progress())  # the subject keeps its observer alive
gc.collect()
System.copy(tree + "/*", os.path.join(WORK, "D"), progress)
observer = None
for candidate in gc.get_objects():
    if isinstance(candidate, Progress):
        observer = candidate
assert observer is not None and observer.states[-1] == 11, observer.states if observer else None
assert len(observer.messages) == 3 and all(m.startswith("[") for m in observer.messages), \
    observer.messages
assert {m[6:] for m in observer.messages} == {"a (3B)", "b (5B)", "link (3B)"}, observer.messages
assert open(os.path.join(WORK, "D", "sub", "b")).read() == "yyyyy"

System.mkdir(os.path.join(WORK, "m1", "m2"), 0o750)
assert oct(os.stat(os.path.join(WORK, "m1", "m2")).st_mode & 0o777) == "0o750"

# Choices with Python callbacks, proxies and a subjects observer.
picked = []
choice = ChoiceSubject("c", choices=["x", "y"], callbacks=[lambda s: picked.append(s.getId())])
choice.setSelectedIndexes([0])
choice.selectChoice()
assert picked == ["c"] and choice.getChoices() == ["x", "y"]
assert choice.serializable()["class"] == "ChoiceSubject"

source = ProgressSubject("src", end=100)
proxy = ProgressSubjectProxy("proxy")
source.attachObserver(proxy)
source.setState(40)  # the proxy has no end yet: its state stays 0
assert proxy.getState() == 0
source.setEnd(100)
source.setState(40)
assert proxy.getState() == 40 and proxy.getEnd() == 100, (proxy.getState(), proxy.getEnd())
assert str(proxy) == "<ProgressSubjectProxy type: , id: proxy>"


class Watcher(SubjectsObserver):
    def __init__(self):
        super().__init__()
        self.seen = []

    def subjectsChanged(self, subjects):
        self.seen.append([s.getId() for s in subjects])


watcher = Watcher()
watcher.addSubject(source)
watcher.addSubject(source)
assert watcher.seen == [["src"], ["src"]]
try:
    source.setState("many")
    raise AssertionError("no error")
except ValueError as e:
    assert "Bad int value" in str(e), str(e)

assert issubclass(ProgressObserver, MessageObserver)

assert hasattr(Posix, "SystemSpecificHook") and Posix.hooks == []
print("vemo face ok")
