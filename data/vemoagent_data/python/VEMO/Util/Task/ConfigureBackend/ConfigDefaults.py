"""The console editor of the default values of the server's configs."""
from _vemo.vemo_backend import (  # noqa: F401
    disableConsoleLogging, editConfigDefaults, shortenStr)
