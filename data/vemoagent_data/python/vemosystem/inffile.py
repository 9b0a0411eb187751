"""Windows INF driver files: the value types, the parser with its device matching, and the
driver store's registry text. Parsing and every rule live in the C++ core; the records here
are plain value objects built from what it returns."""
import dataclasses
import datetime
import enum
import os
from typing import Any, List, Optional

from _vemo import inffile as _native

__all__ = ["reg_dword", "reg_hex", "reg_multi_sz", "reg_expand_sz", "current_timestamp",
           "CaseInsensitiveDict", "Architecture", "INFSectionType", "INFSection",
           "INFDriverVer", "INFVersion", "INFTargetOSVersion", "INFManufacturer", "DeviceType",
           "INFHardwareID", "INFDevice", "INFInstallDirective", "INFAddRegDirective",
           "INFDelRegDirective", "INFBitRegDirective", "INFRebootDirective",
           "INFServiceFailureActionsInstall", "INFServiceTriggerInstall",
           "INFServiceInstallDirective", "INFFile"]

reg_dword = _native.reg_dword
reg_hex = _native.reg_hex
reg_multi_sz = _native.reg_multi_sz
reg_expand_sz = _native.reg_expand_sz
current_timestamp = _native.current_timestamp

FLG_ADDREG_BINVALUETYPE = 0x00000001
FLG_ADDREG_NOCLOBBER = 0x00000002
FLG_ADDREG_DELVAL = 0x00000004
FLG_ADDREG_APPEND = 0x00000008
FLG_ADDREG_KEYONLY = 0x00000010
FLG_ADDREG_OVERWRITEONLY = 0x00000020
FLG_ADDREG_64BITKEY = 0x00001000
FLG_ADDREG_KEYONLY_COMMON = 0x00002000
FLG_ADDREG_32BITKEY = 0x00004000
FLG_ADDREG_TYPE_MASK = 0xFFFF0001
FLG_ADDREG_TYPE_BINARY = 0x00000001
FLG_ADDREG_TYPE_SZ = 0x00000000
FLG_ADDREG_TYPE_MULTI_SZ = 0x00010000
FLG_ADDREG_TYPE_EXPAND_SZ = 0x00020000
FLG_ADDREG_TYPE_DWORD = 0x00010001
FLG_ADDREG_TYPE_NONE = 0x00020001


def _to_int(value, base=None):
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if value is None or value == "":
        return 0
    return _native.to_int(value, base)


class CaseInsensitiveDict(dict):
    """Keys compare without case; each entry keeps the spelling it was last stored under and
    its place from when it was first stored. It holds Python objects, so it lives here rather
    than over the C++ map of the same rules, which holds only plain values."""

    def __init__(self, data=None, **kwargs):
        super().__init__()
        self._keys = {}
        self.update(data or {}, **kwargs)

    def __setitem__(self, key, value):
        lower = key.lower()
        if lower in self._keys and self._keys[lower] != key:
            # Keep the place: rebuild with the new spelling where the old one stood.
            items = [(key if k.lower() == lower else k, value if k.lower() == lower else v)
                     for k, v in super().items()]
            super().clear()
            for k, v in items:
                super().__setitem__(k, v)
        else:
            super().__setitem__(key, value)
        self._keys[lower] = key

    def __getitem__(self, key):
        return super().__getitem__(self._keys[key.lower()])

    def __delitem__(self, key):
        super().__delitem__(self._keys.pop(key.lower()))

    def __contains__(self, key):
        return isinstance(key, str) and key.lower() in self._keys

    def get(self, key, default=None):
        """The value of key (any case), or default."""
        return self[key] if key in self else default

    def pop(self, key, *default):
        """Removes key (any case) and returns its value, or default."""
        if key in self:
            value = self[key]
            del self[key]
            return value
        if default:
            return default[0]
        raise KeyError(key)

    def update(self, data=None, **kwargs):
        """Sets every key of data and kwargs."""
        for k, v in dict(data or {}, **kwargs).items():
            self[k] = v

    def setdefault(self, key, default=None):
        """The value of key (any case), set to default when missing."""
        if key not in self:
            self[key] = default
        return self[key]

    def copy(self):
        """A shallow copy."""
        return CaseInsensitiveDict(dict(super().items()))

    def clear(self):
        """Removes every key."""
        super().clear()
        self._keys.clear()


class Architecture(str, enum.Enum):
    """The processor architectures of INF files (x86, amd64, arm64, ...)."""
    X86 = "x86"
    X64 = "x64"
    IA64 = "ia64"
    ARM = "arm"
    ARM64 = "arm64"

    @classmethod
    def from_string(cls, text):
        """The architecture of a text as INF files and Windows write it."""
        return cls(_native.architecture_value(text))

    @property
    def inf_value(self):
        """The architecture as INF section decorations write it (NTx86, NTamd64, ...)."""
        return _native.architecture_inf_value(self.value)


class INFSectionType(str, enum.Enum):
    """The kinds of INF section (version, manufacturer, models, install, ...)."""
    STRINGS = "strings"
    VERSION = "version"
    MANUFACTURER = "manufacturer"
    DD_INSTALL = "DDInstall"
    DD_INSTALL_HW = "DDInstall.HW"
    SERVICE_INSTALL = "service-install-section"
    EVENT_LOG_INSTALL = "event-log-install"
    ADD_REGISTRY_SECTION = "add-registry-section"
    ADD_INTERFACE_SECTION = "add-interface-section"


@dataclasses.dataclass
class INFSection:
    """A section of an INF file: its name, type and lines."""
    name: str
    type: Optional[INFSectionType] = None
    lines: List[str] = dataclasses.field(default_factory=list)
    ref_section: Optional["INFSection"] = None

    def __post_init__(self):
        self.name = self.name.strip().lower()
        if self.type is None:
            found = _native.section_type(self.name)
            self.type = INFSectionType(found) if found else None

    @classmethod
    def _from_fields(cls, fields):
        if fields is None:
            return None
        return cls(name=fields["name"],
                   type=INFSectionType(fields["type"]) if fields["type"] else None,
                   lines=list(fields["lines"]),
                   ref_section=cls._from_fields(fields["ref_section"]))


@dataclasses.dataclass
class INFDriverVer:
    """The DriverVer of an INF file: date and version."""
    date: datetime.datetime
    version: List[int]


@dataclasses.dataclass
class INFVersion:
    """The [Version] section of an INF file: signature, class, provider, driver version, catalog."""
    Class: str
    ClassGUID: str
    Provider: str
    DriverVer: INFDriverVer


@dataclasses.dataclass
class INFTargetOSVersion:
    """A target OS decoration of an INF models section: platform, OS version, product type, build."""
    Architecture: Architecture
    OSMajorVersion: Optional[int] = None
    OSMinorVersion: Optional[int] = None
    ProductType: Optional[int] = None
    SuiteMask: Optional[int] = None
    BuildNumber: Optional[int] = None

    @classmethod
    def _from_fields(cls, fields):
        if fields is None:
            return None
        fields = dict(fields)
        fields["Architecture"] = Architecture(fields["Architecture"])
        return cls(**fields)

    @classmethod
    def from_string(cls, text):
        """The decoration of its text form (e.g. 'NTamd64.10.0...17763')."""
        return cls._from_fields(_native.target_from_string(text))

    def to_string(self):
        """The decoration in its text form."""
        return _native.target_to_string(self)

    def __str__(self):
        return self.to_string()

    def __repr__(self):
        return f"INFTargetOSVersion({self.to_string()})"

    def compare_version(self, other):
        """-1, 0 or 1 as this OS version is below, equal to or above the other."""
        return _native.target_compare_version(self, other)

    def matches_platform(self, other):
        """Whether this decoration applies to the other (a running system's)."""
        return _native.target_matches_platform(self, other)


@dataclasses.dataclass
class INFManufacturer:
    """A manufacturer of an INF file and its models sections."""
    name: str
    models_section_name: str
    target_os_version: List[INFTargetOSVersion] = dataclasses.field(default_factory=list)


class DeviceType(str, enum.Enum):
    """The bus kinds of hardware ids (PCI, USB, HDAUDIO, ACPI, ...)."""
    ROOT = "ROOT"
    PCI = "PCI"
    USB = "USB"
    HDAUDIO = "HDAUDIO"
    INTELAUDIO = "INTELAUDIO"
    ACPI = "ACPI"
    MONITOR = "Monitor"
    MULTI = "*"


@dataclasses.dataclass
class INFHardwareID:
    """A hardware id (e.g. PCI\\VEN_8086&DEV_1234) split into its parts."""
    device_type: str
    vendor_id: Optional[str] = None
    device_id: Optional[str] = None
    subsystem_vendor_id: Optional[str] = None
    subsystem_device_id: Optional[str] = None
    revision: Optional[str] = None
    base_class_code: Optional[str] = None
    subclass_code: Optional[str] = None
    programming_interface_code: Optional[str] = None
    custom_id: Optional[str] = None
    hdaudio_function_group_type: Optional[str] = None

    def __post_init__(self):
        for name, value in _native.hardware_id_normalised(self).items():
            object.__setattr__(self, name, value)

    @classmethod
    def _from_fields(cls, fields):
        return None if fields is None else cls(**fields)

    @classmethod
    def from_string(cls, text):
        """The hardware id of its text form."""
        return cls(**_native.hardware_id_from_string(text))

    def to_string(self):
        """The hardware id in its text form."""
        return _native.hardware_id_to_string(self)

    def __str__(self):
        return self.to_string()

    def __repr__(self):
        return f"INFHardwareID({self.to_string()})"

    @property
    def product_id(self):
        """The product part of the id (DEV_, PID_ or PROD_)."""
        return self.device_id

    @property
    def subsystem_id(self):
        """The subsystem part of the id (SUBSYS_)."""
        return _native.hardware_id_subsystem_id(self)


@dataclasses.dataclass
class INFInstallDirective:
    """A directive of an INF install section."""
    section: Optional[INFSection] = None


@dataclasses.dataclass
class INFAddRegDirective(INFInstallDirective):
    """An AddReg line: a registry value to add."""
    reg_root: str = ""
    subkey: Optional[str] = None
    value_entry_name: Optional[str] = None
    flags: Optional[int] = None
    values: List[str] = dataclasses.field(default_factory=list)
    security_descriptor_string: Optional[str] = None


@dataclasses.dataclass
class INFDelRegDirective(INFInstallDirective):
    """A DelReg line: a registry value to delete."""
    reg_root: str = ""
    subkey: str = ""
    value_entry_name: Optional[str] = None
    flags: Optional[int] = None


@dataclasses.dataclass
class INFBitRegDirective(INFInstallDirective):
    """A BitReg line: bits to set or clear in a registry value."""
    reg_root: str = ""
    subkey: str = ""
    value_entry_name: Optional[str] = None
    flags: Optional[int] = None
    byte_mask: int = 0
    byte_to_modify: int = 0


@dataclasses.dataclass
class INFRebootDirective(INFInstallDirective):
    """A Reboot directive: the install needs a restart."""
    pass


@dataclasses.dataclass
class INFServiceFailureActionsInstall:
    """What the service manager does when an installed service fails."""
    ResetPeriod: int
    NonCrashFailures: int
    Action: str


@dataclasses.dataclass
class INFServiceTriggerInstall:
    """A trigger that starts or stops an installed service."""
    TriggerType: int
    Action: str
    SubType: int
    DataItem: Optional[str] = None
    FailureActions: Optional[INFServiceFailureActionsInstall] = None


@dataclasses.dataclass
class INFServiceInstallDirective(INFInstallDirective):
    """An AddService directive: a service to install and its settings."""
    ServiceName: str = ""
    flags: Optional[int] = None
    DisplayName: Optional[str] = None
    Description: Optional[str] = None
    ServiceType: Optional[int] = None
    StartType: Optional[int] = None
    ErrorControl: Optional[int] = None
    ServiceBinary: Optional[str] = None
    StartName: Optional[str] = None
    LoadOrderGroup: Optional[str] = None
    Dependencies: Optional[Any] = None
    Security: Optional[str] = None
    RequiredPrivileges: Optional[Any] = None
    ServiceSidType: Optional[str] = None
    DelayedAutoStart: Optional[int] = None
    AddTrigger: List[INFServiceTriggerInstall] = dataclasses.field(default_factory=list)
    BootFlags: Optional[int] = None
    AddReg: List[INFAddRegDirective] = dataclasses.field(default_factory=list)
    DelReg: List[INFDelRegDirective] = dataclasses.field(default_factory=list)
    BitReg: List[INFBitRegDirective] = dataclasses.field(default_factory=list)


_DIRECTIVES = {"AddReg": INFAddRegDirective, "DelReg": INFDelRegDirective,
               "BitReg": INFBitRegDirective, "Reboot": INFRebootDirective,
               "ServiceInstall": INFServiceInstallDirective}


def _directive(fields):
    fields = dict(fields)
    cls = _DIRECTIVES[fields.pop("kind")]
    fields["section"] = INFSection._from_fields(fields["section"])
    if cls is INFServiceInstallDirective:
        fields["AddReg"] = [_directive(d) for d in fields["AddReg"]]
        fields["DelReg"] = [_directive(d) for d in fields["DelReg"]]
        fields["BitReg"] = [_directive(d) for d in fields["BitReg"]]
        triggers = []
        for t in fields["AddTrigger"]:
            t = dict(t)
            if t["FailureActions"] is not None:
                t["FailureActions"] = INFServiceFailureActionsInstall(**t["FailureActions"])
            triggers.append(INFServiceTriggerInstall(**t))
        fields["AddTrigger"] = triggers
    return cls(**fields)


@dataclasses.dataclass
class INFDevice:
    """A device an INF file installs: its description, hardware ids and install sections."""
    description: str
    manufacturer: str
    configuration: str
    hardware_id: Optional[INFHardwareID] = None
    compatible_ids: List[INFHardwareID] = dataclasses.field(default_factory=list)
    target_os_version: Optional[INFTargetOSVersion] = None
    install_directives: List[INFInstallDirective] = dataclasses.field(default_factory=list)

    @property
    def hardware_ids(self):
        """The device's hardware ids as INFHardwareID objects."""
        return ([self.hardware_id] if self.hardware_id else []) + list(self.compatible_ids)

    @classmethod
    def _from_fields(cls, fields):
        return cls(description=fields["description"], manufacturer=fields["manufacturer"],
                   configuration=fields["configuration"],
                   hardware_id=INFHardwareID._from_fields(fields["hardware_id"]),
                   compatible_ids=[INFHardwareID(**c) for c in fields["compatible_ids"]],
                   target_os_version=INFTargetOSVersion._from_fields(fields["target_os_version"]),
                   install_directives=[_directive(d) for d in fields["install_directives"]])


class INFFile:
    """An INF driver file: its version, manufacturers and devices, and their registry forms."""
    def __init__(self, path, inf_name=None):
        self._native = _native.INFFile(os.fspath(path), inf_name)

    @property
    def inf_name(self):
        """The name the INF file has in the driver store."""
        return self._native.inf_name

    @property
    def path(self):
        """The path of the INF file."""
        return self._native.path

    @property
    def version(self):
        """The file's [Version] section."""
        v = self._native.version
        if v is None:
            return None
        return INFVersion(Class=v["Class"], ClassGUID=v["ClassGUID"], Provider=v["Provider"],
                          DriverVer=INFDriverVer(date=v["date"], version=list(v["version"])))

    def parse(self):
        """Reads and parses the file."""
        self._native.parse()

    def get_devices(self, target_os_version, *, manufacturer=None, hardware_id=None):
        """The devices the file installs on that OS (only the manufacturer or hardware id given)."""
        return [INFDevice._from_fields(d)
                for d in self._native.get_devices(target_os_version, manufacturer, hardware_id)]

    def is_compatible(self, target_os_version, hardware_id=None):
        """Whether the file installs on that OS (and supports the hardware id)."""
        return self._native.is_compatible(target_os_version, hardware_id)

    @property
    def hash(self):
        """The file's driver database hash."""
        return self._native.hash

    def get_driver_database_dir_name(self, arch):
        """The folder name of the file in the driver store for an architecture."""
        return self._native.get_driver_database_dir_name(arch)

    def get_services_reg(self, target_os_version, hardware_id=None, oem_inf_name="oem0.inf",
                         services_root="HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services"):
        """The registry entries of the services the file installs."""
        return self._native.registry_text("services", target_os_version, hardware_id,
                                          oem_inf_name, services_root)

    def get_driver_database_reg(self, target_os_version, hardware_id=None,
                                oem_inf_name="oem0.inf",
                                database_root="HKEY_LOCAL_MACHINE\\SYSTEM\\DriverDatabase"):
        """The driver database registry entries of the file."""
        return self._native.registry_text("driver_database", target_os_version, hardware_id,
                                          oem_inf_name, database_root)

    def get_device_hardware_reg(
            self, target_os_version, hardware_id=None, oem_inf_name="oem0.inf",
            database_root="HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum"):
        """The registry entries of a device's hardware key."""
        return self._native.registry_text("device_hardware", target_os_version, hardware_id,
                                          oem_inf_name, database_root)

    def get_device_software_reg(
            self, target_os_version, hardware_id=None, oem_inf_name="oem0.inf",
            database_root="HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class"):
        """The registry entries of a device's software (driver) key."""
        return self._native.registry_text("device_software", target_os_version, hardware_id,
                                          oem_inf_name, database_root)

    def __repr__(self):
        return f"<INFFile {self.path!r}>"
