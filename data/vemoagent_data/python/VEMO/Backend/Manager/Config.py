"""Backend configuration files <name>.conf: the cached reader of the stack, the uncached
reader and the writer of the server tasks."""
from _vemo.vemo_backend import getBackendConfiguration as _get
from _vemo.vemo_backend import loadBackendConfig as _load
from _vemo.vemo_backend import updateConfigFile as _update

__all__ = ["loadBackendConfig", "getBackendConfiguration", "updateConfigFile"]


class BackendConfig:
    __slots__ = ("module", "config")

    def __init__(self, module, config):
        self.module = module
        self.config = config


def loadBackendConfig(path):
    module, config = _load(path)
    return BackendConfig(module, config)


def getBackendConfiguration(backendConfigFile, customGlobals=None):
    return _get(backendConfigFile)


def updateConfigFile(backendConfigFile, newConfig, notificationFunction=None):
    _update(backendConfigFile, newConfig, notificationFunction)
