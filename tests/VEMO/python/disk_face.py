# Disks from a script: a Harddisk on an image file read by the real sfdisk, an entry byte, a
# hook replacing a read boot record (and seeing the disk itself), the refusals as Python errors,
# the partition list and records that are the disk's own (written as changed in place), the
# controller from recorded lshw lines, and the mounts' refusals, mount table and disk usage.
import os

from VEMO.System import (Harddisk, SystemHook, addSystemHook, getBlockDeviceContollerInfo,
                         getDiskSpaceUsage, getHarddisks, mount, removeSystemHook, umount)
from VEMO.System.Posix import is_mounted

WORK = os.environ["WORK"]
image = os.path.join(WORK, "disk.img")
with open(image, "wb") as f:
    f.truncate(4 << 20)

disk = Harddisk(image)
assert disk.size == 4 << 20, disk.size
assert disk.bytesPerSector == 512
assert disk.partitions == []
assert disk.blockAlignment is False
disk.setBlockAlignment(True)
assert disk.blockAlignment is True

disk.setPartitionId(1, "NTFS")
with open(image, "rb") as f:
    assert f.read()[450] == 0x07


class Replace(SystemHook):
    def post_Harddisk_readMasterBootRecord(self, harddisk, result):
        assert harddisk.device == image, harddisk
        return b"x" * 512


hook = Replace()
addSystemHook(hook)
assert disk.readMasterBootRecord() == b"x" * 512
removeSystemHook(hook)
assert len(disk.readMasterBootRecord()) == 512

for call, args, text in (
        (disk.createPartition, ("1m", "2m", "vfat"), "Filesystem 'vfat' not supported!"),
        (disk.setPartitionId, (5, "83"), "Partition has to be int value between 1 and 4"),
        (disk.getPartition, (3,), "Partition 3 does not exist")):
    try:
        call(*args)
    except ValueError as error:
        assert str(error) == text, str(error)
    else:
        raise AssertionError(f"{call.__name__} did not fail")

# The partition list and its records are the disk's own, not copies: a record changed in place
# is what writePartitionTable writes, and getPartition hands out the same record.
records = disk.getPartitions()
assert records is disk.partitions and records == []
records.append({"number": 1, "secStart": 2048, "secSize": 2048, "type": "83"})
assert disk.getPartition(1) is records[0]
records[0]["type"] = "c"
records[0]["boot"] = True
disk.writePartitionTable()
with open(image, "rb") as f:
    entry = f.read()[446:462]
assert entry[0] == 0x80 and entry[4] == 0x0c, entry
assert int.from_bytes(entry[8:12], "little") == 2048 and int.from_bytes(entry[12:16], "little") == 2048
assert disk.partitions is records and records[0]["type"] == "c"
# An assigned list is the disk's list from then on.
mine = [{"number": 1, "secStart": 4096, "secSize": 1024, "type": "83"}]
disk.partitions = mine
mine[0]["type"] = "7"
disk.writePartitionTable()
with open(image, "rb") as f:
    entry = f.read()[446:462]
assert entry[4] == 0x07 and int.from_bytes(entry[8:12], "little") == 4096, entry
assert disk.getPartition(1) is mine[0]

disk.partitions = [{"number": 1, "device": image, "secStart": 63, "fs": "ntfs"}]
assert disk.getPartition("1")["secStart"] == 63
disk.setNTFSPartitionStartSector(1, 2048)
with open(image, "rb") as f:
    assert f.read()[28:32] == b"\x00\x08\x00\x00"
mountpoint = os.path.join(WORK, "mp")
try:
    disk.mountPartition(1, mountpoint, ro="", x_opt="a,suid")
except ValueError as error:
    assert str(error) == "A ',' is not allowed in the mount option 'x_opt'", str(error)
else:
    raise AssertionError("mountPartition did not fail")
assert not os.path.exists(mountpoint)
for dev, options, text in (
        ("smb://srv/share", {"password": "pw\ny"}, "A line break is not allowed in the mount option 'password'"),
        ("smb://srv", {}, "Bad smb/cifs uri 'smb://srv'"),
        ("ftp://h/p", {}, "Cannot mount unknown fs type 'ftp://h/p'")):
    try:
        mount(dev, mountpoint, **options)
    except ValueError as error:
        assert str(error) == text, str(error)
    else:
        raise AssertionError(f"mount of {dev} did not fail")
assert is_mounted("/proc") and not is_mounted(WORK)
umount(WORK)  # not mounted: nothing to do
st = os.statvfs(WORK)
usage = getDiskSpaceUsage(WORK)
assert list(usage) == ["capacity", "available", "used", "usage"], usage
assert usage["capacity"] == st.f_frsize * st.f_blocks, usage
assert 0.0 <= usage["usage"] <= 1.0, usage

try:
    getHarddisks(["total: 5 blocks"])
except RuntimeError as error:
    assert str(error) == "No harddisks found!"
else:
    raise AssertionError("getHarddisks did not fail")

info = getBlockDeviceContollerInfo("/dev/sda", ["/0/1  scsi0  storage  SATA [8086:a02]",
                                                "/0/1/0  /dev/sda  disk  1GB x"])
assert info == {"hwPath": "/0/1", "device": "scsi0", "description": "SATA",
                "vendorId": "8086", "deviceId": "0A02"}, info
print("disk face ok")
