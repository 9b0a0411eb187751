"""Windows drivers for unattended installations: search, numbered integration, rules on the
computer model and mainboard, text-mode drivers and the answer file's OemPnpDriversPath."""
from _vemo import vemo_drivers as _native
from _vemo.vemo_drivers import getOemPnpDriversPath  # noqa: F401


def _hashes(objects):
    if objects is None:
        return []
    return [o.toHash() if hasattr(o, "toHash") else dict(o) for o in objects]


def searchWindowsDrivers(driverDir, auditHardwares, messageSubject=None, srcRepository=None):
    """The driver folders below driverDir that match the audited hardware."""
    _local_only(srcRepository)
    return _native.searchWindowsDrivers(driverDir, _hashes(auditHardwares), messageSubject)


def integrateWindowsDrivers(driverSourceDirectories, driverDestinationDirectory,
                            messageSubject=None, srcRepository=None, auditHardwareOnHosts=None,
                            checkDups=False):
    """Copies driver folders into the destination, numbered, and returns the integrated drivers."""
    _local_only(srcRepository)
    return _native.integrateWindowsDrivers(list(driverSourceDirectories),
                                           driverDestinationDirectory,
                                           auditHardwareOnHosts, checkDups, messageSubject)


def integrateWindowsHardwareDrivers(driverSourceDirectory, driverDestinationDirectory,
                                    auditHardwares, messageSubject=None, srcRepository=None):
    """Integrates the drivers that match the audited hardware."""
    _local_only(srcRepository)
    return _native.integrateWindowsHardwareDrivers(driverSourceDirectory,
                                                   driverDestinationDirectory,
                                                   _hashes(auditHardwares), messageSubject)


def integrateAdditionalWindowsDrivers(driverSourceDirectory, driverDestinationDirectory,
                                      additionalDrivers, messageSubject=None,
                                      srcRepository=None, auditHardwareOnHosts=None):
    """Integrates the additional drivers named (folders, or by hardware match)."""
    _local_only(srcRepository)
    return _native.integrateAdditionalWindowsDrivers(driverSourceDirectory,
                                                     driverDestinationDirectory,
                                                     additionalDrivers,
                                                     _hashes(auditHardwareOnHosts),
                                                     messageSubject)


def integrateWindowsTextmodeDrivers(driverDirectory, destination, devices, sifFile=None,
                                    messageSubject=None):
    """Integrates text-mode drivers for the devices into the setup files."""
    return _native.integrateWindowsTextmodeDrivers(driverDirectory, destination,
                                                   [dict(d) for d in devices], sifFile,
                                                   messageSubject)


def _local_only(repository):
    # Driver trees in repositories come with the repository classes; until then only local
    # trees are read, and a repository is refused rather than read as a local path.
    if repository is not None:
        raise NotImplementedError("Driver trees in repositories are not supported yet")
