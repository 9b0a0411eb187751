"""Prepares the ISC DHCP server of a management server for network boot and points the DHCPD
backend at the restart command."""
from _vemo.vemo_backend import _dhcpdConf
from _vemo.vemo_backend import configureDHCPD as _configureDHCPD
from _vemo.vemo_backend import insertDHCPDRestartCommand  # noqa: F401

__all__ = ["DHCPD_CONF", "configureDHCPD", "insertDHCPDRestartCommand"]

DHCPD_CONF = _dhcpdConf()


def configureDHCPD(configFile=DHCPD_CONF, **kwargs):
    """Makes dhcpd.conf name hosts by their declarations, adds a subnet for this server when
    there is none and gives every group a boot server and file; then writes the restart command
    into the DHCPD backend file."""
    _configureDHCPD(configFile, **kwargs)
