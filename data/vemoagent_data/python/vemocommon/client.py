"""The client of the management service, over the C++ client: addresses, credentials,
connect and disconnect, JSON-RPC methods of the service as attributes, WebDAV downloads and
the messagebus."""
import contextlib
import enum

from _vemo import client as _native
from vemocommon.messagebus import Messagebus

__all__ = ["ServiceClient", "ServiceVerificationFlags", "get_service_client"]


class ServiceVerificationFlags(str, enum.Enum):
    """How the service's certificate is checked: strictly, against the system's CA, accepting all, ..."""
    STRICT_CHECK = "strict_check"
    TARSK_VEMO_CA = "tarsk_vemo_ca"
    ACCEPT_ALL = "accept_all"
    VEMO_CA = "vemo_ca"
    REPLACE_EXPIRED_CA = "replace_expired_ca"


class ServiceClient:
    """Once connected with jsonrpc_create_methods, every method of the service's interface is
    an attribute: client.backend_info(), client.host_getObjects(id="x"), ..."""

    def __init__(self, address=None, username=None, password=None, user_agent=None,
                 ca_cert_file=None, verify=ServiceVerificationFlags.STRICT_CHECK,
                 jsonrpc_create_methods=False, jsonrpc_create_objects=False):
        self._attach(_native.ServiceClient(address, username, password, user_agent,
                                           ca_cert_file, verify, jsonrpc_create_methods,
                                           jsonrpc_create_objects))

    @classmethod
    def _wrap(cls, native):
        client = cls.__new__(cls)
        client._attach(native)
        return client

    def _attach(self, native):
        self._native = native
        self._messagebus = Messagebus(native.messagebus)

    def __getattr__(self, name):
        if name.startswith("_") or name not in self._native.method_names():
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
        native = self._native

        def method(*args, **kwargs):
            return native.call_method(name, args, kwargs)

        method.__name__ = name
        return method

    def __dir__(self):
        return sorted(set(super().__dir__()) | set(self._native.method_names()))

    def __repr__(self):
        return f"<ServiceClient addresses={self.addresses!r} connected={self.connected}>"

    @property
    def addresses(self):
        """The service addresses tried in turn, the working one first."""
        return self._native.addresses

    def set_addresses(self, addresses):
        """Replaces the service addresses (URLs) to try."""
        self._native.set_addresses(addresses)

    @property
    def username(self):
        """The user name sent to the service (the host id for a host)."""
        return self._native.username

    @username.setter
    def username(self, value):
        self._native.username = value

    @property
    def password(self):
        """The password sent to the service (the host key for a host)."""
        return self._native.password

    @password.setter
    def password(self, value):
        self._native.password = value

    @property
    def base_url(self):
        """The URL of the service address in use."""
        return self._native.base_url

    @property
    def connected(self):
        """Whether the client is connected to the service."""
        return self._native.connected

    @property
    def server_name(self):
        """The name the service gave of itself on connect."""
        return self._native.server_name

    @property
    def server_version(self):
        """The version the service gave of itself on connect."""
        return self._native.server_version

    @property
    def ca_cert_file(self):
        """The CA file the service's certificate is checked against."""
        return self._native.ca_cert_file

    @property
    def verify(self):
        """The verification flags in force."""
        return [ServiceVerificationFlags(v) for v in self._native.verify]

    @property
    def messagebus(self):
        """The client's messagebus connection."""
        return self._messagebus

    def connect(self, connect_messagebus=False):
        """Connects to the service (and its messagebus when asked)."""
        self._native.connect(connect_messagebus)

    def disconnect(self):
        """Closes the connection to the service."""
        self._native.disconnect()

    def stop(self):
        """Disconnects and stops the client's threads."""
        self._native.stop()

    @contextlib.contextmanager
    def connection(self):
        """A context manager: connected within the block, stopped after it."""
        self.connect()
        try:
            yield self
        finally:
            self.stop()

    def jsonrpc(self, method, params=None):
        """Calls a JSON-RPC method of the service and returns its result."""
        return self._native.jsonrpc(method, [] if params is None else params)

    def download(self, source, destination, preserve_source_dir=True, progress_callback=None):
        """Downloads a file or folder of the service's WebDAV to destination."""
        self._native.download(str(source), str(destination), preserve_source_dir,
                              progress_callback)


def get_service_client(*, address=None, username=None, password=None, totp=None,
                       client_cert_file=None, client_key_file=None, client_key_password=None,
                       ca_cert_file=None, verify=None, client_cert_auth=None, auto_connect=True,
                       sso=False, session_cookie=None, session_lifetime=150, proxy_url="system",
                       user_agent=None, connect_timeout=10.0, max_time_diff=0.0,
                       jsonrpc_create_objects=True, jsonrpc_create_methods=True):
    """A ServiceClient that talks to the service as this host: what is not given comes from the
    system configuration (service URL, host id and key); on a config or depot server the
    server's CA file and key pair. Connected before it is returned unless auto_connect is
    false."""
    options = dict(locals())
    return ServiceClient._wrap(_native.get_service_client(options))
