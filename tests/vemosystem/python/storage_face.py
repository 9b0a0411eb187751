# Disk images from a script: tables and partitions through the face, read back with sfdisk and
# blkid as independent readers.
import gc
import json
import os
import sys
import subprocess

from vemosystem import storage
from vemosystem.storage import GPTPartitionTable, MBRPartitionTable, StorageDevice

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_checks import raises  # noqa: E402

WORK = os.environ["WORK"]


def sfdisk_json(path):
    done = subprocess.run(["sfdisk", "-J", path], check=True, capture_output=True, text=True)
    return json.loads(done.stdout)["partitiontable"]


image = os.path.join(WORK, "d.img")
with open(image, "wb") as f:
    f.truncate(1 << 30)
device = StorageDevice(image)
assert device.size == 1 << 30 and device.partition_table is None, device
assert str(device) == f"StorageDevice(path={image}, size={1 << 30}, model='None', serial='None')" \
    or str(device).startswith(f"StorageDevice(path={image}, size={1 << 30}"), str(device)

table = device.create_partition_table()
assert isinstance(table, GPTPartitionTable) and table.label == "gpt"
table.create_partition("linux", size="512MiB")
table.create_partition("ms_basic_data", size="25%")
efi = table.create_partition("uefi", size="100M", name="EFI system")
assert isinstance(efi, storage.GPTPartition) and efi.number == 3 and efi.name == "EFI system"
assert efi.type == "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"
assert [p.number for p in table.partitions] == [1, 2, 3]
assert str(table) == "GPTPartitionTable(partitions=3)"
read = sfdisk_json(image)
assert [p["size"] for p in read["partitions"]] == [1048576, 524288, 194560], read

new_id = "0f0e0d0c-0b0a-4908-8706-050403020100"
table.set_id(new_id)
read = sfdisk_json(image)
assert read["id"].lower() == new_id and len(read["partitions"]) == 3, read

# A table keeps its device alive, and a partition its table.
kept = StorageDevice(image).partition_table
gc.collect()
assert kept.device.dev == image and len(kept.get_partitions()) == 3
partition = StorageDevice(image).read_partition_table().get_partition(2)
gc.collect()
assert partition.partition_table.str_id == new_id, partition.partition_table.str_id
assert partition.size == 524288 * 512

raises(ValueError, "Invalid type 'nope'", table.create_partition, "nope")
raises(ValueError, "Invalid value 'M12'", table.create_partition, "linux", size="M12")
raises(ValueError, "Invalid unit ' M'", table.create_partition, "linux", size="12 M")
raises(ValueError, "Invalid partition table type gpt, valid types are GPT and MBR",
       device.create_partition_table, "gpt")
raises(ValueError, "Partition 9 does not exist", table.delete_partition, 9)

mbr_image = os.path.join(WORK, "m.img")
with open(mbr_image, "wb") as f:
    f.truncate(64 << 20)
small = StorageDevice(mbr_image)
mbr = small.create_partition_table("MBR", "0xDEADBEEF")
assert isinstance(mbr, MBRPartitionTable) and mbr.str_id == "0xdeadbeef" and mbr.id == 0xDEADBEEF
first = mbr.create_partition("0C", bootable=True)
# sfdisk reports the code without its leading zero.
assert first.type == "c" and first.bootable and first.number == 1
assert storage.MBRPartition(mbr, 2, "linux", size="100M", bootable=True).sfdisk_command() \
    == "type=83,size=95MiB,bootable\n"
assert sfdisk_json(mbr_image)["id"] == "0xdeadbeef"

# A file system on the whole image, as blkid sees it.
small.create_filesystem("FAT32", label="BOOT")
# (-c /dev/null: no cache of block devices under /run from a test.)
blkid = subprocess.run(["blkid", "-c", "/dev/null", "-o", "export", mbr_image], check=True,
                       capture_output=True, text=True).stdout
assert "LABEL=BOOT\n" in blkid and "TYPE=vfat\n" in blkid, blkid
raises(ValueError, "", small.create_filesystem, "ext4;rm")

assert storage._run_command(["sh", "-c", "echo out; echo err >&2"]) == "err\nout\n"
raises(RuntimeError, "Command ['false'] failed: returncode=1 output=", storage._run_command,
       ["false"])
assert storage.PARTITION_TYPE_ALIASES["linux"] == ("83", "0fc63daf-8483-4772-8e79-3d69d8477de4")

device.set_mount_point("/mnt/disk")
device.set_windows_drive("C:\\")
assert device.abs_path("/Windows/System32") == "/mnt/disk/Windows/System32"
assert device.win_path("/mnt/disk/Windows/System32") == "c:\\Windows\\System32"
print("storage face ok")
