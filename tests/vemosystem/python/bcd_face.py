# Boot stores from a script: the template store through the face, read back and edited, with
# python3-hivex (tests/peers/hive_peer.py) as the independent reader of the file.
import io
import json
import os
import sys
import subprocess
import uuid

from vemosystem.bcd import (BCD, BCD_OBJECTS, DEVICE_TYPES, decode_device_data,
                            decode_object_type, get_device_info_offset)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_checks import raises  # noqa: E402

WORK = os.environ["WORK"]
PEERS = os.environ["VEMO_TEST_PEERS"]
LOADER = "{3e8099ed-0999-11ec-9af5-2651b2ea4a87}"
BOOTMGR = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"


def peer_dump(path):
    done = subprocess.run(["/usr/bin/python3", os.path.join(PEERS, "hive_peer.py"), "dump", path],
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


path = os.path.join(WORK, "BCD")
store = BCD(path, create_from_template=True)
entries = store.get_boot_entries()
assert [e["identifier"] for e in entries] == [LOADER, BOOTMGR], entries
loader, bootmgr = entries
assert loader["default"] is True and loader["friendly_name"] is None, loader
assert loader["path"] == "\\windows\\system32\\winload.exe", loader
assert bootmgr["friendly_name"] == "{bootmgr}" and bootmgr["default"] is False, bootmgr
assert loader["device"]["device_type"] == "partition" and loader["device"]["disk_id"] == 0
assert store.get_boot_entry_by_id(BOOTMGR)["locale"] == "de-DE"
assert store.get_default_boot_entry_guid() == LOADER

assert len(BCD_OBJECTS) == 19
assert BCD_OBJECTS[BOOTMGR.strip("{}")] == {"symbolic_name": "GUID_WINDOWS_BOOTMGR",
                                            "friendly_name": "{bootmgr}"}
# Microsoft's published identifiers, in the order of their identifiers.
assert list(BCD_OBJECTS) == sorted(BCD_OBJECTS)
assert BCD_OBJECTS["313e8eed-7098-4586-a9bf-309c61f8d449"] == {
    "symbolic_name": "GUID_KERNEL_DEBUGGER_SETTINGS_GROUP", "friendly_name": "{kerneldbgsettings}"}
assert DEVICE_TYPES[6] == "partition"
assert decode_object_type(0x10200003) == {
    "object_type_raw": 1, "object_type": "application object", "image_type_raw": 2,
    "image_type": "windows boot application", "application_type_raw": 3,
    "application_type": "osloader"}, decode_object_type(0x10200003)
assert decode_object_type(0x10000009)["application_type"] == "startup\tall"

# Streams: the caller's, or standard output.
listing = io.StringIO()
store.print_boot_entries(listing)
assert listing.getvalue().startswith(LOADER + "\nfriendly_name: \ndefault: yes\n"), listing.getvalue()
assert "device: 0x00000000:0\n" in listing.getvalue()
tree = io.StringIO()
store.print_tree(out=tree)
assert tree.getvalue().startswith('[\\]\n\n[\\Description]\n"KeyName"="BCD00000000"\n'), tree.getvalue()

# Node and value handles, as the hive library hands them out.
description = store.get_node_by_path("Description")
assert store.hive.node_name(description) == "Description"
first = store.hive.node_values(description)[0]
assert store.get_value(first) == "BCD00000000"
assert store.format_value(first) == '"KeyName"="BCD00000000"'
assert store.format_value(first, with_key=False) == '"BCD00000000"'
raises(ValueError, "Node not found: Nowhere", store.get_node_by_path, "\\Objects\\Nowhere")

# Edits reach the file as python3-hivex reads it.
store.update_boot_entry(entry="{default}", description="Über X", testsigning=True)
disk, part = uuid.uuid4(), uuid.uuid4()
store.update_device_info(disk_id="{" + str(disk).upper() + "}", partition_id=str(part),
                         entries=["{bootmgr}"])
keys = peer_dump(path)["keys"]
elements = f"\\Objects\\{LOADER}\\Elements\\"
assert keys[elements + "12000004"] == [["Element", 1, "Über X".encode("utf-16-le").hex()]], keys
assert keys[elements + "16000049"] == [["Element", 3, "01"]]
device = bytes.fromhex(keys[f"\\Objects\\{BOOTMGR}\\Elements\\11000001"][0][2])
b = get_device_info_offset(device)
assert b == 0
# GUIDs in device data in Microsoft's mixed byte order, as Python's uuid writes bytes_le.
assert device[b + 56:b + 72] == disk.bytes_le and device[b + 32:b + 48] == part.bytes_le
assert device[b + 52] == 0
decoded = decode_device_data(device)
assert decoded["disk_id"] == str(disk) and decoded["partition_id"] == str(part), decoded
# The loader's device was not selected and stays as it was.
assert decode_device_data(bytes.fromhex(keys[elements + "11000001"][0][2]))["disk_id"] == 0

# Errors keep their classes and texts; a failed call changes nothing.
raises(KeyError, "Entry with identifier '{nope}' not found", store.get_boot_entry_by_id, "{nope}")
raises(FileNotFoundError, "BCD not found: " + os.path.join(WORK, "missing"), BCD,
       os.path.join(WORK, "missing"))
raises(ValueError, "Invalid device type 'floppy'", store.update_device_info, device_type="floppy",
       partition_offset=1048576)
raises(TypeError, "", store.update_device_info, disk_id=1.5)
store.delete_boot_entry("{nope}")
assert peer_dump(path)["keys"][f"\\Objects\\{BOOTMGR}\\Elements\\11000001"][0][2] == device.hex()
print("bcd face ok")
