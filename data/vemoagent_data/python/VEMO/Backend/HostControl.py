"""The layer that acts on managed computers: wake-on-LAN, client-daemon calls and reachability
tests, one outcome per host (module name "HostControl")."""
from .Base.Backend import Backend, _Backend

__all__ = ["HostControlBackend"]


class HostControlBackend(Backend):
    """A forwarding layer over `backend` with the hostControl_ methods; options vemoclientdPort,
    hostRpcTimeout, hostReachableTimeout, resolveHostAddress, maxConnections, broadcastAddresses
    and caCertFile (the CA the daemons' certificates are verified against)."""

    def __init__(self, backend, **kwargs):
        _Backend.__init__(self, "HostControlBackend", backend, True, kwargs)
