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

print("backend face ok")
