"""Authentication of Windows users through the network logon and the local groups."""
from _vemo.vemo_backend import NTAuthentication  # noqa: F401

__all__ = ["NTAuthentication"]
