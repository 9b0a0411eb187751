"""General utilities of the management library."""
from _vemo.vemo_lib import formatFileSize  # noqa: F401
