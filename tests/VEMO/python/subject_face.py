# Subjects the library makes for an operation and hands to Python observers (the progress of a
# depot synchronisation, made on the stack of the call): an observer may keep them, and once the
# operation has ended every use of a kept one is a Python error, never a read of freed memory.
import hashlib
import os

from VEMO.Util.Message import ProgressObserver, ProgressSubject, SubjectsObserver
from VEMO.Util.Repository import DepotToLocalDirectorySychronizer, getRepository

WORK = os.environ["WORK"]
depot = os.path.join(WORK, "depot")
os.makedirs(os.path.join(depot, "prod"))
with open(os.path.join(depot, "prod", "a.txt"), "w") as f:
    f.write("alpha\n")
with open(os.path.join(depot, "prod", "prod.files"), "w") as f:
    f.write("f 'a.txt' 6 %s\n" % hashlib.md5(b"alpha\n").hexdigest())
local = os.path.join(WORK, "local")
os.makedirs(local)


class Keeper(ProgressObserver):
    def __init__(self):
        super().__init__()
        self.kept = []
        self.ids = []
        self.watcher = SubjectsObserver()

    def keep(self, subject):
        self.ids.append(subject.getId())
        if subject not in self.kept:
            self.kept.append(subject)
            self.watcher.addSubject(subject)

    def messageChanged(self, subject, message):
        self.keep(subject)

    def progressChanged(self, subject, state, percent, timeSpend, timeLeft, speed):
        self.keep(subject)


def synchronize():
    keeper = Keeper()
    mine = ProgressSubject("mine")
    keeper.watcher.addSubject(mine)
    syncer = DepotToLocalDirectorySychronizer(getRepository("file://" + depot), local, ["prod"])
    syncer.synchronize(keeper, keeper)
    return keeper, mine


first, mine = synchronize()
assert {"sync_products_overall", "sync_product_prod"} <= set(first.ids), first.ids
assert len(first.kept) == 2, first.kept
for kept in first.kept:
    try:
        kept.getId()
        raise AssertionError("a subject of an ended synchronisation was used")
    except RuntimeError as error:
        assert "is no longer available" in str(error), error
    try:
        kept.getState
        raise AssertionError("a method of an ended subject was found")
    except RuntimeError as error:
        assert "is no longer available" in str(error), error
    assert "ended" in repr(kept), repr(kept)
    try:
        first.watcher.addSubject(kept)  # where a subject is expected, it is none any more
        raise AssertionError("an ended subject was taken as a subject")
    except TypeError:
        pass
# The watcher lost the library's subjects with their end and kept the one made here.
assert first.watcher.getSubjects() == [mine], first.watcher.getSubjects()

# The next run's subjects, likely at the same addresses, are subjects of their own.
second, _ = synchronize()
assert len(second.kept) == 2, second.kept
assert {"sync_products_overall", "sync_product_prod"} <= set(second.ids), second.ids
print("subject face ok")
