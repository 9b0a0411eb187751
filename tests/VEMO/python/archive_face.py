# Archives and the package control file from a script: a tar.gz written with progress and read
# by the standard library's tarfile, the factory and its errors, pattern extraction, and a
# control file whose description tomllib must read back unchanged.
import gc
import os
import tarfile
import tomllib

from VEMO.Object import LocalbootProduct, ProductDependency
from VEMO.Util.File.Archive import (Archive, CpioArchive, TarArchive, getFileType,
                                    is_zstd_available)
from VEMO.Util.File.Vemo import PackageControlFile
from VEMO.Util.Message import ProgressSubject

WORK = os.environ["WORK"]
base = os.path.join(WORK, "base")
os.makedirs(os.path.join(base, "sub"))
for name, data in (("a.txt", "alpha"), ("sub/b.txt", "beta"), ("-dash", "d")):
    with open(os.path.join(base, name), "w") as f:
        f.write(data)

target = os.path.join(WORK, "x.tar.gz")
progress = ProgressSubject("pack")
archive = TarArchive(target, "gzip", progress)
del progress
gc.collect()  # the archive keeps its subject alive
archive.create(["a.txt", "sub", "sub/b.txt", "-dash"], baseDir=base)
assert archive.getFilename() == target
assert getFileType(target) == ".gz"
with tarfile.open(target) as t:
    assert sorted(t.getnames()) == ["-dash", "a.txt", "sub", "sub/b.txt"], t.getnames()
    assert t.extractfile("sub/b.txt").read() == b"beta"

found = Archive(target)
assert isinstance(found, TarArchive) and found.getCompression() == "gzip"
assert found.content() == ["a.txt", "sub/", "sub/b.txt", "-dash"], found.content()
extracting = ProgressSubject("unpack")
Archive(target, progressSubject=extracting).extract(os.path.join(WORK, "out"), ["b.txt"])
assert open(os.path.join(WORK, "out", "sub", "b.txt")).read() == "beta"
assert not os.path.exists(os.path.join(WORK, "out", "a.txt"))
assert extracting.getEnd() == 1 and extracting.getState() == 1

cpio = os.path.join(WORK, "y.cpio")
CpioArchive(cpio).create(["a.txt"], base)
assert getFileType(cpio) == ".cpio" and isinstance(Archive(cpio), CpioArchive)
assert is_zstd_available() is True
for call, kind, text in (
        (lambda: Archive(os.path.join(WORK, "new.bin")), RuntimeError,
         "Failed to guess archive type of '%s'" % os.path.join(WORK, "new.bin")),
        (lambda: Archive(target, format="zip"), ValueError, "Unsupported format 'zip'"),
        (lambda: TarArchive(target, "lzma"), ValueError, "Compression 'lzma' not supported"),
        (lambda: getFileType(os.path.join(base, "a.txt")), NotImplementedError,
         "getFileType only accepts .gz, .bzip2, .zst, .cpio and .tar files.")):
    try:
        call()
        raise AssertionError("no error: " + text)
    except kind as e:
        assert str(e) == text, str(e)

description = 'C:\\temp and \\\\srv\\share with """ quotes'
product = LocalbootProduct(id="demo", productVersion="1.0", packageVersion="2", name="Demo",
                           description=description, priority=5)
control = PackageControlFile(os.path.join(WORK, "control.toml"))
control.setProduct(product)
control.setProductDependencies([ProductDependency(
    productId="demo", productVersion="1.0", packageVersion="2", productAction="setup",
    requiredProductId="java", requiredInstallationStatus="installed")])
control.setPackageDependencies([{"package": "base", "version": "1.0", "condition": ">="}])
control.generate()
with open(os.path.join(WORK, "control.toml"), "rb") as f:
    document = tomllib.load(f)
assert document["Product"]["description"] == description, document["Product"]
assert document["Package"]["depends"] == [{"package": "base", "version": "1.0",
                                           "condition": ">="}]
read = PackageControlFile(os.path.join(WORK, "control.toml"))
got = read.getProduct()
assert isinstance(got, LocalbootProduct) and got.getDescription() == description
deps = read.getProductDependencies()
assert [d.getRequiredProductId() for d in deps] == ["java"]
assert deps[0].getRequiredAction() == "setup" and deps[0].getRequirementType() == "before"
assert read.isParsed()
try:
    PackageControlFile(os.path.join(WORK, "control")).parse(["\n", "[Product]\n"])
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "Parse error in line 1: not in a section", str(e)
assert PackageControlFile.multiline_string("a").startswith('"""')
print("archive face ok")
