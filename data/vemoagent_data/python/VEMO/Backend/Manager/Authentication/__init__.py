"""Authentication modules: a system user's password check, the user's groups and whether the
user administers the server or may only read."""
from _vemo.vemo_backend import AuthenticationModule  # noqa: F401

__all__ = ["AuthenticationModule"]
