"""The per-user connection file ~/.vemo-data/vemorc."""
from _vemo.vemo_file import getVemorcPath, readVemorc  # noqa: F401
