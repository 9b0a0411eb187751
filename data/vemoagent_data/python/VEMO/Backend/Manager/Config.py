"""Backend configuration files <name>.conf: the cached reader of the stack, the uncached
reader and the writer of the server tasks."""
from _vemo.vemo_backend import getBackendConfiguration as _get
from _vemo.vemo_backend import loadBackendConfig as _load
from _vemo.vemo_backend import updateConfigFile as _update

__all__ = ["loadBackendConfig", "getBackendConfiguration", "updateConfigFile"]


class BackendConfig:
    """A backend configuration file's module name and its option map."""
    __slots__ = ("module", "config")

    def __init__(self, module, config):
        self.module = module
        self.config = config


def loadBackendConfig(path):
    """The module and option map of a backend configuration file (read once per path)."""
    module, config = _load(path)
    return BackendConfig(module, config)


def getBackendConfiguration(backendConfigFile, customGlobals=None):
    """The option map of a backend configuration file, read anew (customGlobals: starting values)."""
    return _get(backendConfigFile, customGlobals)


def updateConfigFile(backendConfigFile, newConfig, notificationFunction=None):
    """Rewrites the option map of a backend configuration file, keeping the lines above 'config ='."""
    _update(backendConfigFile, newConfig, notificationFunction)
