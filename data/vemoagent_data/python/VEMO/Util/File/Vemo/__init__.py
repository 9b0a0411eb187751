"""The server's files: host keys, backend access control and dispatch rules, package content
lists, the older main configuration file, zsync control files, the MySQL client defaults
file and server backup archives."""
import os

from _vemo.vemo_file import (  # noqa: F401
    BackendACLFile, BackendDispatchConfigFile, HostKeyFile, PackageContentFile, VemoConfFile,
    ZsyncFile)
from _vemo.vemo_file import parseFilename as _parseFilename
from _vemo.vemo_backend import createMySQLDefaultsFile  # noqa: F401
from _vemo.vemo_backend import VemoBackupArchive as _VemoBackupArchive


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
    """The product id and version of a package file name as a FileInfo, or None."""
    parts = _parseFilename(str(filename))
    return None if parts is None else FileInfo(*parts)


from _vemo.vemo_file import PackageControlFile as _PackageControlFile  # noqa: E402


def _as_object(hash):
    from vemocommon.objects import OBJECT_CLASSES
    return OBJECT_CLASSES[hash["type"]].fromHash(hash)


def _as_hash(obj):
    return obj if isinstance(obj, dict) else obj.toHash()


def getProduct(self):
    """The product of the control file as its data object, None without one."""
    hash = self._getProduct()
    return None if hash is None else _as_object(hash)


def setProduct(self, product):
    """Sets the product (a data object or its hash)."""
    self._setProduct(_as_hash(product))


def getProductDependencies(self):
    """The product dependencies as data objects."""
    return [_as_object(h) for h in self._getProductDependencies()]


def setProductDependencies(self, productDependencies):
    """Sets the product dependencies (data objects or their hashes)."""
    self._setProductDependencies([_as_hash(d) for d in productDependencies or []])


def getProductProperties(self):
    """The product properties as data objects."""
    return [_as_object(h) for h in self._getProductProperties()]


def setProductProperties(self, productProperties):
    """Sets the product properties (data objects or their hashes)."""
    self._setProductProperties([_as_hash(p) for p in productProperties or []])


# The methods go on the native class itself, so that a control file the library hands out (a
# package's metadata) answers with data objects as one made here does.
for _method in (getProduct, setProduct, getProductDependencies, setProductDependencies,
                getProductProperties, setProductProperties):
    setattr(_PackageControlFile, _method.__name__, _method)
del _method, getProduct, setProduct, getProductDependencies, setProductDependencies
del getProductProperties, setProductProperties
PackageControlFile = _PackageControlFile


class VemoBackupArchive(_VemoBackupArchive):
    """A server backup archive: configuration, backend data, checksums. With fileobj the
    archive is read from or written to that open binary stream (by way of a private file in
    tempdir); further tar options are accepted and change nothing (the format is POSIX pax)."""

    def __init__(self, name=None, mode=None, tempdir=None, fileobj=None, confDir="/etc/vemo",
                 **tarOptions):
        self._fileobj = fileobj
        self._given_name = name
        self._spool = None
        if fileobj is None:
            _VemoBackupArchive.__init__(self, name, mode, tempdir, confDir)
            return
        import shutil
        import tempfile
        import weakref
        self._spool = tempfile.mkdtemp(prefix=".vemo-backup-", dir=tempdir)
        weakref.finalize(self, shutil.rmtree, self._spool, True)
        mode = mode or "w"
        path = os.path.join(self._spool, "archive")
        if not mode.startswith("w"):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as out:
                shutil.copyfileobj(fileobj, out)
        _VemoBackupArchive.__init__(self, path, mode, tempdir, confDir)

    @property
    def name(self):
        """The archive's path (the name given with a stream)."""
        return self._given_name if self._spool else _VemoBackupArchive.name.__get__(self)

    def close(self):
        """Adds the control members (write mode) and closes the archive; with a stream, the
        written archive goes to it."""
        _VemoBackupArchive.close(self)
        if not self._spool:
            return
        import shutil
        path = os.path.join(self._spool, "archive")
        if self.mode.startswith("w") and os.path.exists(path):
            with open(path, "rb") as archive:
                shutil.copyfileobj(archive, self._fileobj)
            if hasattr(self._fileobj, "flush"):
                self._fileobj.flush()
        shutil.rmtree(self._spool, ignore_errors=True)
        self._spool = None
