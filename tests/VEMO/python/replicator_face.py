# The replicator and the cleanup from a script: an SQLite store copied into another with the
# progress watched, then the cleanup of the copy; both read back with Python's sqlite3.
import os
import sqlite3
import tempfile

from VEMO.Backend.Base.ExtendedConfigData import ExtendedConfigDataBackend
from VEMO.Backend.Replicator import BackendReplicator
from VEMO.Backend.SQLite import SQLiteBackend
from VEMO.Util.Message import ProgressObserver
from VEMO.Util.Task.CleanupBackend import _CHUNK_SIZE, cleanupBackend, cleanUpConfigStates
from vemocommon.objects import ConfigState, LocalbootProduct, VemoClient

assert BackendReplicator._getNumberOfObjectClassesToProcess() == 21
assert BackendReplicator._getNumberOfObjectClassesToProcess(audit=False) == 17
assert BackendReplicator.OBJECT_CLASSES[:3] == ["Host", "Product", "Config"]
assert _CHUNK_SIZE == 500


class Seen(ProgressObserver):
    def __init__(self):
        ProgressObserver.__init__(self)
        self.states = []

    def progressChanged(self, subject, state, percent, timeSpend, timeLeft, speed):
        self.states.append((state, subject.getEnd()))


with tempfile.TemporaryDirectory() as d:
    def store(name):
        s = SQLiteBackend(database=os.path.join(d, name), depotId="depot.example.org",
                          auditHardwareConfigFile="/dev/null")
        s.backend_createBase()
        return s

    source, target = store("from.db"), store("to.db")
    source.host_insertObject(VemoClient(id="c1.example.org", description="Grüße"))
    source.product_insertObject(LocalbootProduct(id="lonely", productVersion="1", packageVersion="1"))
    source.backend_setOptions({"additionalReferentialIntegrityChecks": False})
    source.configState_insertObject(ConfigState(configId="no.config", objectId="c1.example.org"))

    replicator = BackendReplicator(source, target)
    seen = Seen()
    overall = replicator.getOverallProgressSubject()
    overall.attachObserver(seen)
    assert overall.getId() == "overall_replication"
    assert replicator.replicate(audit=False) == {}
    assert seen.states[-1] == (18, 18), seen.states
    assert target.backend_getOptions()["additionalReferentialIntegrityChecks"] is True
    con = sqlite3.connect(os.path.join(d, "to.db"))
    assert con.execute("select hostId, description from HOST").fetchall() == \
        [("c1.example.org", "Grüße")]
    assert con.execute("select count(*) from CONFIG_STATE").fetchone() == (1,)

    api = ExtendedConfigDataBackend(target)
    cleanUpConfigStates(api)
    assert con.execute("select count(*) from CONFIG_STATE").fetchone() == (0,)
    cleanupBackend(api)
    # The product on no depot is gone.
    assert con.execute("select count(*) from PRODUCT").fetchone() == (0,)
    con.close()
    del replicator
    source.backend_exit()
    target.backend_exit()
print("replicator face ok")
