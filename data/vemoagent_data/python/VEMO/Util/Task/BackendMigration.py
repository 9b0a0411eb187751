"""Moving a server's data from the file backend to MySQL: patch_dispatch_conf switches the
dispatch rules."""
from _vemo.vemo_backend import patch_dispatch_conf  # noqa: F401
