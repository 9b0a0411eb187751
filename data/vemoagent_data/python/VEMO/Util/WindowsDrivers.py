"""Windows drivers for unattended installations: search, numbered integration, rules on the
computer model and mainboard, text-mode drivers and the answer file's OemPnpDriversPath.

Driver trees are local directories or lie in a repository (`srcRepository`); the destination
is always local."""
from _vemo import vemo_drivers as _native
from _vemo.vemo_drivers import getOemPnpDriversPath  # noqa: F401


def _hashes(objects):
    if objects is None:
        return []
    return [o.toHash() if hasattr(o, "toHash") else dict(o) for o in objects]


def searchWindowsDrivers(driverDir, auditHardwares, messageSubject=None, srcRepository=None):
    """The found-driver records of the PCI, USB and HD-audio devices among `auditHardwares`,
    in their order."""
    return _native.searchWindowsDrivers(driverDir, _hashes(auditHardwares), messageSubject,
                                        srcRepository)


def integrateWindowsDrivers(driverSourceDirectories, driverDestinationDirectory,
                            messageSubject=None, srcRepository=None, auditHardwareOnHosts=None,
                            checkDups=False):
    """Copies each source directory into the next numbered directory of the destination; with
    `checkDups`, a source serving a machine device that is already integrated is left out."""
    return _native.integrateWindowsDrivers(list(driverSourceDirectories),
                                           driverDestinationDirectory,
                                           auditHardwareOnHosts, checkDups, messageSubject,
                                           srcRepository)


def integrateWindowsHardwareDrivers(driverSourceDirectory, driverDestinationDirectory,
                                    auditHardwares, messageSubject=None, srcRepository=None):
    """Searches the drivers of the hardware objects and integrates each machine device once."""
    return _native.integrateWindowsHardwareDrivers(driverSourceDirectory,
                                                   driverDestinationDirectory,
                                                   _hashes(auditHardwares), messageSubject,
                                                   srcRepository)


def integrateAdditionalWindowsDrivers(driverSourceDirectory, driverDestinationDirectory,
                                      additionalDrivers, messageSubject=None,
                                      srcRepository=None, auditHardwareOnHosts=None):
    """Integrates the named driver directories (a list or comma-separated text) and those the
    byAudit rules choose for the host's computer model or mainboard."""
    return _native.integrateAdditionalWindowsDrivers(driverSourceDirectory,
                                                     driverDestinationDirectory,
                                                     additionalDrivers,
                                                     _hashes(auditHardwareOnHosts),
                                                     messageSubject, srcRepository)


def integrateWindowsTextmodeDrivers(driverDirectory, destination, devices, sifFile=None,
                                    messageSubject=None):
    """Copies the text-mode drivers of the devices into the installation tree and registers
    them in the sif file when one is given."""
    return _native.integrateWindowsTextmodeDrivers(driverDirectory, destination,
                                                   [dict(d) for d in devices], sifFile,
                                                   messageSubject)
