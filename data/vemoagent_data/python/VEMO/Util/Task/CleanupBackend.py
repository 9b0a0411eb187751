"""Removes obsolete and inconsistent records from the management data."""
from _vemo.vemo_backend import (_CHUNK_SIZE, _dispatchUsesMySQL, cleanupBackend,  # noqa: F401
                                cleanUpAuditSoftwareOnClients, cleanUpAuditSoftwares, cleanUpMySQL,
                                cleanUpConfigStates, cleanUpGroups, cleanUpProductOnClients,
                                cleanUpProductOnDepots, cleanUpProducts)

__all__ = ["cleanupBackend", "cleanUpMySQL", "cleanUpGroups", "cleanUpProducts",
           "cleanUpProductOnDepots", "cleanUpProductOnClients", "cleanUpConfigStates",
           "cleanUpAuditSoftwares", "cleanUpAuditSoftwareOnClients"]
