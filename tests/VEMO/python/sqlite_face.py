# The SQLite storage from a script: a base on a file, objects in and out, raw queries refused
# unless they read, and a tracking layer recording into the tracker table.
import os
import sqlite3
import sys
import tempfile

from VEMO.Backend.Base.ModificationTracking import ModificationTrackingBackend
from VEMO.Backend.SQL import DATABASE_SCHEMA_VERSION, onlyAllowSelect
from VEMO.Backend.SQLite import SQLiteBackend, SQLiteObjectBackendModificationTracker
from vemocommon.objects import VemoClient

assert DATABASE_SCHEMA_VERSION == 8
try:
    onlyAllowSelect("delete from HOST")
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "Only queries to SELECT/SHOW/PRAGMA data are allowed.", e

with tempfile.TemporaryDirectory() as d:
    db = os.path.join(d, "vemo.db")
    backend = SQLiteBackend(database=db, depotId="depot.example.org",
                            auditHardwareConfigFile="/dev/null")
    backend.backend_createBase()
    tracker = SQLiteObjectBackendModificationTracker(database=db)
    tracking = ModificationTrackingBackend(backend)
    tracking.addBackendChangeListener(tracker)
    tracking.host_insertObject(VemoClient(id="c1.example.org", description="ä"))
    hosts = tracking.host_getObjects(id="c1*")
    assert [h.id for h in hosts] == ["c1.example.org"], hosts
    assert tracking.getData("select hostId from HOST") == [{"hostId": "c1.example.org"}]
    tracking.host_deleteObjects([hosts[0]])
    assert [m["command"] for m in tracker.getModifications()] == ["insert", "delete"]
    con = sqlite3.connect(db)
    assert con.execute("select version from VEMO_SCHEMA").fetchall() == [(8,)]
    assert con.execute("select count(*) from HOST").fetchone() == (0,)
    tracker.clearModifications()
    assert tracker.getModifications() == []
    con.close()
    backend.backend_exit()
print("sqlite face ok")
