// Repository metadata and WIM information as scripts see them in vemocommon.package.
#include <gtest/gtest.h>

#include <filesystem>

#include "script_run.hpp"
#include "support/files.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/package/vemo_package.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = vemocommon::system;

TEST(RepoMetaPython, CollectionRecordsAndWimFromAScript) {
  // Reading a package file makes work directories below the product's default.
  support::PrivateMounts var_lib{"/var/lib"};
  ASSERT_EQ(var_lib.error(), "");
  support::TempDir dir("repo_meta_py");
  const fs::path src = dir / "src";
  fs::create_directories(src / "VEMO");
  support::write_file(
      src / "VEMO" / "control",
      "[Package]\nversion: 1\ndepends: base (>= 4.1)\n\n[Product]\ntype: localboot\n"
      "id: demo\nname: Demo\nversion: 1.0\n\n[ProductDependency]\naction: setup\n"
      "requiredProduct: base\nrequiredAction: setup\n");
  fs::create_directories(dir / "repo");
  vemocommon::package::VemoPackage package;
  vemocommon::package::CreatePackageOptions options;
  options.destination = dir / "repo";
  package.create_package_archive(src, options);
  fs::create_directories(dir / "wimsrc");
  support::write_file(dir / "wimsrc" / "f.txt", "wim");

  support::write_file(dir / "check.py", R"PY(
import datetime, sys
from pathlib import Path
from vemocommon.package import (RepoMetaPackageCollection, RepoMetaPackageCompatibility,
                                RepoMetaPackage, RepoMetaMetadataFile, RepoMetaMetadataFileType,
                                wim_capture, wim_info)
base = Path(script_file).parent
repo = base / "repo"
c = RepoMetaPackageCollection()
seen = []
c.scan_packages(repo, add_callback=seen.append)
assert [p.version for p in seen] == ["1.0-1"], seen
try:
    c.scan_packages(repo, add_callback=5)
except ValueError as e:
    assert str(e) == "add_callback must be callable", e
else:
    raise AssertionError("a number was taken for a callback")
p = c.get_packages()[0]
assert p.product_id == "demo" and p.url == "demo_1.0-1.vemo", p
assert p.release_date.tzinfo is not None and p.release_date.utcoffset() == datetime.timedelta(0)
assert p.compatibility is None
assert p.product_dependencies[0].requiredProductId == "base"
assert p.package_dependencies[0].condition == ">="
entry = c.add_package(repo, repo / "demo_1.0-1.vemo", url="http://mirror/demo.vemo",
                      compatibility=[RepoMetaPackageCompatibility.from_string("windows-x64")])
assert entry.compatibility[0].os == "windows"
merged = c.packages["demo"]["1.0-1"]
assert merged.url == ["demo_1.0-1.vemo", "http://mirror/demo.vemo"], merged.url
try:
    RepoMetaPackageCompatibility.from_string("windows")
except ValueError as e:
    assert str(e) == "Invalid compatibility string: 'windows' (<os>-<arch> needed)", e
try:
    p.size = "big"
except ValueError as e:
    assert "size" in str(e), e
c.metadata_files = [RepoMetaMetadataFile(type=RepoMetaMetadataFileType.CUSTOM, urls=["x.json"])]
c.write_metafile(base / "packages.msgpack.zstd")
back = RepoMetaPackageCollection()
back.read_metafile(base / "packages.msgpack.zstd")
assert back.packages == c.packages and back.metadata_files == c.metadata_files
assert back.metadata_files[0].type == "custom"
back.remove_package("demo", "1.0-1")
assert back.packages == {}
# A package entry in its map form, unknown keys dropped.
q = RepoMetaPackage.from_dict({"url": "a", "size": 1, "product_id": "x", "product_version": "1",
                               "package_version": "2", "other": 1})
assert q.version == "1-2"

wim_capture(base / "wimsrc", base / "x.wim", image_name="first", image_description=None)
info = wim_info(base / "x.wim")
assert info.image_count == 1 and info.part_number == 1 and info.total_parts == 1, info
assert info.images[0].name == "first" and info.images[0].windows_info is None
assert isinstance(info.images[0].creation_time, datetime.datetime)
try:
    wim_capture(base / "wimsrc", base / "y.wim")
except TypeError:
    pass
else:
    raise AssertionError("image_name and image_description are required")
print("ok")
)PY");
  sys::RunOptions run;
  run.input = "";
  run.timeout = 120;
  run.cwd = dir.path().string();
  auto env = vemocommon::utils::environment_snapshot();
  env["TMPDIR"] = dir.path().string();
  run.env = env;
  const auto done = sys::run(
      {std::string(VEMO_BINARY_DIR) + "/bin/vemo-script", "run", (dir / "check.py").string()}, run);
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "ok\n") << done.err;
}

// The record classes share their Python methods; each must still act as a method of its own
// class: a record of another class, anything else or an object not yet initialised is refused
// as `self`.
using RepoMetaRecordsPython = scripttest::ScriptRun;

TEST_F(RepoMetaRecordsPython, AttributesEqualityHashReprAndSelf) {
  const auto done = run({"run", script(R"PY(
from vemocommon.package import (RepoMetaRepository, RepoMetaMetadataFile, RepoMetaPackage,
                                RepoMetaPackageCompatibility, RepoMetaProductDependency, WIMInfo)

def error_of(call):
    try:
        call()
    except Exception as e:
        return type(e).__name__, str(e)
    raise AssertionError("no error")

r = RepoMetaRepository(name="x")
assert repr(r) == "RepoMetaRepository(name='x', num_allowed_versions=1)", repr(r)
assert (r.name, r.num_allowed_versions) == ("x", 1)
assert error_of(lambda: r.nope) == (
    "AttributeError", "'RepoMetaRepository' object has no attribute 'nope'")
assert getattr(r, "nope", 7) == 7 and not hasattr(r, "nope")
assert error_of(lambda: setattr(r, "nope", 1)) == (
    "AttributeError", "'RepoMetaRepository' object has no field 'nope'")
assert error_of(lambda: setattr(r, "num_allowed_versions", "zz")) == (
    "ValidationError",
    "1 validation error for RepoMetaRepository: num_allowed_versions: expected integer, got str")
assert r.num_allowed_versions == 1
r.num_allowed_versions = 3
same = RepoMetaRepository(name="x", num_allowed_versions=3)
assert r == same and not (r != same) and hash(r) == hash(same)
assert r != RepoMetaRepository(name="y", num_allowed_versions=3)
assert r != 5 and r != RepoMetaMetadataFile(type="custom", urls=[])
assert len({r, same, RepoMetaRepository(name="y")}) == 2
r.__init__(name="again")
assert r.name == "x", "a second __init__ leaves the record as it was"

assert error_of(lambda: RepoMetaRepository("x"))[0] == "TypeError"
assert error_of(lambda: RepoMetaRepository(name=5)) == (
    "ValidationError", "1 validation error for RepoMetaRepository: name: expected string, got int")
assert error_of(lambda: RepoMetaRepository(name="x", zzz=1)) == (
    "ValidationError", "1 validation error for RepoMetaRepository: zzz: extra fields not permitted")
assert error_of(lambda: WIMInfo(image_count=0))[1].startswith("8 validation errors for WIMInfo: ")

# Nested records: given as dicts or objects, handed out as objects of their own classes.
dep = dict(productAction="setup", requiredProductId="b", requiredAction="setup")
p = RepoMetaPackage(url="a", size=1, product_id="x", product_version="1", package_version="2",
                    product_dependencies=[dep])
assert type(p.product_dependencies[0]) is RepoMetaProductDependency
assert p.product_dependencies[0] == RepoMetaProductDependency(**dep)
assert repr(p).startswith("RepoMetaPackage(url='a', size=1, md5_hash='', ") and (
    "product_dependencies=[{'productAction': 'setup', 'requiredProductId': 'b', " in repr(p)), p
p.product_dependencies = [RepoMetaProductDependency(productAction="once", requiredProductId="c",
                                                    requiredAction="setup")]
assert p.product_dependencies[0].productAction == "once"
p.compatibility = [RepoMetaPackageCompatibility.from_string("linux-x64")]
assert p.compatibility == [RepoMetaPackageCompatibility(os="linux", arch="x64")]
assert type(p.compatibility[0]) is RepoMetaPackageCompatibility
assert hash(p.compatibility[0]) == hash(RepoMetaPackageCompatibility(os="linux", arch="x64"))

# A method called on an object that is not of its class, or on one made by __new__ alone
# (it holds no record until __init__ runs).
other = RepoMetaRepository(name="x")
blank = RepoMetaRepository.__new__(RepoMetaRepository)
methods = [("__repr__", ()), ("__hash__", ()), ("__eq__", (other,)), ("__getattr__", ("name",)),
           ("__setattr__", ("name", "q"))]
for cls, self in [(RepoMetaPackage, other), (RepoMetaPackage, 5), (RepoMetaPackage, None),
                  (RepoMetaRepository, blank)]:
    for method, args in methods:
        kind, text = error_of(lambda: getattr(cls, method)(self, *args))
        assert kind == "TypeError", (cls, method, self, kind, text)
        assert self is not blank or text == "'RepoMetaRepository' object is not initialised", text
assert other.name == "x"
assert error_of(lambda: RepoMetaPackage.__init__(other, url="a"))[0] == "TypeError"
assert error_of(lambda: other == blank) == ("TypeError",
                                            "'RepoMetaRepository' object is not initialised")
assert error_of(lambda: RepoMetaPackage(url=[blank])) == (
    "TypeError", "'RepoMetaRepository' object is not initialised")
RepoMetaRepository.__init__(blank, name="late")
assert blank.name == "late" and blank == RepoMetaRepository(name="late")
print("ok")
)PY")});
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "ok\n") << done.err;
}

}  // namespace
