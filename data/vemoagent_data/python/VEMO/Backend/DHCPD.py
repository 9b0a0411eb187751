"""The backend that keeps the host declarations of the ISC DHCP server's dhcpd.conf in step with
the managed clients and reloads the server after each change (module name "DHCPD")."""
from .Base.Backend import _Backend
from .Base.ConfigData import ConfigDataBackend

__all__ = ["DHCPDBackend"]


class DHCPDBackend(ConfigDataBackend):
    """The DHCP server backend (dhcpdConfigFile, reloadConfigCommand, defaultClientParameters,
    fixedAddressFormat, dhcpdOnDepot and lockFile options)."""
    def __init__(self, **kwargs):
        _Backend.__init__(self, "DHCPDBackend", None, True, kwargs)
