# The depot layer and the server tasks from a script: a file backend set up by the
# initialisation task in a scratch tree, its default configs, and the depot's checksum and
# librsync signature over the API layer.
import base64
import grp
import hashlib
import os
import pwd
import stat
import tempfile

os.environ["VEMO_HOST_ID"] = "srv.test.local"

from VEMO.Backend.Base import ExtendedConfigDataBackend  # noqa: E402
from VEMO.Backend.BackendManager import BackendManager  # noqa: E402
from VEMO.Backend.Depotserver import DepotserverBackend  # noqa: E402
from VEMO.Backend.File import FileBackend  # noqa: E402
from VEMO.Exceptions import BackendMissingDataError  # noqa: E402
from VEMO.Util.Task import InitializeBackend  # noqa: E402
from VEMO.Util.Task.ConfigureBackend.ConfigurationData import (  # noqa: E402
    SimpleBoolConfig, readWindowsDomainFromSambaConfig)

base = tempfile.mkdtemp()
user = pwd.getpwuid(os.geteuid()).pw_name
group = grp.getgrgid(os.getegid()).gr_name
os.makedirs(base + "/backends")
os.makedirs(base + "/var")
with open(base + "/backends/file.conf", "w") as f:
    f.write("module = 'File'\nconfig = {'baseDir': '%s/config', 'hostKeyFile': '%s/pckeys', "
            "'fileUserName': '%s', 'fileGroupName': '%s'}\n" % (base, base, user, group))
with open(base + "/dispatch.conf", "w") as f:
    f.write(".* : file\n")
options = {"dispatchConfigFile": base + "/dispatch.conf", "backendConfigDir": base + "/backends",
           "extensionConfigDir": "", "extend": True, "hostControlBackend": False,
           "hostControlSafeBackend": False}

InitializeBackend._initializeBackends("127.0.0.1", options, base + "/passwd", base + "/var")
assert stat.S_IMODE(os.stat(base + "/passwd").st_mode) == 0o600
assert os.path.isdir(base + "/var/depot") and os.path.isdir(base + "/var/workbench")
manager = BackendManager(**options)
ids = manager.config_getIdents("unicode")
assert "clientconfig.configserver.url" in ids and "vemoclientd.event_timer.active" in ids, ids
url = manager.config_getObjects([], id="clientconfig.configserver.url")[0]
assert url.getDefaultValues() == ["https://srv.test.local:4447/rpc"], url.getDefaultValues()

with open(base + "/smb.conf", "w") as f:
    f.write("[global]\n  workgroup = mydom\n")
assert readWindowsDomainFromSambaConfig(base + "/smb.conf") == "MYDOM"
assert SimpleBoolConfig("a", "b", True).value is True

storage = FileBackend(baseDir=base + "/config", hostKeyFile=base + "/pckeys",
                      fileUserName=user, fileGroupName=group)
depot = DepotserverBackend(ExtendedConfigDataBackend(storage))
data = os.urandom(5000)
with open(base + "/var/depot/file.bin", "wb") as f:
    f.write(data)
assert depot.depot_getMD5Sum(base + "/var/depot/file.bin") == hashlib.md5(data).hexdigest()
signature = base64.b64decode(depot.depot_librsyncSignature(base + "/var/depot/file.bin"))
assert signature[:12] == b"rs\x016\x00\x00\x08\x00\x00\x00\x00\x08", signature[:12]
assert len(signature) == 12 + 3 * 12, len(signature)
usage = depot.depot_getDiskSpaceUsage(base)
assert set(usage) == {"capacity", "available", "used", "usage"}, usage

os.environ["VEMO_HOST_ID"] = "other.test.local"
try:
    DepotserverBackend(ExtendedConfigDataBackend(storage))
    raise AssertionError("no error")
except BackendMissingDataError as e:
    assert "Depot 'other.test.local' not found in backend" in str(e), e
print("depot face ok")
