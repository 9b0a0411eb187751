// The product package and zsync faces as scripts import them (vemocommon.package, zsyncer),
// run by vemo-script: archives read back by Python's tarfile, listeners and patchers written in
// Python, errors raised as Python classes.
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

namespace sys = vemocommon::system;

struct PackageFaceTest : ::testing::Test {
  support::TempDir dir{"vemoscript-package-face"};

  // Runs the script with vemo-script in the scratch directory; its output, checked for exit 0.
  std::string run_script(const std::string& body) {
    const auto path = dir / "check.py";
    support::write_file(path, body);
    sys::RunOptions options;
    options.input = "";
    options.timeout = 300;
    options.cwd = dir.path().string();
    auto env = vemocommon::utils::environment_snapshot();
    env["TMPDIR"] = dir.path().string();
    options.env = env;
    const auto done = sys::run(
        {std::string(VEMO_BINARY_DIR) + "/bin/vemo-script", "run", path.string()}, options);
    EXPECT_EQ(done.returncode, 0) << done.out << done.err;
    return done.out;
  }
};

TEST_F(PackageFaceTest, ArchivesWithPythonListeners) {
  const auto out = run_script(R"PY(
import io, os, tarfile
from pathlib import Path
from vemocommon.package import (ArchiveProgress, ArchiveProgressListener, ArchiveFile,
    ProgressAdapter, ProgressTarFile, ProgressFileWrapper, TarReader, untar, get_file_type,
    extract_command, compress_command, get_archive_files, create_archive,
    create_archive_internal, extract_archive, extract_archive_internal, TAR_EXTRACT_COMMAND)

src = Path("src")
(src / "sub").mkdir(parents=True)
for i in range(4):
    (src / "sub" / f"f{i}.bin").write_bytes(os.urandom(500_000))
(src / "a.txt").write_text("abc")
(src / "a.txt~").write_text("backup")

class Recorder(ArchiveProgressListener):
    def __init__(self):
        super().__init__()
        self.events = []
    def progress_changed(self, progress):
        self.events.append((progress.completed, progress.total, progress.percent_completed))

files = get_archive_files(src)
names = sorted(f.archive_path for f in files)
print("files:", names)
assert all(isinstance(f, ArchiveFile) and f.path.is_absolute() for f in files)
rec = Recorder()
create_archive("x.tar.gz", files, compression="gz", progress_listener=rec)
print("type:", get_file_type("x.tar.gz"), "last:", rec.events[-1][2])
assert rec.events[-1][0] == rec.events[-1][1] == 2_000_003
with tarfile.open("x.tar.gz") as t:
    members = t.getmembers()
    print("members:", sorted(m.name for m in members))
    assert {(m.uid, m.gid, m.uname, m.gname) for m in members} == {(65534, 65534, "nobody", "nogroup")}
    assert t.extractfile("sub/f2.bin").read() == (src / "sub" / "f2.bin").read_bytes()

# A Python-made archive: an absolute member lands inside, ".." fails in process.
def tar_of(path, members):
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
tar_of("abs.tar", [("/etc/x", b"inside")])
extract_archive_internal("abs.tar", "dest")
print("absolute:", Path("dest/etc/x").read_text())
tar_of("up.tar", [("../escaped", b"no")])
try:
    extract_archive("up.tar", "dest2")
except Exception as e:
    print("dotdot:", type(e).__name__, Path("escaped").exists())

# The adapter sums the records that report to it; a Python listener behind it.
outer = Recorder()
adapter = ProgressAdapter(outer)
adapter.set_total(1000)
first = ArchiveProgress(total=400)
second = ArchiveProgress(total=600)
for p in (first, second):
    p.register_progress_listener(adapter)
    p.register_progress_listener(adapter)
first.set_completed(400)
second.set_completed(600)
print("adapter:", [e[0] for e in outer.events], outer.events[-1][2])

# A listener's error ends the operation as its own class.
class Broken(ArchiveProgressListener):
    def progress_changed(self, progress):
        raise ValueError("listener broke")
try:
    create_archive_internal("y.tar", files, progress_listener=Broken())
except ValueError as e:
    print("listener error:", e)

# Reading through the counting wrapper, writing with the tar writer of our own.
progress = ArchiveProgress(total=3)
progress.register_progress_listener(rec)
with ProgressFileWrapper(3, open(src / "a.txt", "rb", buffering=0), progress) as w:
    # Small reads are counted when the file is done.
    print("wrapped:", w.read(), w.closed, progress.completed, end=" ")
print(progress.completed, w.closed)
with ProgressTarFile("own.tar.bz2", "bz2") as t:
    t.add(src / "sub", "sub")
with tarfile.open("own.tar.bz2") as t:
    print("own:", len(t.getnames()), get_file_type("own.tar.bz2"))
untar(TarReader("own.tar.bz2"), "picked", "*f1*")
print("picked:", sorted(str(p.relative_to("picked")) for p in Path("picked").rglob("*")))
print("commands:", extract_command("v.cpio.gz")[0], extract_command("VEMO.site.tar.zstd", "p*")[-1],
      compress_command("z.tar.zstd", "zstd")[0][0], extract_command("x.tar.gz") == TAR_EXTRACT_COMMAND)
try:
    compress_command("z.tar", "lz4")
except RuntimeError as e:
    print("compression:", e)
Path("junk").write_bytes(b"0" * 100)
try:
    get_file_type("junk")
except TypeError as e:
    print("junk:", e)
)PY");
  EXPECT_EQ(out,
            "files: ['/a.txt', '/sub/f0.bin', '/sub/f1.bin', '/sub/f2.bin', '/sub/f3.bin']\n"
            "type: gz last: 100.0\n"
            "members: ['a.txt', 'sub/f0.bin', 'sub/f1.bin', 'sub/f2.bin', 'sub/f3.bin']\n"
            "absolute: inside\n"
            "dotdot: RuntimeError False\n"
            "adapter: [0, 400, 1000] 100.0\n"
            "listener error: listener broke\n"
            "wrapped: b'abc' False 0 3 True\n"
            "own: 5 bzip2\n"
            "picked: ['sub', 'sub/f1.bin']\n"
            "commands: cpio p* zstd True\n"
            "compression: Unknown compression 'lz4'\n"
            "junk: get_file_type only accepts gz, bzip2, zstd, cpio and tar files.\n");
}

TEST_F(PackageFaceTest, PackagesControlFilesAndSideFiles) {
  // Reading a package file makes work directories below the product's default.
  support::PrivateMounts var_lib{"/var/lib"};
  ASSERT_EQ(var_lib.error(), "");
  const auto out = run_script(R"PY(
import hashlib, json, tarfile, tomllib
from pathlib import Path
from vemocommon.package import (VemoPackage, PackageDependency, LegacyControlFile,
    ArchiveProgressListener, package_data_from_archive, PACKAGE_DIR_TYPES, multiline_string,
    create_package_dependencies, create_product, dictify_product, md5sum,
    create_package_content_file, create_package_md5_file, create_package_zsync_file)
import zsyncer

base = Path("demo")
(base / "VEMO").mkdir(parents=True)
(base / "CLIENT_DATA" / "sub").mkdir(parents=True)
(base / "CLIENT_DATA" / "sub" / "a b.txt").write_text("abc")
(base / "CLIENT_DATA" / "it's.txt").write_text("x")
(base / "VEMO" / "control.toml").write_text('''[Package]
version = "3"
depends = [{package = "base", version = "4.1", condition = ">="}]

[Product]
type = "localboot"
id = "demo"
name = "Demo"
description = """C:\\\\temp and \\\\\\\\srv\\\\share"""
version = "1.0"
priority = 0
licenseRequired = false
productClasses = []
setupScript = "setup.py"
windowsSoftwareIds = []
''')

class Last(ArchiveProgressListener):
    percent = None
    def progress_changed(self, progress):
        self.percent = progress.percent_completed

p = VemoPackage()
print("dirs:", {k: [d.name for d in v] for k, v in p.get_dirs(base).items()})
last = Last()
Path("out").mkdir()
archive = p.create_package_archive(base, destination=Path("out"), progress_listener=last)
print("archive:", archive.name, last.percent, (base / "VEMO" / "control").exists())
with tarfile.open(archive) as t:
    print("members:", [(m.name, m.uid, m.gid) for m in t.getmembers()])
read = VemoPackage(archive)
print("product:", read.product["type"], read.product["id"], read.product["productVersion"],
      read.product["packageVersion"], read.product["description"])
print("depends:", read.package_dependencies, read.get_package_dependencies_as_json())
assert read.package_dependencies == [PackageDependency("base", "4.1", ">=")]
print("name data:", package_data_from_archive(archive), PACKAGE_DIR_TYPES)
read.extract_package_archive(archive, "unpacked", new_product_id="demo2")
print("unpacked:", sorted(str(p.relative_to("unpacked")) for p in Path("unpacked").rglob("*")))
print("new id:", tomllib.loads(Path("unpacked/VEMO/control.toml").read_text())["Product"]["id"],
      LegacyControlFile("unpacked/VEMO/control").product["id"])

# Control data from Python: dictionaries in, the legacy form out.
legacy = LegacyControlFile()
legacy.product = dict(read.product, description="line one\nline two")
legacy.packageDependencies = [{"package": "base", "condition": ">=", "version": "4.1"}]
legacy.generate_control_file("control")
print("legacy:", Path("control").read_text().splitlines()[:3])
assert LegacyControlFile("control").product["description"] == "line one\nline two"
print("dictify:", list(dictify_product(read.product))[:3])
texts = ["C:\\temp", "\\\\srv\\share", 'a """ b ""', "tab\tbell\x07", 'end"']
print("multiline:", [tomllib.loads("x = " + multiline_string(t))["x"] == t for t in texts])
print("completed:", create_package_dependencies([{"package": "x", "version": "1"}, {"package": "y"}]))
for bad in ([{"package": "x", "version": "1", "condition": "=="}], [3]):
    try:
        create_package_dependencies(bad)
    except ValueError as e:
        print("bad:", e)
try:
    create_product({"Package": {"version": "1"}, "Product": {"type": "Localboot", "id": "a", "version": "1"}})
except Exception as e:
    print("type:", type(e).__name__, e)
p.set_package_dependencies_from_json('[{"package": "b\u00e4se"}]')
print("json:", p.get_package_dependencies_as_json())

# Side files, against hashlib and the zsync reader.
blocks = []
print("md5:", md5sum(archive, lambda done, total: blocks.append(done)) ==
      hashlib.md5(archive.read_bytes()).hexdigest(), blocks[0], blocks[-1] == archive.stat().st_size)
listing = create_package_content_file(base / "CLIENT_DATA")
print("content:", listing.name, sorted(listing.read_text().split("\n")), listing.read_text().endswith("\n"))
md5_file = create_package_md5_file(archive)
print("md5 file:", md5_file.name, md5_file.read_text() == hashlib.md5(archive.read_bytes()).hexdigest())
zsync_file = create_package_zsync_file(archive)
info = zsyncer.read_zsync_file(zsync_file)
print("zsync file:", zsync_file.name, info.length == archive.stat().st_size,
      info.sha1 == hashlib.sha1(archive.read_bytes()).hexdigest())
)PY");
  EXPECT_EQ(out,
            "dirs: {'VEMO': ['VEMO'], 'CLIENT_DATA': ['CLIENT_DATA']}\n"
            "archive: demo_1.0-3.vemo 100.0 True\n"
            "members: [('VEMO.tar.zstd', 65534, 65534), ('CLIENT_DATA.tar.zstd', 65534, 65534)]\n"
            "product: LocalbootProduct demo 1.0 3 C:\\temp and \\\\srv\\share\n"
            "depends: [PackageDependency(package='base', version='4.1', condition='>=')] "
            "[{\"package\": \"base\", \"version\": \"4.1\", \"condition\": \">=\"}]\n"
            "name data: {'id': 'demo', 'productVersion': '1.0', 'packageVersion': '3'} "
            "['VEMO', 'CLIENT_DATA', 'SERVER_DATA']\n"
            "unpacked: ['CLIENT_DATA', \"CLIENT_DATA/it's.txt\", 'CLIENT_DATA/sub', "
            "'CLIENT_DATA/sub/a b.txt', 'VEMO', 'VEMO/control', 'VEMO/control.toml']\n"
            "new id: demo2 demo\n"
            "legacy: ['[Package]', 'version: 3', 'depends: base (>= 4.1)']\n"
            "dictify: ['type', 'id', 'name']\n"
            "multiline: [True, True, True, True, True]\n"
            "completed: [{'package': 'x', 'version': '1', 'condition': '='}, {'package': 'y', "
            "'version': None, 'condition': None}]\n"
            "bad: Bad condition string '==' in package dependency\n"
            "bad: Not a dict '3'\n"
            "type: RuntimeError Unknown VEMO package type Localboot\n"
            "json: [{\"package\": \"b\\u00e4se\", \"version\": null, \"condition\": null}]\n"
            "md5: True 0 True\n"
            "content: CLIENT_DATA.files [\"d 'sub' 0 \", \"f 'it\\\\'s.txt' 1 "
            "9dd4e461268c8034f5c8564e155c67a6\", \"f 'sub/a b.txt' 3 "
            "900150983cd24fb0d6963f7d28e17f72\"] False\n"
            "md5 file: demo_1.0-3.vemo.md5 True\n"
            "zsync file: demo_1.0-3.vemo.zsync True True\n");
}

TEST_F(PackageFaceTest, ZsyncPatchingWithPythonPatchers) {
  const auto out = run_script(R"PY(
import hashlib, os
from pathlib import Path
import zsyncer
from zsyncer import (Patcher, FilePatcher, ProgressListener, PatchInstruction, Range,
    SOURCE_REMOTE, rsum, update_rsum, md4, calc_block_size, create_zsync_file, read_zsync_file,
    get_patch_instructions, optimize_instructions, instructions_by_source_range, patch_file)

# The rolling checksum as the zsync format defines it, written out here.
def plain_rsum(block):
    a = sum(block) & 0xFFFF
    b = sum((len(block) - i) * c for i, c in enumerate(block)) & 0xFFFF
    return (a << 16) | b
data = os.urandom(4096)
print("rsum:", rsum(data[:2048]) == plain_rsum(data[:2048]), rsum(data[:2048], 2) == plain_rsum(data[:2048]) & 0xFFFF,
      update_rsum(rsum(data[:2048]), data[0], data[2048], 2048) == plain_rsum(data[1:2049]))
print("md4:", md4(b"abc").hex(), len(md4(b"abc", 5)), calc_block_size(10**6))

wanted = Path("wanted.bin")
wanted.write_bytes(os.urandom(3 * 2**20))
seed = Path("seed.bin")
body = bytearray(wanted.read_bytes())
body[2**20:2**20 + 100_000] = os.urandom(100_000)
seed.write_bytes(bytes(body))
create_zsync_file(wanted, "wanted.zsync")
header = Path("wanted.zsync").read_bytes().split(b"\n\n")[0].decode()
print("header:", [line.split(":")[0] for line in header.splitlines()])
info = read_zsync_file("wanted.zsync")
instructions = get_patch_instructions(info, seed, optimized=True)
remote = [i for i in instructions if i.source == SOURCE_REMOTE]
print("remote:", len(remote), 100_000 <= sum(i.size for i in remote) <= 120_000)

# The remote copy stands in for the server: a patcher written in Python.
class Fetcher(Patcher):
    def run(self):
        with open(wanted, "rb") as f:
            for i in self.instructions:
                self.check_abort()
                f.seek(i.source_offset)
                self.target_file.seek(i.target_offset)
                self.target_file.write(f.read(i.size))
                self.add_progress(i.size)

class Watch(ProgressListener):
    def __init__(self):
        self.last = None
    def progress_changed(self, patcher, position, total, per_second):
        self.last = (type(patcher).__name__, position, total)

class Broken(ProgressListener):
    def progress_changed(self, patcher, position, total, per_second):
        raise ValueError("listener broke")

watch = Watch()
made = []
def factory(remote_instructions, target_file):
    patcher = Fetcher(remote_instructions, target_file)
    patcher.register_progress_listener(Broken())
    patcher.register_progress_listener(watch)
    made.append(patcher)
    return patcher
files = [str(seed)]
digest = patch_file(files, instructions, factory, output_file="out.bin")
print("patched:", digest == hashlib.sha1(wanted.read_bytes()).digest(),
      Path("out.bin").read_bytes() == wanted.read_bytes(), seed.exists(), os.path.isabs(files[0]))
print("listener:", watch.last[0], watch.last[1] == watch.last[2] == sum(i.size for i in remote))

# A failing remote patcher: the output is not made, the seed stays.
seed.write_bytes(bytes(body))
def failing(remote_instructions, target_file):
    raise ValueError("no server")
try:
    patch_file([seed], instructions, failing, output_file="out2.bin")
except ValueError as e:
    print("failed:", e, Path("out2.bin").exists(), seed.exists(),
          len(list(Path().glob("out2.bin.zsync-tmp-*"))))

# A file patcher from Python over a Python stream.
Path("target.bin").write_bytes(b"\0" * 8)
Path("source.bin").write_bytes(b"abcdefgh")
same = [PatchInstruction(0, 2, 0, 3), PatchInstruction(0, 2, 5, 3)]
with open("target.bin", "r+b") as stream:
    fp = FilePatcher(same, stream, "source.bin")
    fp.run()
print("file patcher:", Path("target.bin").read_bytes(), fp.total_position, fp.total_size)
try:
    Patcher([], open("t", "wb")).run()
except NotImplementedError as e:
    print("base:", e)

# Instructions are objects: grouping keeps them, optimising sorts the caller's list.
# c reaches beyond the remote range b: kept; d lies inside it: dropped.
a, b, c, d = (PatchInstruction(SOURCE_REMOTE, 30000, 30000, 10), PatchInstruction(SOURCE_REMOTE, 0, 0, 100),
              PatchInstruction(0, 95, 95, 10), PatchInstruction(0, 50, 50, 10))
given = [a, b, c, d]
result = optimize_instructions(given)
print("optimized:", [i is x for i, x in zip(given, [b, d, c, a])], all(i is not x for i in result for x in given),
      [(i.source, i.target_offset, i.size) for i in result])
groups = instructions_by_source_range([b, PatchInstruction(1, 0, 9, 100), c])
print("groups:", list(groups), groups[Range(0, 99)][0] is b, len(groups[Range(0, 99)]))
print("copy:", b.copy() is not b, b.copy().size, Range(0, 99).size, Range(1, 2) == Range(1, 2))
)PY");
  EXPECT_EQ(
      out,
      "rsum: True True True\n"
      "md4: a448017aaf21d8525fc10ae87aa6729d 5 2048\n"
      "header: ['zsync', 'Filename', 'MTime', 'Blocksize', 'Length', 'Hash-Lengths', 'URL', "
      "'SHA-1']\n"
      "remote: 1 True\n"
      "patched: True True False True\n"
      "listener: Fetcher True\n"
      "failed: no server False True 1\n"
      "file patcher: b'cde\\x00\\x00cde' 3 6\n"
      "base: Not implemented\n"
      "optimized: [True, True, True, True] True [(-1, 0, 100), (0, 95, 10), (-1, 30000, 10)]\n"
      "groups: [Range(start=0, end=99), Range(start=95, end=104)] True 2\n"
      "copy: True 100 100 True\n");
}

// A call that waits in C++ lets Python threads run: each reads a pipe whose writer is a Python
// thread, so holding the GIL there would never end (the run's time-out would).
TEST_F(PackageFaceTest, LongCallsReleaseTheGil) {
  const auto out = run_script(R"PY(
import os, threading
import zsyncer
from vemocommon.package import md5sum

def fed(name, data):
    os.mkfifo(name)
    def feed():
        with open(name, "wb") as f:
            f.write(data)
    thread = threading.Thread(target=feed)
    thread.start()
    return thread

thread = fed("digest.fifo", b"abc")
print("md5:", md5sum("digest.fifo"))
thread.join()
thread = fed("blocks.fifo", b"abc")
blocks = zsyncer.calc_block_infos("blocks.fifo", 2048)
thread.join()
print("blocks:", len(blocks), blocks[0].rsum == zsyncer.rsum(b"abc" + bytes(2045)))
)PY");
  EXPECT_EQ(out, "md5: 900150983cd24fb0d6963f7d28e17f72\nblocks: 1 True\n");
}

}  // namespace
