# The backend manager from a script: configuration files read and rewritten, a named backend
# refused by its name, the access-control layer over a data backend.
import gc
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


# A manager over a backend object, one backend loaded by name, and the managers of requests.
from VEMO.Backend.BackendManager import backendManagerFactory  # noqa: E402
from VEMO.Backend.SQLite import SQLiteBackend  # noqa: E402
from vemocommon.objects import VemoClient  # noqa: E402

store = SQLiteBackend(database=":memory:", depotId="depot.example.org",
                      auditHardwareConfigFile="/dev/null")
store.backend_createBase()
store.host_insertObject(VemoClient(id="c1.example.org"))
over = BackendManager(backend=store)
del store  # the manager keeps what it stands over
gc.collect()
assert [h.id for h in over.host_getObjects()] == ["c1.example.org"]
assert over.get_jsonrpc_backend() is None
dispatched = BackendManager(dispatchConfigFile=rules, backendConfigDir=work, extensionConfigDir="",
                            hostControlBackend=False, hostControlSafeBackend=False)
assert dispatched.get_jsonrpc_backend() is None
loaded = dispatched._loadBackend("B")
assert repr(loaded) == "<FileBackend(name='b')>", repr(loaded)
assert loaded.backend_info() == {"vemoVersion": "4.3.10.8"}
try:
    backendManagerFactory("someone", "wrong", rules, work, "", aclFile, "", ["extend", "a.b"],
                          None)
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "Extension config path 'a.b' refused", e
try:
    backendManagerFactory("someone", "wrong", rules, work, "", aclFile, "", ["backend", "b"],
                          None)
    raise AssertionError("no error")
except Exception as e:
    # The manager of one backend, under access control, which refuses the login.
    assert "Authentication failed for user 'someone'" in str(e), e

# The authentication modules.
from VEMO.Backend.Manager.Authentication import AuthenticationModule  # noqa: E402
from VEMO.Backend.Manager.Authentication.NT import NTAuthentication  # noqa: E402
from VEMO.Backend.Manager.Authentication.PAM import PAMAuthentication  # noqa: E402
from VEMO.Exceptions import BackendAuthenticationError  # noqa: E402

base, pam = AuthenticationModule(), PAMAuthentication("other-auth")
nt = NTAuthentication("S-1-5-32-544")
me = pwd.getpwuid(os.geteuid()).pw_name
conf = os.path.join(work, "vemo.conf")
with open(conf, "w") as f:
    f.write("[groups]\nreadonly = auditors, x\n")
base._main_config_file = conf
calls = [
    (base.get_read_only_groupnames, (), {"auditors", "x"}),
    (base.user_is_read_only, (me, {"x"}), True),
    (base.user_is_read_only, (me, {"y"}), False),
    (base.get_groupnames, (me,), set()),
    (base.get_admin_groupname, (), "vemoadmin"),
    (base.user_is_admin, (me,), False),
    (pam.get_groupnames, (me,), {grp.getgrgid(g).gr_name for g in os.getgrouplist(
        me, pwd.getpwuid(os.geteuid()).pw_gid)}),
    (lambda: pam.get_instance().pam_service, (), "other-auth"),
    (lambda: type(nt.get_instance()).__name__, (), "NTAuthentication"),
    (nt.get_admin_groupname, (), "vemoadmin"),
]
for call, args, expected in calls:
    assert call(*args) == expected, (call, call(*args), expected)
for module in (base, nt):
    try:
        module.authenticate("someone", "secret")
        raise AssertionError("no error")
    except BackendAuthenticationError:
        pass

# The set-up tasks' reader and writer of backend configuration files, the host's facts and the
# file backend's schema record.
from VEMO.Util.Task.ConfigureBackend import (  # noqa: E402
    _getSysConfig, getBackendConfiguration as taskGetConfiguration,
    updateConfigFile as taskUpdateConfigFile)
from VEMO.Util.Task.UpdateBackend.File import (  # noqa: E402
    getVersionFilePath, readBackendVersion, updateBackendVersion)

taskUpdateConfigFile(bare, {"baseDir": "/task"})
assert taskGetConfiguration(bare) == {"baseDir": "/task"}
facts = _getSysConfig()
assert facts["fqdn"] == "depot.example.org" and facts["hostname"] == "depot", facts
assert set(facts) == {"fqdn", "hostname", "ipAddress", "hardwareAddress", "netmask", "broadcast",
                      "subnet"}, facts
assert getVersionFilePath("/x") == "/config/schema.json"
assert getVersionFilePath("/x/") == "/x/config/schema.json"
tree = os.path.join(work, "files", "config")
os.makedirs(tree)
try:
    with updateBackendVersion(tree, 0):
        raise KeyError("the update failed")
except KeyError:
    pass
assert "end" not in json.load(open(getVersionFilePath(tree)))["0"]
os.remove(getVersionFilePath(tree))
with updateBackendVersion(tree, 0):
    assert "end" not in json.load(open(getVersionFilePath(tree)))["0"]
assert readBackendVersion(tree) == 0
print("manager face ok")
