# The SQLite storage from a script: a base on a file, objects in and out, raw queries refused
# unless they read, and a tracking layer recording into the tracker table.
import os
import sqlite3
import sys
import tempfile

from VEMO.Backend.Base.ModificationTracking import ModificationTrackingBackend
from _vemo import logging as native_logging
from VEMO.Backend.SQL import (DATABASE_SCHEMA_VERSION, SQL, createSchemaVersionTable,
                              onlyAllowSelect, timeQuery)
from VEMO.Backend.SQLite import SQLite, SQLiteBackend, SQLiteObjectBackendModificationTracker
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

# The SQL helper on a base of its own, each name called once; its log lines go to a file here.
with tempfile.TemporaryDirectory() as d:
    log = os.path.join(d, "log")
    native_logging.logging_config(log_file=log, file_level=7)
    db = os.path.join(d, "helper.db")
    backend = SQLiteBackend(database=db, depotId="depot.example.org",
                            auditHardwareConfigFile="/dev/null")
    backend.backend_createBase()
    quiet = SQLite(database=db)
    helper = SQLite(database=db, log_queries=True)
    assert isinstance(helper, SQL) and helper.log_queries and not quiet.log_queries
    with quiet.session() as session:
        quiet.execute(session, "select 'not logged'")
    with helper.session() as session:
        calls = [
            (helper.insert, (session, "HOST", {"hostId": "h1.example.org", "type": "VemoClient",
                                               "vemoHostKey": "0123456789abcdef"}), 1),
            (helper.getSet, (session, "select hostId from HOST"), [{"hostId": "h1.example.org"}]),
            (helper.getRows, (session, "select hostId from HOST"), [["h1.example.org"]]),
            (helper.getRow, (session, "select hostId from HOST"), ["h1.example.org"]),
            (helper.update, (session, "HOST", ("hostId = :id", {"id": "h1.example.org"}),
                             {"description": "one"}), 1),
            (helper.execute, (session, "update HOST set notes = :n", {"n": "x"}), None),
            (helper.delete, (session, "HOST", "1 = 1"), 1),
            (createSchemaVersionTable, (helper, session), None),
            (helper.getTableCreationOptions, ("HOST",), ""),
            (helper.escapeColon, ("a:b",), "a\\:b"),
            (helper.escapeAsterisk, ("a*b",), "a**b"),
            (helper.connect, (), None),
            (helper.close, (), None),
            (helper.on_engine_connect, (), None),
        ]
        for call, args, expected in calls:
            assert call(*args) == expected, (call.__name__, call(*args), expected)
        assert "HOST" in helper.getTables(session)
    helper.disconnect()
    with timeQuery("select 'timed'"):
        pass
    try:
        with helper.session() as session:
            helper.insert(session, "HOST", {"hostId": "h2.example.org", "type": "VemoClient"})
            raise KeyError("undo")
    except KeyError:
        pass
    with helper.session() as session:
        assert helper.getRows(session, "select hostId from HOST") == []

    # Raw queries hand their rows out as they are read: a generator, not a list.
    for n in range(3):
        backend.host_insertObject(VemoClient(id="c%d.example.org" % n))
    rows = backend.getData("select hostId from HOST order by hostId")
    assert not isinstance(rows, list) and next(rows) == {"hostId": "c0.example.org"}
    assert list(rows) == [{"hostId": "c1.example.org"}, {"hostId": "c2.example.org"}]
    raw = backend.getRawData("select hostId, type from HOST order by hostId")
    assert next(raw) == ["c0.example.org", "VemoClient"] and len(list(raw)) == 2
    try:
        backend.getRawData("delete from HOST")
        raise AssertionError("no error")
    except ValueError:
        pass
    backend.backend_exit()

    text = open(log, encoding="utf-8").read()
    lines = [line.split("] ", 3)[-1].rsplit("   (", 1)[0] for line in text.splitlines()]
    levels = {line.split("] ", 3)[-1].rsplit("   (", 1)[0]: line[1] for line in text.splitlines()}
    for message, level in (("Creating vemo base", "5"), ("Creating table HOST", "7"),
                           ("Creating 'VEMO_SCHEMA' table.", "7"),
                           ("Method 'connect' is deprecated", "4"),
                           ("Method 'close' is deprecated", "4"),
                           ("select hostId from HOST", "6")):
        assert levels.get(message) == level, (message, levels.get(message))
    assert lines[lines.index("Creating table HOST") + 1].startswith("CREATE TABLE `HOST` ("), lines
    assert "select 'not logged'" not in lines
    assert "0123456789abcdef" not in text
print("sqlite face ok")
