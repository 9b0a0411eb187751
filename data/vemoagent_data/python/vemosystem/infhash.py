"""The driver store's hash of an INF file's bytes."""
from _vemo.inffile import calc_hash  # noqa: F401

__all__ = ["calc_hash"]
