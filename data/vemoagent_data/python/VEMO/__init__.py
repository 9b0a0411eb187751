"""The management library: its system layer (VEMO.System), utilities (VEMO.Util) and the
older module names under which it publishes the common library (VEMO.Exceptions, VEMO.Logger)."""
from _vemo.vemo_lib import VERSION as __version__  # noqa: F401
