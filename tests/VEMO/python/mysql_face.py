# The MySQL storage and its server tasks from a script, on the test program's MariaDB server
# (its socket and admin account come in the environment): the set-up with a password that needs
# quoting, the backend on the new account, the update of a fresh base, a refused login, the
# client defaults file and the file backend's schema record.
import os
import stat

from VEMO.Backend.MySQL import MySQLBackend
from VEMO.Util.File.Vemo import createMySQLDefaultsFile
from VEMO.Util.Task.ConfigureBackend.MySQL import (DatabaseConnectionFailedException,
                                                   configureMySQLBackend)
from VEMO.Util.Task.UpdateBackend import BackendUpdateError
from VEMO.Util.Task.UpdateBackend.ConfigurationData import getServerAddress
from VEMO.Util.Task.UpdateBackend.File import (FileBackendUpdateError, readBackendVersion,
                                               updateFileBackend)
from VEMO.Util.Task.UpdateBackend.MySQL import updateMySQLBackend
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
assert backend.getData("select hostId from HOST") == [{"hostId": "c1.example.org"}]
backend.backend_exit()
updateMySQLBackend(conf)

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
