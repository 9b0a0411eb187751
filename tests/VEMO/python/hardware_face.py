# The hardware inventory from a script: the audit over fake tools as AuditHardwareOnHost objects,
# a post hook cutting the result, derived values, a refused chain, and the certificates of a
# signature list built here by hand.
import json
import os
import struct
import uuid

from VEMO.System import (SystemHook, _get_secure_boot_certificates_from_efivar_payload,
                         addSystemHook, auditHardware, hardwareExtendedInventory,
                         hardwarePredefinedInventory, removeSystemHook)

DATA = os.environ["HW_DATA"]
with open(os.path.join(DATA, "hwaudit.json")) as f:
    config = json.load(f)

objects = auditHardware(config, "client.vemo.test")
assert all(type(o).__name__ == "AuditHardwareOnHost" for o in objects), objects
systems = [o for o in objects if o.getHardwareClass() == "COMPUTER_SYSTEM"]
assert len(systems) == 1, systems
assert systems[0].serialNumber == "PC-042", systems[0].toHash()
assert systems[0].serialPrefix == "PC", systems[0].toHash()


def machine_independent(hashes):
    # Audio codecs and the firmware facts come from this machine's /proc and /sys.
    out = [dict(h) for h in hashes if h["hardwareClass"] != "AUDIO_CONTROLLER"]
    for h in out:
        h.pop("UEFIBootActive", None)
    return out


with open(os.path.join(DATA, "vm1.expected.json")) as f:
    assert machine_independent(o.toHash() for o in objects) == machine_independent(json.load(f))


class FirstOnly(SystemHook):
    def post_auditHardware(self, config, hostId, result):
        assert hostId == "client.vemo.test", hostId
        return result[:1]


class SystemsOnly(SystemHook):
    """Works on the records as the audit hands them out: AuditHardwareOnHost objects."""

    def post_auditHardware(self, config, hostId, result):
        assert all(type(o).__name__ == "AuditHardwareOnHost" for o in result), result
        return [o for o in result if o.getHardwareClass() == "COMPUTER_SYSTEM"]


hook = FirstOnly()
addSystemHook(hook)
try:
    assert len(auditHardware(config, "client.vemo.test")) == 1
finally:
    removeSystemHook(hook)
hook = SystemsOnly()
addSystemHook(hook)
try:
    kept = auditHardware(config, "client.vemo.test")
    assert [(o.getHardwareClass(), o.serialNumber) for o in kept] == [
        ("COMPUTER_SYSTEM", "PC-042")], kept
finally:
    removeSystemHook(hook)

derived = [{"Class": {"Vemo": "CS"},
            "Values": [{"Vemo": "prefix", "Python": "#{'SRC': 'serial'}#.split('-')[0]"}]}]
values = hardwareExtendedInventory(derived, {"SRC": [{"serial": "PC-042"}]})
assert values["CS"] == [{"prefix": "PC"}], values
derived[0]["Values"][0]["Python"] = "#{'SRC': 'serial'}#.__class__"
try:
    hardwareExtendedInventory(derived, {"SRC": [{"serial": "PC-042"}]})
except ValueError as error:
    assert "__class__" in str(error), str(error)
else:
    raise AssertionError("a chain with an attribute of the value was run")

assert hardwarePredefinedInventory([], {"A": []}) == {}

X509 = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072").bytes_le
with open(os.path.join(DATA, "..", "uefi", "ca2023.der"), "rb") as f:
    der = f.read()
entry = uuid.uuid4().bytes_le + der
sig_list = X509 + struct.pack("<III", 28 + len(entry), 0, len(entry)) + entry
certs = _get_secure_boot_certificates_from_efivar_payload(sig_list * 2)
assert [c.subject for c in certs] == ["CN=Windows UEFI CA 2023,O=X,C=US"] * 2, certs
assert certs[0].der == der
print("hardware face ok")
