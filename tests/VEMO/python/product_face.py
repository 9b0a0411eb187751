# Product packages from a script: a source tree packed as tar with bzip2 and read back by the
# standard library's tarfile, with progress; a refused format.
import os
import tarfile

from VEMO.Util.Message import ProgressSubject
import grp
import pwd

from VEMO.Util.Product import ProductPackageFile, ProductPackageSource

WORK = os.environ["WORK"]
src = os.path.join(WORK, "src")
os.makedirs(os.path.join(src, "VEMO"))
os.makedirs(os.path.join(src, "CLIENT_DATA"))
with open(os.path.join(src, "VEMO", "control.toml"), "w") as f:
    f.write('[Package]\nversion = "2"\n[Product]\ntype = "netboot"\nid = "demo"\n'
            'name = "Demo"\nversion = "1.0"\npriority = 0\n')
with open(os.path.join(src, "CLIENT_DATA", "setup.py"), "w") as f:
    f.write("print(1)\n")

source = ProductPackageSource(src, tempDir=WORK, format="tar", compression="bzip2")
assert source.getPackageFile() == os.path.join(src, "demo_1.0-2.vemo")
progress = ProgressSubject("pack")
made = source.pack(progress)
assert progress.getMessage() == "Creating archive demo_1.0-2.vemo", progress.getMessage()
with tarfile.open(made) as outer:
    assert outer.getnames() == ["CLIENT_DATA.tar.bz2", "VEMO.tar.bz2"], outer.getnames()
    with tarfile.open(fileobj=outer.extractfile("CLIENT_DATA.tar.bz2")) as inner:
        assert inner.getnames() == ["setup.py"]
assert os.path.isdir(source.tmpPackDir)
source.cleanup()
assert not os.path.exists(source.tmpPackDir)

try:
    ProductPackageSource(src, format="zip")
except ValueError as e:
    assert str(e) == "Format 'zip' not supported", str(e)
else:
    raise AssertionError("zip accepted")

# Installed on a depot, the client data owned by this process's user and group.
made = ProductPackageSource(src, tempDir=WORK).pack()
depot = os.path.join(WORK, "depot")
os.makedirs(depot)
package = ProductPackageFile(made, tempDir=WORK)
package.clientDataUser = pwd.getpwuid(os.geteuid()).pw_name
package.clientDataGroup = grp.getgrgid(os.getegid()).gr_name
package.install(depot)
assert package.getProductId() == "demo"
assert sorted(os.listdir(os.path.join(depot, "demo"))) == ["demo.files", "setup.py"]
assert oct(os.stat(os.path.join(depot, "demo")).st_mode & 0o7777) == "0o2770"
# the metadata as the control file object, the same one on every call; none into a directory
meta = ProductPackageFile(made, tempDir=WORK)
control = meta.getMetaData()
assert control.getProduct().getId() == "demo" and control.getProduct().getName() == "Demo"
assert meta.getMetaData() is control
del meta  # the control file keeps its package alive
assert control.getProduct().getProductVersion() == "1.0"
assert ProductPackageFile(made, tempDir=WORK).getMetaData(os.path.join(WORK, "meta")) is None
assert os.path.isfile(os.path.join(WORK, "meta", "control.toml")), os.listdir(WORK)
try:
    ProductPackageFile(os.path.join(WORK, "missing.vemo"))
except OSError as e:
    assert "not found" in str(e), str(e)
else:
    raise AssertionError("a missing package accepted")

print("product face ok")
