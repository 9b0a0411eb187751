# The backend manager from a script: configuration files read and rewritten, a named backend
# refused by its name, the access-control layer over a data backend.
import grp
import json
import os
import pwd
import tempfile

from VEMO.Backend.BackendManager import BackendAccessControl, BackendManager
from VEMO.Backend.Base.ConfigData import ConfigDataBackend
from VEMO.Backend.Manager.Config import getBackendConfiguration, loadBackendConfig, updateConfigFile

work = tempfile.mkdtemp()
conf = os.path.join(work, "a.conf")
with open(conf, "w") as f:
    f.write("# one\n# two\nmodule = 'File'\nconfig = {u'baseDir': u'/x', 'flag': True,}\n")
loaded = loadBackendConfig(conf)
assert loaded.module == "File", loaded.module
assert loaded.config == {"baseDir": "/x", "flag": True}, loaded.config
notes = []
updateConfigFile(conf, {"flag": False, "name": "caf\u00e9"}, notes.append)
assert notes == ["Updating backend config '%s'" % conf, "Backend config '%s' updated" % conf], notes
text = open(conf).read()
assert text.startswith("# one\n# two\nmodule = 'File'\nconfig = {\n"), text
body = text.split("config = ", 1)[1].replace(": True", ": true").replace(": False", ": false")
assert json.loads(body) == {"flag": False, "name": "caf\u00e9"}, body

# The starting values of customGlobals stand until the file assigns its own map.
bare = os.path.join(work, "bare.conf")
with open(bare, "w") as f:
    f.write("module = 'File'\n")
start = {"module": "SQL", "config": {"baseDir": "/start"}}
assert getBackendConfiguration(bare) == {}, getBackendConfiguration(bare)
assert getBackendConfiguration(bare, start) == {"baseDir": "/start"}
assert getBackendConfiguration(backendConfigFile=bare, customGlobals=start) == {"baseDir": "/start"}
assert getBackendConfiguration(conf, start) == {"flag": False, "name": "caf\u00e9"}
# Read anew: an edit shows at once, unlike the cached reader's map.
with open(bare, "a") as f:
    f.write("config = {'baseDir': '/file'}\n")
assert getBackendConfiguration(bare, start) == {"baseDir": "/file"}

try:
    BackendManager(backend="my.sql", backendConfigDir=work)
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "Bad backend config name 'my.sql'", e

# The access-control class may be named; the layer is the library's own.
os.environ["VEMO_HOST_ID"] = "depot.example.org"
rules = os.path.join(work, "dispatch.conf")
with open(rules, "w") as f:
    f.write(".* : b\n")
with open(os.path.join(work, "b.conf"), "w") as f:
    f.write("module = 'File'\nconfig = %r\n" % {
        "baseDir": os.path.join(work, "tree"), "hostKeyFile": os.path.join(work, "pckeys"),
        "fileUserName": pwd.getpwuid(os.geteuid()).pw_name,
        "fileGroupName": grp.getgrgid(os.getegid()).gr_name})
aclFile = os.path.join(work, "acl.conf")
with open(aclFile, "w") as f:
    f.write(".*: all\n")
manager = BackendManager(dispatchConfigFile=rules, backendConfigDir=work, aclFile=aclFile,
                         extensionConfigDir="", hostControlBackend=False,
                         hostControlSafeBackend=False, accessControlClass=BackendAccessControl)
assert manager.accessControl_authenticated() is False


class SiteAccessControl(BackendAccessControl):
    """A site's own layer."""


try:
    BackendManager(dispatchConfigFile=rules, backendConfigDir=work, aclFile=aclFile,
                   accessControlClass=SiteAccessControl)
    raise AssertionError("no error")
except TypeError as e:
    assert "only BackendAccessControl is supported" in str(e), e

acl = BackendAccessControl(ConfigDataBackend(depotId="depot.example.org"),
                           acl=[[".*", [{"type": "all"}]]])
assert acl.backend_info() == {"vemoVersion": "4.3.10.8"}
assert acl.accessControl_authenticated() is False
try:
    acl.authenticate("", "x")
    raise AssertionError("no error")
except Exception as e:
    assert "No username specified" in str(e), e

print("manager face ok")
