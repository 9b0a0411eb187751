# The MySQL storage and its server tasks from a script, on the test program's MariaDB server
# (its socket and admin account come in the environment): the set-up with a password that needs
# quoting, the backend on the new account, the update of a fresh base, a refused login, the
# client defaults file and the file backend's schema record.
import os
import stat

from VEMO.Backend.MySQL import MySQL, MySQLBackend
from VEMO.Util.File.Vemo import VemoBackupArchive, createMySQLDefaultsFile
from VEMO.Util.Task.ConfigureBackend.MySQL import (DatabaseConnectionFailedException,
                                                   configureMySQLBackend, initializeDatabase)
from VEMO.Util.Task.UpdateBackend import BackendUpdateError
from VEMO.Util.Task.UpdateBackend.ConfigurationData import getServerAddress
from VEMO.Util.Task.UpdateBackend.File import (FileBackendUpdateError, readBackendVersion,
                                               updateFileBackend)
from VEMO.Util.Task.UpdateBackend.MySQL import (
    TableColumn, _fixLengthOfLicenseKeys, _process_vemo42_migrations, _processVemo40migrations,
    disableForeignKeyChecks, getTableColumns, readSchemaVersion, updateMySQLBackend,
    updateSchemaVersion)
from vemocommon.objects import VemoClient

sock = os.environ["MARIADB_SOCKET"]
admin = os.environ["MARIADB_ADMIN_USER"]
admin_password = os.environ["MARIADB_ADMIN_PASSWORD"]
work = os.environ["WORK"]
password = "f'a\\ce@:/"
config = {"address": sock, "username": "facevemo", "password": password,
          "database": "face-db", "depotId": "depot.example.org"}

conf = os.path.join(work, "mysql.conf")
with open(conf, "w") as f:
    f.write("module = 'MySQL'\nconfig = {}\n")
notes, errors = [], []
configureMySQLBackend(admin, admin_password, config=config, systemConfiguration={},
                      backendConfigFile=conf, notificationFunction=notes.append,
                      errorFunction=lambda fmt, *args: errors.append(fmt % args))
assert notes[0] == "Connecting to host '%s' as user '%s'" % (sock, admin), notes
assert notes[-1] == "Finished initializing mysql backend.", notes
assert errors == [], errors

backend = MySQLBackend(**config)
backend.host_insertObject(VemoClient(id="c1.example.org"))
assert [h.id for h in backend.host_getObjects()] == ["c1.example.org"]
assert list(backend.getData("select hostId from HOST")) == [{"hostId": "c1.example.org"}]
backend.backend_exit()
updateMySQLBackend(conf)

# The helper and the migration pieces on the new base, each called once; the scopes record,
# switch and put back around the block.
database = MySQL(**config)
with database.session() as session:
    columns = getTableColumns(database, session, "HOST")
    assert columns[0] == TableColumn("hostId", "varchar(255)"), columns
    assert readSchemaVersion(database, session) == 8
    with disableForeignKeyChecks(database, session):
        assert database.getRow(session, "SELECT @@FOREIGN_KEY_CHECKS") == [0]
    assert database.getRow(session, "SELECT @@FOREIGN_KEY_CHECKS") == [1]
    with updateSchemaVersion(database, session, 9):
        assert database.getRow(session, "SELECT updateEnded FROM VEMO_SCHEMA WHERE version = 9") \
            == [None]
    assert readSchemaVersion(database, session) == 9
    database.delete(session, "VEMO_SCHEMA", ("version = :v", {"v": 9}))
    for migration in (_processVemo40migrations, _process_vemo42_migrations,
                      _fixLengthOfLicenseKeys):
        migration(database, session)
    assert [c.name for c in getTableColumns(database, session, "HOST")] == [
        c.name for c in columns]
    assert readSchemaVersion(database, session) == 8
database.disconnect()

# The database and account part of the set-up alone.
other = dict(config, database="face-other", username="faceother")
initializeDatabase(admin, admin_password, other, {}, notes.append)
assert notes[-1] == "Successfully connected to host '%s' as user 'faceother'" % sock, notes[-3:]
MySQL(**other).disconnect()

# A backup of the MySQL backend, and its restore over a changed base.
etc = os.path.join(work, "etc")
os.makedirs(os.path.join(etc, "backends"))
os.makedirs(os.path.join(etc, "backendManager"))
with open(os.path.join(etc, "backends", "mysql.conf"), "w") as f:
    f.write("module = 'MySQL'\nconfig = %r\n" % config)
with open(os.path.join(etc, "backendManager", "dispatch.conf"), "w") as f:
    f.write(".* : mysql\n")
os.environ["VEMO_HOST_ID"] = "srv1.example.org"
archive = VemoBackupArchive(tempdir=work, confDir=etc)
archive.backupMySQLBackend()
archive.close()
backend = MySQLBackend(**config)
backend.host_deleteObjects([VemoClient(id="c1.example.org")])
assert backend.host_getObjects() == []
restored = VemoBackupArchive(archive.name, "r", tempdir=work, confDir=etc)
assert restored.hasMySQLBackend("mysql")
restored.restoreMySQLBackend()
restored.close()
assert [h.id for h in backend.host_getObjects()] == ["c1.example.org"]
backend.backend_exit()

try:
    configureMySQLBackend(admin, "wrong-password", config=config, systemConfiguration={},
                          backendConfigFile=conf, notificationFunction=notes.append,
                          errorFunction=lambda fmt, *args: errors.append(fmt % args))
    raise AssertionError("no error")
except DatabaseConnectionFailedException as e:
    assert "Access denied" in str(e), e
assert errors[-1].startswith("Failed to connect to host '%s' as user '%s': " % (sock, admin)), \
    errors

path = createMySQLDefaultsFile("mysqldump", "facevemo", password)
assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
with open(path) as f:
    assert f.read() == '[mysqldump]\nuser = "facevemo"\npassword = "f\'a\\\\ce@:/"\n'
os.remove(path)
try:
    createMySQLDefaultsFile("mysql", "vemo", 'a"b')
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "Double quotation marks not allowed in password", e

base = os.path.join(work, "files", "config")
os.makedirs(base)
file_conf = os.path.join(work, "file.conf")
with open(file_conf, "w") as f:
    f.write("module = 'File'\nconfig = {'baseDir': %r}\n" % base)
assert readBackendVersion(base) is None
updateFileBackend(file_conf)
assert readBackendVersion(base) == 0
with open(os.path.join(base, "schema.json"), "w") as f:
    f.write('{"0": {"start": 1.0}}')
try:
    readBackendVersion(base)
    raise AssertionError("no error")
except FileBackendUpdateError as e:
    assert isinstance(e, BackendUpdateError)
    assert str(e) == "Update 0 gone wrong: end time missing.", e
assert getServerAddress("smb://depot.example.org/vemo_depot") == "depot.example.org"
print("mysql face ok")
