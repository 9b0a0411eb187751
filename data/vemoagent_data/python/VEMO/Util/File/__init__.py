"""The file classes of the management library: lockable files, text and configuration files,
INI files, changelogs, driver description files and dhcpd.conf."""
import time as _time

from _vemo.vemo_file import (  # noqa: F401
    ConfigFile, File, IniData, IniFile, LockableFile, TextFile)
from _vemo.vemo_file import ChangelogFile as _ChangelogFile
from _vemo.vemo_drivers import InfFile, PciidsFile, TxtSetupOemFile, UsbidsFile  # noqa: F401
from _vemo.vemo_dhcpd import (DHCPDConf_Block, DHCPDConf_Comment, DHCPDConf_Component,  # noqa: F401
                              DHCPDConf_EmptyLine, DHCPDConf_GlobalBlock, DHCPDConf_Option,
                              DHCPDConf_Parameter, DHCPDConfFile)


def _to_native(entry):
    if isinstance(entry, dict) and isinstance(entry.get("date"), _time.struct_time):
        entry = dict(entry)
        entry["date"] = list(entry["date"])
    return entry


def _to_python(entry):
    entry["date"] = _time.struct_time(entry["date"])
    return entry


class ChangelogFile(_ChangelogFile):
    """Debian-style changelog; entries are dicts whose date is a time.struct_time."""

    def parse(self, lines=None):
        return [_to_python(e) for e in super().parse(lines)]

    def getEntries(self):
        return [_to_python(e) for e in super().getEntries()]

    def addEntry(self, entry):
        super().addEntry(_to_native(entry))

    def setEntries(self, entries):
        if isinstance(entries, (list, tuple)):
            entries = [_to_native(e) for e in entries]
        else:
            entries = _to_native(entries)
        super().setEntries(entries)
