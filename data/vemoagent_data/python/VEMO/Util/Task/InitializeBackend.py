"""The first-time set-up of a server's management data."""
from _vemo.vemo_backend import _initializeBackends

__all__ = ["initializeBackends"]


def initializeBackends(ipAddress=None, backendManagerConfig=None):
    """Makes the password file, storage base, this host's server record, default configs and
    the depot and workbench directories exist; a second run changes only the addresses."""
    _initializeBackends(ipAddress, backendManagerConfig, "/etc/vemo/passwd", "/var/lib/vemo")
