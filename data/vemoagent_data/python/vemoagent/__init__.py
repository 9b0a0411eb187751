"""The agent as plugins see it: its version, enums, the runner of outside programs and the
service connection."""
import enum
import ipaddress
import socket
import threading
import typing

from _vemo import agent as _native
from _vemo.agent import VERSION  # noqa: F401

__version__ = VERSION

__all__ = ["VERSION", "ServiceStatus", "RunMode", "ConnectionState", "DesiredState",
           "VemoService", "run_command", "get_changed_values", "get_changed_keys",
           "update_dict_recursive", "ipv6_supported", "is_frozen", "get_vemo_agent_pid",
           "parse_datetime_string", "get_primary_ip_interface", "get_primary_ipv4_interface"]


class ServiceStatus(str, enum.Enum):
    STOPPED = "stopped"
    RUNNING = "running"


class RunMode(str, enum.Enum):
    SYSTEM = "system"
    USER = "user"


class ConnectionState(str, enum.Enum):
    DISCONNECTED = "disconnected"
    CONNECTING = "connecting"
    CONNECTED = "connected"
    DISCONNECTING = "disconnecting"


class DesiredState(str, enum.Enum):
    CONNECTED = "connected"
    DISCONNECTED = "disconnected"
    RECONNECTED = "reconnected"
    STOPPED = "stopped"


def run_command(args, timeout=None, check=True, log_level_output=None):
    """Runs a program from its argument vector (never a shell text); output captured as UTF-8
    and logged. A non-zero exit raises subprocess.CalledProcessError when `check`; a time-out
    kills the program and raises TimeoutError. Returns a subprocess.CompletedProcess."""
    return _native.run_command([str(a) for a in args], timeout, check, log_level_output)


class VemoService:
    """The agent's service connection thread (`vemo_agent.vemo_service`). It alone connects and
    disconnects; callers state what they want. Its client must not be replaced or stopped."""

    def __init__(self, native):
        self._native = native
        self._client = None
        self._lock = threading.Lock()

    def get_service_client(self):
        from vemocommon.client import ServiceClient
        with self._lock:
            if self._client is None:
                self._client = ServiceClient._wrap(self._native.get_service_client())
            return self._client

    def connect(self, wait_timeout=-1):
        self._native.connect(wait_timeout)

    def disconnect(self, wait_timeout=-1):
        self._native.disconnect(wait_timeout)

    @property
    def connection_state(self):
        return ConnectionState(self._native.connection_state)

    def wait_for_connection_state(self, state, timeout=-1):
        return self._native.wait_for_connection_state(ConnectionState(state).value, timeout)


_services = {}
_services_lock = threading.Lock()


def _vemo_service(vemo_agent):
    """The agent's service connection, or None before it exists."""
    native = _native.vemo_service(vemo_agent)
    if native is None:
        return None
    with _services_lock:
        service = _services.get(id(native))
        if service is None or service._native is not native:
            service = _services[id(native)] = VemoService(native)
        return service


_native.VemoAgent.vemo_service = property(_vemo_service)


# The agent's utility functions.
get_changed_values = _native.get_changed_values
get_changed_keys = _native.get_changed_keys
update_dict_recursive = _native.update_dict_recursive
ipv6_supported = _native.ipv6_supported
is_frozen = _native.is_frozen
get_vemo_agent_pid = _native.get_vemo_agent_pid
parse_datetime_string = _native.parse_datetime_string


class NetworkInterface(typing.NamedTuple):
    name: str
    family: int
    address: typing.Union[ipaddress.IPv4Address, ipaddress.IPv6Address]


def get_primary_ip_interface(family=None):
    """The first non-loopback interface of the families (default IPv4, then IPv6)."""
    families = [] if family is None else list(family) if isinstance(family, (list, tuple)) \
        else [family]
    name, fam, address = _native.get_primary_ip_interface([int(f) for f in families])
    return NetworkInterface(name, fam, ipaddress.ip_address(address.split("%")[0]))


def get_primary_ipv4_interface():
    return get_primary_ip_interface(socket.AF_INET)
