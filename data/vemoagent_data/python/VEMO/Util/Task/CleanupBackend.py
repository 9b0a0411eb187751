"""Removes obsolete and inconsistent records from the management data."""
from _vemo.vemo_backend import (_CHUNK_SIZE, _dispatchUsesMySQL, cleanupBackend,  # noqa: F401
                                cleanUpAuditSoftwareOnClients, cleanUpAuditSoftwares,
                                cleanUpConfigStates, cleanUpGroups, cleanUpProductOnClients,
                                cleanUpProductOnDepots, cleanUpProducts)

__all__ = ["cleanupBackend", "cleanUpGroups", "cleanUpProducts", "cleanUpProductOnDepots",
           "cleanUpProductOnClients", "cleanUpConfigStates", "cleanUpAuditSoftwares",
           "cleanUpAuditSoftwareOnClients"]
