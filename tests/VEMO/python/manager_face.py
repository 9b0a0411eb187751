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

# What a script hands the access-control layer that is no option: the context that knows the
# hosts (as `context` or `accessControlContext`), the user store, an authentication module.
from VEMO.Backend.Backend import Backend  # noqa: E402
from VEMO.Backend.BackendManager import UserStore  # noqa: E402
from vemocommon.objects import VemoClient  # noqa: E402

CLIENT_KEY = "fedcba9876543210fedcba9876543210"


class Hosts:
    """An API of one client."""

    def host_getObjects(self, attributes=[], **filter):
        client = VemoClient(id="c1.example.org", vemoHostKey=CLIENT_KEY)
        return [client] if filter.get("id") in (None, client.id) else []


client_rules = [[".*", [{"type": "vemo_client"}]]]
for option in ("context", "accessControlContext", "accesscontrolcontext"):
    acl = BackendAccessControl(Backend(), acl=client_rules, username="c1.example.org",
                               password=CLIENT_KEY, **{option: Hosts()})
    assert acl.accessControl_authenticated() is True, option
for given in ({}, {"accessControlContext": None, "context": Hosts()}):
    try:
        BackendAccessControl(Backend(), acl=client_rules, username="c1.example.org",
                             password=CLIENT_KEY, **given)
        raise AssertionError("no error")
    except Exception as e:
        assert "Passed backend has no method 'host_getObjects'" in str(e), e

store = UserStore()
acl = BackendAccessControl(Backend(), acl=client_rules, context=Hosts(), user_store=store,
                           username="c1.example.org", password=CLIENT_KEY)
assert store.authenticated is True and store.username == "c1.example.org", store.username
assert store.host.id == "c1.example.org", store.host
# A function gives the store of the current request.
stores = [UserStore()]
acl = BackendAccessControl(Backend(), acl=client_rules, context=Hosts(),
                           userStore=lambda: stores[-1])
acl.authenticate("c1.example.org", CLIENT_KEY)
assert stores[-1].authenticated is True
stores.append(UserStore())
assert acl.accessControl_authenticated() is False


class Users:
    """System users of the script's own."""

    def authenticate(self, username, password):
        if (username, password) != ("bob", "builder"):
            raise ValueError("no such user or wrong password")

    def get_groupnames(self, username):
        return {"staff"}

    def get_admin_groupname(self):
        return "vemoadmin"

    def get_read_only_groupnames(self):
        return set()


admins = [[".*", [{"type": "sys_group", "ids": ["vemoadmin"]}]]]
for module_option in ("auth_module", "authModule"):
    acl = BackendAccessControl(ConfigDataBackend(depotId="depot.example.org"), acl=admins,
                               **{module_option: Users()})
    acl.authenticate("bob", "builder")
    assert acl.accessControl_getUserGroups() == ["staff"], acl.accessControl_getUserGroups()
    # Groups named by the caller are ignored.
    acl.authenticate("bob", "builder", ["vemoadmin"])
    assert acl.accessControl_getUserGroups() == ["staff"], acl.accessControl_getUserGroups()
    try:
        acl.backend_info()
        raise AssertionError("no error")
    except Exception as e:
        assert "Access to method 'backend_info' denied for user 'bob'" in str(e), e
    try:
        acl.authenticate("bob", "wrong")
        raise AssertionError("no error")
    except Exception as e:
        assert str(e).endswith("Authentication failed for user 'bob' (auth_type=auth-module)"), e
    assert acl.accessControl_authenticated() is False
# Forced by the configuration, they count.
acl = BackendAccessControl(ConfigDataBackend(depotId="depot.example.org"), acl=admins,
                           auth_module=Users(), username="bob", password="builder",
                           forceGroups=["vemoadmin"])
assert acl.backend_info() == {"vemoVersion": "4.3.10.8"}

# A manager hands them to its access-control layer.
manager = BackendManager(backend=Backend(), acl=client_rules, accessControlContext=Hosts(),
                         username="c1.example.org", password=CLIENT_KEY)
assert manager.accessControl_authenticated() is True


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
