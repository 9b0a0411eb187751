"""The entry to the management data: the manager that builds the layer stack from options, the
dispatcher, and the access-control layer."""
from _vemo.vemo_backend import UserStore, _Backend, _loadBackend  # noqa: F401  (UserStore: for user_store=)
from _vemo.vemo_backend import get_jsonrpc_backend as _get_jsonrpc_backend

from .Base.Backend import Backend
from .Manager.Extender import BackendExtender, _extension_methods

__all__ = ["BackendManager", "backendManagerFactory", "BackendDispatcher", "BackendAccessControl",
           "BackendExtender"]


class BackendManager(Backend):
    """The whole stack of backends built from the configuration files: dispatcher or one backend, API layer, access control."""
    def __init__(self, **kwargs):
        # The layer is built in the library; a subclass's Python methods could not reach it.
        cls = kwargs.pop("accessControlClass", None)
        if cls is not None and cls is not BackendAccessControl:
            raise TypeError("accessControlClass %r: only BackendAccessControl is supported" % (cls,))
        _Backend.__init__(self, "BackendManager", _extension_methods(self, kwargs), True, kwargs)

    def _loadBackend(self, name):
        """One backend from <name>.conf of the configuration directory, not added to the stack."""
        return _loadBackend(self, name)

    def get_jsonrpc_backend(self):
        """The dispatcher's backend named "jsonrpc", or None."""
        return _get_jsonrpc_backend(self)


def backendManagerFactory(user, password, dispatchConfigFile, backendConfigDir, extensionConfigDir,
                          aclFile, depotId, postpath, context, **kwargs):
    """A manager for one service request, chosen by the segments of the request's path."""
    manager = BackendManager.__new__(BackendManager)
    request = {"user": user, "password": password, "dispatchConfigFile": dispatchConfigFile,
               "backendConfigDir": backendConfigDir, "extensionConfigDir": extensionConfigDir,
               "aclFile": aclFile, "depotId": depotId, "postpath": list(postpath or [])}
    kwargs["context"] = context
    _Backend.__init__(manager, "BackendManagerFactory", request, True, kwargs)
    return manager


class BackendDispatcher(Backend):
    """Sends each method to the backends the dispatch file's first matching rule names, merging their results."""
    def __init__(self, **kwargs):
        _Backend.__init__(self, "BackendDispatcher", None, True, kwargs)


class BackendAccessControl(Backend):
    """Checks who may call which method of the wrapped backend (by the ACL file) and filters arguments and results by attribute."""
    def __init__(self, backend, **kwargs):
        _Backend.__init__(self, "BackendAccessControl", backend, True, kwargs)
