"""Authentication of POSIX users through Linux-PAM."""
from _vemo.vemo_backend import PAMAuthentication  # noqa: F401

__all__ = ["PAMAuthentication"]
