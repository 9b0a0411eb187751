"""A remote management service, or another depot's backend, used like a local backend over
JSON-RPC (module name "JSONRPC")."""
from _vemo.vemo_backend import _jsonrpc_connect, _jsonrpc_hostname

from .Base.Backend import Backend, _Backend

__all__ = ["JSONRPCBackend"]


class JSONRPCBackend(Backend):
    """The service's published methods as the backend's own; options username, password,
    caCertFile, verifyServerCert, verify, sessionId, sessionLifetime, proxyUrl, application,
    connectTimeout, connectOnInit (names in any case, with or without "_")."""

    def __init__(self, address, **kwargs):
        kwargs["address"] = address
        _Backend.__init__(self, "JSONRPCBackend", None, True, kwargs)

    @property
    def hostname(self):
        """The host name part of the service's address."""
        return _jsonrpc_hostname(self)

    def connect(self):
        """Connects (one made with connectOnInit false, or again) and waits for the result; the
        methods the service publishes then are callable, also ones it did not publish before."""
        _jsonrpc_connect(self)
