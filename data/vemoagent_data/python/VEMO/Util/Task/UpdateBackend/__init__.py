"""The backend updates that run when the server software is updated."""
from _vemo.vemo_backend import BackendUpdateError  # noqa: F401

__all__ = ["BackendUpdateError"]
