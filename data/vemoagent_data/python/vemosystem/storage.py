"""Disks, partitions and disk image files through lsblk, sfdisk, mkfs, mount and ms-sys."""
from _vemo import storage as _native

__all__ = ["StorageDevice", "PartitionTable", "MBRPartitionTable", "GPTPartitionTable",
           "Partition", "MBRPartition", "GPTPartition", "PARTITION_TYPE_ALIASES", "get_disks"]

StorageDevice = _native.StorageDevice
PartitionTable = _native.PartitionTable
MBRPartitionTable = _native.MBRPartitionTable
GPTPartitionTable = _native.GPTPartitionTable
Partition = _native.Partition
MBRPartition = _native.MBRPartition
GPTPartition = _native.GPTPartition
# alias -> (MBR type code, GPT type GUID)
PARTITION_TYPE_ALIASES = {alias: (mbr, gpt) for alias, mbr, gpt in _native.PARTITION_TYPE_ALIASES}
get_disks = _native.get_disks
_get_block_devices = _native._get_block_devices


def _run_command(command, input=None, exit_codes=(0,)):
    return _native._run_command([str(c) for c in command], input, list(exit_codes))
