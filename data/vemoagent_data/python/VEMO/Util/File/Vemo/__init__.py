"""The server's files: host keys, backend access control and dispatch rules, package content
lists, the older main configuration file and zsync control files."""
from _vemo.vemo_file import (  # noqa: F401
    BackendACLFile, BackendDispatchConfigFile, HostKeyFile, PackageContentFile, VemoConfFile,
    ZsyncFile)
from _vemo.vemo_file import parseFilename as _parseFilename


class FileInfo:
    """Product id and version of a package file name."""

    __slots__ = ("productId", "version")

    def __init__(self, productId, version):
        self.productId = productId
        self.version = version

    def __repr__(self):
        return f"FileInfo(productId={self.productId!r}, version={self.version!r})"

    def __eq__(self, other):
        return isinstance(other, FileInfo) and (self.productId, self.version) == (
            other.productId, other.version)


def parseFilename(filename):
    parts = _parseFilename(str(filename))
    return None if parts is None else FileInfo(*parts)
