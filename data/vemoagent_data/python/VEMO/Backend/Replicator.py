"""Copies the management data of one backend into another, class by class."""
from _vemo.vemo_backend import BackendReplicator  # noqa: F401

__all__ = ["BackendReplicator"]
