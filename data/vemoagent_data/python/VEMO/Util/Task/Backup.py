"""Backing up and restoring a server: VemoBackup creates, lists, verifies and restores backup
archives; getConfiguredBackends tells which backends the dispatch rules use."""
from _vemo.vemo_backend import VemoBackup, getConfiguredBackends  # noqa: F401

SUPPORTED_BACKENDS = ["auto", "all", "file", "mysql", "dhcp"]
