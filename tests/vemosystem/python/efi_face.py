# EFI boot variables from a script, against a directory of variable files written here byte by
# byte (the firmware's layouts), in place of efivarfs.
import os
import struct
import uuid

from vemosystem import efi

WORK = os.environ["WORK"]
GUID = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
store = os.path.join(WORK, "efivars")
os.mkdir(store)


def variable(name, data, attributes=7):
    with open(os.path.join(store, f"{name}-{GUID}"), "wb") as f:
        f.write(struct.pack("<I", attributes) + data)


def read(name):
    with open(os.path.join(store, f"{name}-{GUID}"), "rb") as f:
        return f.read()


def load_option(label, paths):
    return struct.pack("<IH", 1, len(paths)) + label.encode("utf-16-le") + b"\0\0" + paths


END = bytes([0x7F, 0xFF, 4, 0])
part = uuid.uuid4()
# A hard-drive node (GPT signature) and a file path node.
hard_drive = struct.pack("<BBHIQQ", 4, 1, 42, 1, 2048, 1000) + part.bytes_le + bytes([2, 2])
loader = "\\EFI\\Boot\\bootx64.efi".encode("utf-16-le") + b"\0\0"
file_node = struct.pack("<BBH", 4, 4, 4 + len(loader)) + loader
variable("Boot0000", load_option("Disk", hard_drive + file_node + END))
variable("Boot0001", load_option("Windows Boot Manager", hard_drive + file_node + END))
variable("Boot0003", load_option("Net", END))
variable("BootCurrent", struct.pack("<H", 1))
variable("BootOrder", struct.pack("<3H", 1, 0, 3))
with open(os.path.join(store, "dump-type0-1-1-1"), "wb") as f:
    f.write(b"\7\0\0\0x")

efi.EFIVAR_FS = store
manager = efi.EFIBootManager()
assert manager.guid == GUID
assert manager.get_boot_order() == [1, 0, 3]
assert manager.get_boot_current() == 1
assert manager.get_boot_next() is None
manager.set_boot_next(5)
assert read("BootNext") == bytes.fromhex("070000000500"), read("BootNext").hex()
assert manager.get_boot_next() == 5
manager.unset_boot_next()
assert manager.get_boot_next() is None

entries = manager.get_boot_entries()
assert [e.bootnum for e in entries] == [0, 1, 3], entries
assert str(entries[1]) == "<EFIBootEntry bootnum=1 label='Windows Boot Manager'>"
paths = entries[0].file_path_list
# The hard drive and the file path that follows it make one record.
assert (paths[0].type, paths[0].sub_type) == (4, 1), paths
assert paths[0].part_id == str(part) and paths[0].loader == "\\EFI\\Boot\\bootx64.efi", paths
assert isinstance(entries[0], efi.EFIBootEntry) and entries[0].optional_data == b""
assert efi.EFIBootEntry.from_file(os.path.join(store, f"Boot0003-{GUID}")).label == "Net"

manager.set_boot_order(["Windows Boot Manager", 0])
assert read("BootOrder") == bytes.fromhex("0700000001000000"), read("BootOrder").hex()
try:
    manager.set_boot_order([True])
    raise AssertionError("a bool is no option number")
except TypeError:
    pass

stats = efi.get_efi_nvram_stats()
assert stats.blocks_total > 0 and 0 <= stats.usage <= 1
assert stats.size_used == (stats.blocks_total - stats.blocks_free) * stats.block_size
efi.cleanup_efi_nvram()
assert not [n for n in os.listdir(store) if n.startswith("dump-")]

os.remove(os.path.join(store, f"BootOrder-{GUID}"))
try:
    manager.set_boot_order([1])
    raise AssertionError("set_boot_order without a boot order")
except RuntimeError as e:
    assert str(e) == "Failed to get BootOrder var", str(e)
assert not os.path.exists(os.path.join(store, f"BootOrder-{GUID}"))

efi.EFIVAR_FS = os.path.join(WORK, "none")
try:
    efi.EFIBootManager()
    raise AssertionError("no store")
except Exception as e:
    assert "EFI variables filesystem not found at " + efi.EFIVAR_FS in str(e), str(e)
print("efi face ok")
