# INF driver files from a script: the value types, the parser and the registry text through the
# face; the hash is recomputed here from its definition.
import datetime
import os
import sys

from vemosystem.inffile import (Architecture, CaseInsensitiveDict, INFFile, INFHardwareID,
                                INFServiceInstallDirective, INFTargetOSVersion, _to_int,
                                reg_dword, reg_multi_sz)
from vemosystem.infhash import calc_hash

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_checks import raises  # noqa: E402

WORK = os.environ["WORK"]


def store_hash(data):
    h = 0
    for byte in data:
        h = (h * 39 + byte) % 2**64
    return int.from_bytes(h.to_bytes(8, "little"), "big")


for data in (b"abc", b"", bytes(range(256)) * 3):
    assert calc_hash(data) == store_hash(data), data
with open(os.path.join(WORK, "x.inf"), "wb") as f:
    f.write(b"abc")
assert INFFile(os.path.join(WORK, "x.inf")).get_driver_database_dir_name(Architecture.X64) \
    == "x.inf_amd64_a24f020000000000"

assert reg_dword(7) == "dword:00000007"
assert reg_multi_sz(["a", "b"]) == "hex(7):61,00,00,00,62,00,00,00,00,00"
raises(ValueError, "No values given", reg_multi_sz, [])
assert [_to_int(v) for v in ("12", "0x1A", "08", "010", "", None, 5)] == [12, 26, 8, 16, 0, 0, 5]
assert Architecture.from_string("AMD64") is Architecture.X64 and Architecture.X64.inf_value == "amd64"

target = INFTargetOSVersion.from_string("ntAMD64.10.0")
assert target.Architecture is Architecture.X64 and target.OSMajorVersion == 10
assert target.to_string() == "NTamd64.10.0" and repr(target) == "INFTargetOSVersion(NTamd64.10.0)"
assert INFTargetOSVersion.from_string("NTamd64.010").OSMajorVersion == 16
raises(ValueError, "Invalid TargetOSVersion: Windows", INFTargetOSVersion.from_string, "Windows")
server = INFTargetOSVersion(Architecture.X64, ProductType=1)
assert server.matches_platform(INFTargetOSVersion(Architecture.X64))
assert not server.matches_platform(INFTargetOSVersion(Architecture.X64, ProductType=3))
assert target.compare_version(INFTargetOSVersion(Architecture.X64, 6, 3)) == 1

for text, printed in [("PCI\\VEN_8086&DEV_A0F0&SUBSYS_00748086&REV_20", None),
                      ("ACPI\\VEN_INT&DEV_33A0", "ACPI\\INT33A0"),
                      ("*PNP0C0A", "*\\VEN_PNP&DEV_0C0A"),
                      ("HID\\VID_046D&PID_C52B", None)]:
    assert INFHardwareID.from_string(text).to_string() == (printed or text), text
hwid = INFHardwareID.from_string("PCI\\VEN_8086&DEV_1234&SUBSYS_1028")
assert hwid.subsystem_id == "10280000" and hwid.product_id == "1234"
assert INFHardwareID("PCI", vendor_id="abcd").vendor_id == "ABCD"

d = CaseInsensitiveDict({"Ab": 1}, c=3)
d["aB"] = 2
assert list(d) == ["aB", "c"] and d["AB"] == 2 and "ab" in d and len(d) == 2
assert repr(d) == "{'aB': 2, 'c': 3}", repr(d)
del d["C"]
assert list(d) == ["aB"]

inf_text = ("[Version]\r\nClass = Net\r\nClassGUID = {4d36e972-e325-11ce-bfc1-08002be10318}\r\n"
            "Provider = %Vendor%\r\nDriverVer = 06/21/2023,10.1.2\r\n[Manufacturer]\r\n"
            "%Vendor% = Models, NTamd64\r\n[Models.NTamd64]\r\n"
            "%Desc% = inst, PCI\\VEN_8086&DEV_1234\r\n[inst.NTamd64]\r\n"
            "[inst.NTamd64.Services]\r\nAddService = foo, 2, svc\r\n[svc]\r\nServiceType = 1\r\n"
            "StartType = 3\r\nErrorControl = 1\r\nServiceBinary = %12%\\foo.sys\r\n"
            "[Strings]\r\nVendor = \"A \"q\" B\\C\"\r\nDesc = \"Adapter é\"\r\n")
for name, encoding in (("utf8.inf", "utf-8"), ("utf16.inf", "utf-16"), ("w1258.inf", "cp1258")):
    with open(os.path.join(WORK, name), "wb") as f:
        f.write(inf_text.encode(encoding))
devices = {name: INFFile(os.path.join(WORK, name)).get_devices(target)
           for name in ("utf8.inf", "utf16.inf", "w1258.inf")}
assert devices["utf8.inf"] == devices["utf16.inf"] == devices["w1258.inf"], devices
inf = INFFile(os.path.join(WORK, "utf8.inf"))
(device,) = inf.get_devices(target, hardware_id=INFHardwareID.from_string("PCI\\VEN_8086&DEV_1234"))
assert device.description == "Adapter é" and device.configuration == "inst.ntamd64", device
assert device.hardware_id.vendor_id == "8086" and device.hardware_ids == [device.hardware_id]
assert device.target_os_version.Architecture is Architecture.X64
(service,) = [d for d in device.install_directives if isinstance(d, INFServiceInstallDirective)]
assert service.ServiceName == "foo" and service.StartType == 3, service
assert inf.version.Class == "Net" and inf.version.ClassGUID == "4D36E972-E325-11CE-BFC1-08002BE10318"
assert inf.version.DriverVer.date == datetime.datetime(2023, 6, 21, tzinfo=datetime.timezone.utc)
assert inf.version.DriverVer.version == [10, 1, 2, 0], inf.version
assert inf.is_compatible(target) and not inf.is_compatible(INFTargetOSVersion.from_string("NTx86"))
assert not inf.get_devices(target, manufacturer="Nobody")

reg = inf.get_driver_database_reg(target, oem_inf_name="oem7.inf")
assert "\n" not in reg.replace("\r\n", "") and reg.endswith("\r\n\r\n"), repr(reg)
keys = [line[1:-1] for line in reg.split("\r\n") if line.startswith("[")]
assert keys == sorted(keys) and len(keys) > 1, keys
assert '"Provider"="A \\"q\\" B\\\\C"' in reg, reg
services = inf.get_services_reg(target)
assert "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\foo]\r\n" in services, services
raises(NotImplementedError, "Not implemented", inf.get_device_hardware_reg, target)
raises(FileNotFoundError, "INF file not found: ", INFFile, os.path.join(WORK, "none.inf"))
print("inffile face ok")
