# Server backups from a script: an archive of a small server written through the task, read back
# by the standard library's tarfile, verified, listed, and restored over a changed configuration;
# the archive's own errors reach Python as VemoBackupFileError.
import hashlib
import io
import os
import tarfile

from VEMO.Util.File.Vemo import VemoBackupArchive
from VEMO.Util.Task.Backup import SUPPORTED_BACKENDS, VemoBackup, getConfiguredBackends
from VEMO.Exceptions import VemoBackupBackendNotFound, VemoBackupFileError

WORK = os.environ["WORK"]
os.environ["VEMO_HOST_ID"] = "srv1.example.org"
etc = os.path.join(WORK, "etc")
data = os.path.join(WORK, "config")
os.makedirs(os.path.join(etc, "backends"))
os.makedirs(os.path.join(etc, "backendManager"))
os.makedirs(os.path.join(data, "clients"))
with open(os.path.join(etc, "backends", "file.conf"), "w") as f:
    f.write("module = 'File'\nconfig = {\"baseDir\": %r, \"hostKeyFile\": %r, "
            "\"fileUserName\": \"root\", \"fileGroupName\": \"root\"}\n"
            % (data, os.path.join(etc, "pckeys")))
with open(os.path.join(etc, "backendManager", "dispatch.conf"), "w") as f:
    f.write(".* : file\n")
with open(os.path.join(etc, "pckeys"), "w") as f:
    f.write("srv1.example.org:00112233\n")
with open(os.path.join(data, "clients", "c1.example.org.ini"), "w") as f:
    f.write("[info]\n")

assert SUPPORTED_BACKENDS == ["auto", "all", "file", "mysql", "dhcp"]
assert getConfiguredBackends(etc) == {"file"}, getConfiguredBackends(etc)

task = VemoBackup(confDir=etc, tempdir=WORK)
target = os.path.join(WORK, "A.tar.bz2")
task.create(destination=target, backends=["auto"], ignored="keyword arguments are ignored")
assert oct(os.stat(target).st_mode & 0o777) == "0o600"
with tarfile.open(target) as t:
    names = t.getnames()
    assert names[-2:] == ["CONTROL/checksums", "CONTROL/sysinfo"], names
    sums = dict(line.split(" ", 1)[::-1]
                for line in t.extractfile("CONTROL/checksums").read().decode().splitlines())
    stored = t.extractfile("CONTENT/CONF/pckeys").read()
    assert sums["CONTENT/CONF/pckeys"] == hashlib.sha1(stored).hexdigest()

assert task.verify(target) == 0
task.list([target])
archive = VemoBackupArchive(target, "r", confDir=etc)
assert archive.verify() is True
assert archive.hasConfiguration() and archive.hasFileBackend("file")
assert not archive.hasMySQLBackend()
assert archive.sysinfo["hostname"] == "srv1", archive.sysinfo
assert VemoBackupArchive.getSysInfo()["fqdn"] == "srv1.example.org"
assert VemoBackup.getDifferencesInSysConfig(archive.sysinfo) == {}
assert VemoBackup.getDifferencesInSysConfig({"hostname": "other"}, {"hostname": "srv1"}) == {
    "hostname": "other"}

with open(os.path.join(etc, "pckeys"), "w") as f:
    f.write("changed\n")
before_streams = os.listdir(WORK)
task.restore([target], backends=["file"])
assert open(os.path.join(etc, "pckeys")).read() == "srv1.example.org:00112233\n"

# An archive written to and read from an open stream; tar options change nothing.
stream = io.BytesIO()
written = VemoBackupArchive(mode="w:gz", fileobj=stream, tempdir=WORK, confDir=etc,
                            format=tarfile.PAX_FORMAT)
written.backupConfiguration()
written.backupMySQLBackend()  # no MySQL backend here: nothing to dump
written.close()
with tarfile.open(fileobj=io.BytesIO(stream.getvalue()), mode="r:gz") as t:
    assert "CONTENT/CONF/pckeys" in t.getnames() and t.getnames()[-1] == "CONTROL/sysinfo"
read = VemoBackupArchive(mode="r:gz", fileobj=io.BytesIO(stream.getvalue()), tempdir=WORK,
                         confDir=etc)
assert read.verify() is True and read.hasConfiguration() and not read.hasFileBackend()
error = None
try:
    read.restoreMySQLBackend()
except VemoBackupBackendNotFound as e:
    error = e
assert "No MySQL Backend found in backup archive" in str(error), error
read.close()
assert sorted(os.listdir(WORK)) == sorted(before_streams), os.listdir(WORK)

# The task asks the operator on the stream it was given before restoring an archive of another
# system; no answer (standard input is empty) restores nothing.
asked = io.StringIO()
os.environ["VEMO_HOST_ID"] = "srv2.example.org"
VemoBackup(stdout=asked, confDir=etc, tempdir=WORK).restore([target], backends=["file"])
os.environ["VEMO_HOST_ID"] = "srv1.example.org"
assert asked.getvalue().startswith(
    "WARNING: Your system config is different from the one recorded with this backup.\n"), \
    asked.getvalue()
assert asked.getvalue().endswith("Do you wish to continue? [y/N] "), asked.getvalue()

try:
    VemoBackupArchive(target, "w", confDir=etc)
except VemoBackupFileError as e:
    assert "Backup files are immutable." in str(e), str(e)
else:
    raise AssertionError("an existing archive opened for writing")

from VEMO.Util.Task.BackendMigration import patch_dispatch_conf  # noqa: E402

rules = os.path.join(WORK, "dispatch.conf")
with open(rules, "w") as f:
    f.write("backend_.* : file, vemopxeconfd\nhost_.* : file\n.* : file\n")
patch_dispatch_conf(rules)
assert open(rules).read() == "backend_.* : mysql, vemopxeconfd\n.* : mysql\n"

from VEMO.Util.Task.ConfigureBackend.ConfigDefaults import (  # noqa: E402
    disableConsoleLogging, shortenStr)

assert shortenStr("a" * 80, 60) == "a" * 60 + "..."
assert shortenStr("abc", 3) == "abc"
from _vemo import logging as native_logging  # noqa: E402

# Internal levels: critical 80. The C++ tests check the levels in full; here the scope as a
# context manager sets back what it found.
critical_before = native_logging.is_enabled_for("vemo.general", 80)
with disableConsoleLogging():
    assert not native_logging.is_enabled_for("vemo.general", 80)
assert native_logging.is_enabled_for("vemo.general", 80) == critical_before

print("backup face ok")
