"""The first set-up of a server's backends: the backend configuration files as the server tasks
read and rewrite them, and the host's facts."""
from _vemo.vemo_backend import DatabaseConnectionFailedException  # noqa: F401
from _vemo.vemo_backend import _getSysConfig  # noqa: F401

from VEMO.Backend.Manager.Config import getBackendConfiguration, updateConfigFile  # noqa: F401

__all__ = ["DatabaseConnectionFailedException", "getBackendConfiguration", "updateConfigFile"]
