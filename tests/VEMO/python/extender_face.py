# The extender and the API layer's licence, rename and inventory members from a script, over the
# SQLite storage: the licence key comes back to the caller, sqlite3 sees one assignment, an
# extension class answers through the extender and reaches the stack through self.
import os
import sqlite3
import tempfile

from VEMO.Backend.Base.ExtendedConfigData import ExtendedConfigDataBackend
from VEMO.Backend.BackendManager import BackendExtender as ExportedExtender
from VEMO.Backend.BackendManager import BackendManager
from VEMO.Backend.Manager.Extender import BackendExtender, resetExtensionFileCache
from VEMO.Backend.SQLite import SQLiteBackend

assert ExportedExtender is BackendExtender


class Site:
    """Site methods: one replaces a stack method, one calls the stack through the extender."""

    def host_getObjects(self, attributes=[], **filter):
        return "site hosts"

    def site_clientCount(self, prefix="c"):
        """How many host ids begin with the prefix."""
        return len([i for i in self.host_getIdents() if i.startswith(prefix)])

    def _hidden(self):
        return "never published"


with tempfile.TemporaryDirectory() as d:
    db = os.path.join(d, "vemo.db")
    store = SQLiteBackend(database=db, depotId="depot.example.org",
                          auditHardwareConfigFile="/dev/null")
    store.backend_createBase()
    api = ExtendedConfigDataBackend(store)
    for client in ("c1.test.local", "c2.test.local"):
        api.host_createVemoClient(client, hardwareAddress=None)
    api.licenseContract_create("lc")
    api.softwareLicense_createRetail("sl", "lc", maxInstallations=1)
    api.licensePool_create("pool", productIds=["office"])
    api.softwareLicenseToLicensePool_create("sl", "pool", licenseKey="KEY-1")
    got = api.licenseOnClient_getOrCreateObject("c1.test.local", productId="office")
    assert (got.softwareLicenseId, got.licenseKey) == ("sl", "KEY-1"), got
    try:
        api.licenseOnClient_getOrCreateObject(clientId="c2.test.local", licensePoolId="pool")
        raise AssertionError("no error")
    except Exception as e:
        assert type(e).__name__ == "LicenseMissingError", repr(e)
        assert "No license available for pool 'pool' and client 'c2.test.local'" in str(e), e
    with sqlite3.connect(db) as peer:
        assert peer.execute("select clientId, licenseKey from LICENSE_ON_CLIENT").fetchall() == [
            ("c1.test.local", "KEY-1")]

    api.host_renameVemoClient("c1.test.local", "c9.test.local")
    with sqlite3.connect(db) as peer:
        assert peer.execute("select clientId from LICENSE_ON_CLIENT").fetchall() == [
            ("c9.test.local",)]
    try:
        api.host_renameVemoClient("c9.test.local", "c2.test.local")
        raise AssertionError("no error")
    except Exception as e:
        assert str(e) == "Backend error: Cannot rename: host 'c2.test.local' already exists", e
    assert api.auditSoftwareOnClient_setObsolete("c2.test.local") is None

    extend = os.path.join(d, "extend.d")
    os.mkdir(extend)
    resetExtensionFileCache()
    extender = BackendExtender(api, extensionConfigDir=extend, extensionClass=Site,
                               extensionReplaceMethods=False)
    assert extender.host_getObjects() == "site hosts"
    assert extender.site_clientCount() == 2
    assert extender.site_clientCount(prefix="c9") == 1
    assert not hasattr(extender, "_hidden")
    names = [m["name"] for m in extender.backend_getInterface()]
    assert "site_clientCount" in names and "_hidden" not in names, names

    # The manager builds the API layer and the extender over a named backend.
    with open(os.path.join(extend, "10_none.conf"), "w") as f:
        f.write("# nothing enabled\n")
    resetExtensionFileCache()
    backends = os.path.join(d, "backends")
    os.mkdir(backends)
    with open(os.path.join(backends, "sqlite.conf"), "w") as f:
        f.write("module = 'SQLite'\nconfig = {'database': %r, 'depotId': 'depot.example.org', "
                "'auditHardwareConfigFile': '/dev/null'}\n" % db)
    manager = BackendManager(backend="sqlite", backendConfigDir=backends,
                             extensionConfigDir=extend, extensionClass=Site)
    assert manager.site_clientCount(prefix="c") == 2
    assert manager.host_getObjects() == "site hosts"
    del manager

    try:
        BackendExtender(store)
        raise AssertionError("no error")
    except TypeError as e:
        assert str(e) == ("BackendExtender needs instance of ExtendedBackend , BackendDispatcher "
                          "or BackendAccessControl as backend, got SQLiteBackend"), e
    try:
        BackendExtender(api, extensionConfigDir=os.path.join(d, "none"))
        raise AssertionError("no error")
    except Exception as e:
        assert str(e).endswith("No extensions loaded: extension directory %s does not exist"
                               % os.path.join(d, "none")), e
    del extender

print("extender face ok")
