# The backend framework from a script: methods by name through the native object, the binder's
# errors as Python raises them, a Python object wrapped as a backend, and the scopes.
import threading

from VEMO.Backend import deprecated, no_export
from VEMO.Backend.Backend import (Backend, ConfigDataBackend, DeferredCall, ExtendedBackend,
                                  ExtendedConfigDataBackend,
                                  describeInterface, get_function_signature_and_args,
                                  temporaryBackendOptions)
from VEMO.Exceptions import BackendBadValueError, BackendError
from vemocommon.objects import LocalbootProduct

assert Backend().backend_info() == {"vemoVersion": "4.3.10.8"}
names = [r["name"] for r in Backend().backend_getInterface()]
assert names == ["backend_exit", "backend_getInterface", "backend_getOptions", "backend_info",
                 "backend_setOptions"], names
assert list(Backend().backend_getInterface()[0]) == [
    "name", "params", "args", "varargs", "keywords", "defaults", "deprecated",
    "alternative_method", "doc", "annotations"]
assert repr(Backend(NAME="n")) == "<Backend(name='n')>"

try:
    Backend().nosuch()
    raise AssertionError("no error")
except AttributeError as e:
    assert str(e) == "'Backend' object has no attribute 'nosuch'", e
try:
    Backend().backend_info(1)
    raise AssertionError("no error")
except TypeError as e:
    assert str(e) == "backend_info() takes 1 positional argument but 2 were given", e
try:
    Backend().backend_setOptions(5)
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "Not a dict '5'", e

data = ConfigDataBackend(depotId="depot.test.local")
try:
    data.host_getObjects([], nosuch=1)
    raise AssertionError("no error")
except BackendBadValueError as e:
    assert str(e) == "Backend bad value error: Class Host has no attribute 'nosuch'", e
assert data.host_getObjects() == []
with temporaryBackendOptions(data, additionalReferentialIntegrityChecks=False):
    assert data.backend_getOptions() == {"additionalReferentialIntegrityChecks": False}
assert data.backend_getOptions() == {"additionalReferentialIntegrityChecks": True}
assert Backend._objectHashMatches({"productVersion": "1.10"}, {"productVersion": ">=1.2"})
try:
    Backend._objectHashMatches({"type": "VemoClient"}, {"type": "Nope"})
    raise AssertionError("no error")
except BackendError as e:
    assert "failed: 'Nope'" in str(e), e


class Store:
    """A store written in Python."""

    def __init__(self):
        self.products = []
        self.calls = []

    def product_insertObject(self, product):
        self.products.append(product)

    def product_getObjects(self, attributes=[], **filter):
        """
        The stored products.

          Any filter is ignored.
        """
        self.calls.append(("get", attributes, filter))
        return list(self.products)

    @deprecated(alternative_method=product_getObjects)
    def product_getHashes(self, attributes=[], **filter):
        return [p.toHash() for p in self.products]

    @no_export
    def hidden(self):
        return 1

    def _private(self):
        return 2


store = Store()
layer = ExtendedBackend(ExtendedBackend(store))
layer.product_insertObject(LocalbootProduct("firefox", "1.0", "1"))
assert [p.id for p in layer.product_getObjects(["id"], id="firefox")] == ["firefox"]
assert store.calls == [("get", ["id"], {"id": "firefox"})], store.calls
records = {r["name"]: r for r in describeInterface(layer)}
assert "hidden" not in records and "_private" not in records, sorted(records)
assert records["product_getObjects"]["params"] == ["*attributes", "**filter"]
assert records["product_getObjects"]["defaults"] == [[]]
assert records["product_getObjects"]["doc"] == "The stored products.\n\n  Any filter is ignored.\n"
assert records["product_getHashes"]["deprecated"] is True
assert records["product_getHashes"]["alternative_method"] == "product_getObjects"
assert get_function_signature_and_args(layer, "product_getObjects") == (
    "(attributes=[], **filter)", "attributes=attributes, **filter")
with ExtendedBackend(Backend()) as scoped:
    assert scoped.backend_info() == {"vemoVersion": "4.3.10.8"}

deferred = DeferredCall()
seen = []
deferred.setCallback(lambda d, x: seen.append((d, x)), 7)
threading.Thread(target=lambda: (setattr(deferred, "result", 5), deferred._gotResult())).start()
assert deferred.waitForResult() == 5
assert seen == [(deferred, 7)]


class Hosts:
    """Hosts kept in a list, the way a storage backend keeps them."""

    def __init__(self):
        self.hosts = []

    def host_insertObject(self, host):
        self.hosts = [h for h in self.hosts if h.id != host.id] + [host]

    def host_updateObject(self, host):
        self.host_insertObject(host)

    def host_getObjects(self, attributes=[], **filter):
        ids = filter.get("id") or [h.id for h in self.hosts]
        ids = ids if isinstance(ids, list) else [ids]
        return [h for h in self.hosts if h.id in ids]


hosts = Hosts()
api = ExtendedConfigDataBackend(hosts)
assert repr(api).startswith("<ExtendedConfigDataBackend(configDataBackend="), repr(api)
assert api.host_createObjects({"type": "VemoClient", "id": "a.test.local"}) == []
api.backend_setOptions({"returnObjectsOnUpdateAndCreate": True})
made = api.host_createObjects([{"type": "VemoClient", "id": "b.test.local"}])
assert [h.id for h in made] == ["b.test.local"], made
assert api.host_getIdents(returnType="dict") == [{"id": "a.test.local"}, {"id": "b.test.local"}]
assert api.host_getIdents("tuple", id="b.test.local") == [["b.test.local"]]
assert api.backend_getOptions()["addConfigStateDefaults"] is False


# Over an SQLite store: the caller's own option store, listeners written in Python, and the
# per-depot processing of the API layer.
from VEMO.Backend.Base.ConfigData import (  # noqa: E402
    DEFAULT_KEEP_ROTATED_LOGS, DEFAULT_MAX_LOG_SIZE, LOG_DIR, LOG_SIZE_HARD_LIMIT, LOG_TYPES,
    VEMO_PASSWD_FILE)
from VEMO.Backend.Base.ModificationTracking import (  # noqa: E402
    BackendModificationListener, ModificationTrackingBackend)
from VEMO.Backend.SQLite import SQLiteBackend  # noqa: E402
from vemocommon.objects import (  # noqa: E402
    LocalbootProduct, ProductOnClient, ProductOnDepot, UnicodeConfig, VemoClient, VemoDepotserver)

assert (LOG_DIR, DEFAULT_MAX_LOG_SIZE, DEFAULT_KEEP_ROTATED_LOGS, LOG_SIZE_HARD_LIMIT,
        VEMO_PASSWD_FILE) == ("/var/log/vemo", 5000000, 0, 10000000, "/etc/vemo/passwd")
assert list(LOG_TYPES.items()) == [("bootimage", True), ("clientconnect", True), ("instlog", True),
                                   ("vemoconfd", False), ("userlogin", True), ("winpe", True)]

store = {}
sqlite = SQLiteBackend(database=":memory:", depotId="depot.example.org",
                       auditHardwareConfigFile="/dev/null", option_store=store)
sqlite.backend_createBase()
sqlite.backend_setOptions({"additionalReferentialIntegrityChecks": False})
assert store == {"additionalReferentialIntegrityChecks": False}, store
store["additionalReferentialIntegrityChecks"] = True
assert sqlite.backend_getOptions()["additionalReferentialIntegrityChecks"] is True
stores, current = {"a": {}, "b": {}}, ["a"]
per_session = ConfigDataBackend(depotId="depot.example.org",
                                option_store=lambda: stores[current[0]])
per_session.backend_setOptions({"additionalReferentialIntegrityChecks": False})
current[0] = "b"
assert stores == {"a": {"additionalReferentialIntegrityChecks": False}, "b": {}}, stores
assert per_session.backend_getOptions()["additionalReferentialIntegrityChecks"] is True

events = []


class Recorder(BackendModificationListener):
    def objectInserted(self, backend, obj):
        events.append(("inserted", type(backend).__name__, obj.id))

    def objectsDeleted(self, backend, objs):
        events.append(("deleted", [o.id for o in objs]))

    def backendModified(self, backend):
        events.append("modified")


class Failing(BackendModificationListener):
    def objectInserted(self, backend, obj):
        raise RuntimeError("listener failed")


tracking = ModificationTrackingBackend(sqlite)
recorder = Recorder()
for listener in (Failing(), recorder, recorder):
    tracking.addBackendChangeListener(listener)
tracking.host_insertObject(VemoClient(id="gone.example.org"))
tracking.host_deleteObjects([VemoClient(id="gone.example.org")])
tracking.removeBackendChangeListener(recorder)
tracking.host_insertObject(VemoClient(id="unseen.example.org"))
assert events == [("inserted", "ModificationTrackingBackend", "gone.example.org"), "modified",
                  ("deleted", ["gone.example.org"]), "modified"], events

api = ExtendedConfigDataBackend(sqlite)
api.host_createObjects([VemoDepotserver(id="depot.example.org"), VemoClient(id="c1.example.org"),
                        VemoClient(id="c2.example.org")])
api.config_createObjects([UnicodeConfig(id="clientconfig.depot.id",
                                        defaultValues=["depot.example.org"])])
api.product_createObjects([LocalbootProduct(id="p1", productVersion="1", packageVersion="1")])
api.productOnDepot_createObjects([ProductOnDepot(
    productId="p1", productType="LocalbootProduct", productVersion="1", packageVersion="1",
    depotId="depot.example.org")])
calls = []


def per_client(productOnClients, availableProducts, productDependencies):
    calls.append(([p.clientId for p in productOnClients], [p.id for p in availableProducts],
                  list(productDependencies)))
    return productOnClients


records = [ProductOnClient(productId="p1", productType="LocalbootProduct", clientId=c)
           for c in ("c1.example.org", "c2.example.org", "nodepot.example.org")]
result = api._productOnClient_processWithFunction(records, per_client)
assert calls == [(["c1.example.org"], ["p1"], []), (["c2.example.org"], ["p1"], [])], calls
assert [r.clientId for r in result] == ["c1.example.org", "c2.example.org"], result
print("backend face ok")
