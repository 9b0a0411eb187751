"""The data update that does not depend on the storage: workbench addresses of servers."""
from _vemo.vemo_backend import (getServerAddress, setDefaultWorkbenchLocation,  # noqa: F401
                                updateBackendData)

__all__ = ["updateBackendData", "setDefaultWorkbenchLocation", "getServerAddress"]
