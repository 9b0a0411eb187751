# The file backend from a script: a tree made in a scratch directory, a client with a text that
# needs escaping, read back through the native object, and the refused raw query.
import configparser
import grp
import os
import pwd
import tempfile

os.environ["VEMO_HOST_ID"] = "srv.test.local"

from VEMO.Backend.File import FileBackend  # noqa: E402
from VEMO.Exceptions import BackendConfigurationError  # noqa: E402

base = tempfile.mkdtemp()
backend = FileBackend(baseDir=base + "/config", HOSTKEYFILE=base + "/keys",
                      fileUserName=pwd.getpwuid(os.geteuid()).pw_name,
                      fileGroupName=grp.getgrgid(os.getegid()).gr_name)
assert repr(backend) == "<FileBackend()>", repr(backend)
backend.backend_createBase()
assert sorted(os.listdir(base + "/config")) == [
    "audit", "clientgroups.ini", "clients", "config.ini", "depots", "productgroups.ini",
    "products", "templates"], os.listdir(base + "/config")
backend.host_insertObject({"type": "VemoClient", "id": "c1.test.local",
                           "description": "50% a;b#c\nd"})
hosts = backend.host_getObjects([], id="c1.test.local")
assert [h.getDescription() for h in hosts] == ["50% a;b#c\nd"], hosts
parser = configparser.ConfigParser(interpolation=None)
parser.read(base + "/config/clients/c1.test.local.ini")
assert parser.get("info", "description") == "50%% a\\;b\\#c\\nd", parser.get("info", "description")
try:
    backend.getData("select 1")
    raise AssertionError("no error")
except BackendConfigurationError as e:
    assert "will not work with filebackend" in str(e), e
backend.backend_deleteBase()
assert not os.path.exists(base + "/config")
print("filebackend face ok")
