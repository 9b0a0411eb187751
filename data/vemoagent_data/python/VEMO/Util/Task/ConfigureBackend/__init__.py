"""The first set-up of a server's backends."""
from _vemo.vemo_backend import DatabaseConnectionFailedException  # noqa: F401

__all__ = ["DatabaseConnectionFailedException"]
