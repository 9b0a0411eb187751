// The depot layer over the API layer and a file backend: its own record, checksums and side
// files against md5sum, zsync and rdiff, the workbench confined beneath its directory, and the
// package installer with its lock flag, defaults, scripts and hostile packages.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/Depotserver/depotserver.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/System/root.hpp"
#include "VEMO/Util/Product/product_package_source.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/file_backend_tree.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace fs = std::filesystem;

const char* const DEPOT_ID = "depot.test.local";

std::string own_user() { return ::getpwuid(::geteuid())->pw_name; }
std::string own_group() { return ::getgrgid(::getegid())->gr_name; }

// A depot over a file backend of its own: depot and workbench directories in the test's tree,
// files owned by the test's own user and group.
struct DepotFixture {
  support::TempDir root{"depotbe"};
  vemocommon::utils::ScopedEnv host{"VEMO_HOST_ID", DEPOT_ID};
  fs::path depotDir = root / "depot";
  fs::path workbench = root / "workbench";
  fs::path sysroot = root / "sysroot";
  fs::path scratch = root / "scratch";
  std::unique_ptr<FileBackend> file;
  std::unique_ptr<ExtendedConfigDataBackend> api;
  std::unique_ptr<DepotserverBackend> depot;

  explicit DepotFixture(bool withRecord = true) {
    for (const auto& d : {depotDir, workbench, sysroot, scratch}) fs::create_directories(d);
    file = support::fileBackendTree(root.path());
    api = std::make_unique<ExtendedConfigDataBackend>(file.get());
    if (!withRecord) return;
    addHost("VemoDepotserver", DEPOT_ID,
            Map{{"depotLocalUrl", Value("file://" + depotDir.string())},
                {"workbenchLocalUrl", Value("file://" + workbench.string())},
                {"isMasterDepot", Value(true)}});
    open();
  }
  void open() {
    depot = std::make_unique<DepotserverBackend>(api.get());
    depot->fileAdminGroup = own_group();
    depot->packageManager().clientDataUser = own_user();
    depot->packageManager().clientDataGroup = own_group();
  }
  void addHost(const std::string& type, const std::string& id, Map attributes = {}) {
    attributes.set("type", Value(type));
    attributes.set("id", Value(id));
    api->call("host_createObjects", {Node(Value(List{Value(attributes)}))});
  }
  Value call(const std::string& method, const CallArgs& args = {}, const CallKwargs& kw = {}) {
    return plain_value(depot->call(method, args, kw));
  }
  List objects(const std::string& prefix, const Map& filter) {
    List out;
    for (const auto& o : api->getObjectsOf(prefix, {}, filter)) out.push_back(Value(o->to_hash()));
    return out;
  }
  Value productOnDepot(const std::string& productId) {
    const List pods = objects("productOnDepot",
                              Map{{"productId", Value(productId)}, {"depotId", Value(DEPOT_ID)}});
    return pods.empty() ? Value() : pods.front();
  }
};

// A package source tree: the control file, client data and optional package scripts.
struct PackageTree {
  fs::path dir;
  PackageTree(const fs::path& where, const std::string& id, const std::string& version,
              const std::string& extraControl = "")
      : dir(where) {
    fs::create_directories(dir / "VEMO");
    fs::create_directories(dir / "CLIENT_DATA" / "sub");
    support::write_file(dir / "VEMO" / "control.toml",
                        "[Package]\nversion = \"1\"\n[Product]\ntype = \"localboot\"\nid = \"" +
                            id + "\"\nname = \"Demo\"\nversion = \"" + version +
                            "\"\npriority = 0\nsetupScript = \"setup.cmd\"\n" + extraControl);
    support::write_file(dir / "CLIENT_DATA" / "setup.cmd", "setup\r\n");
    support::write_file(dir / "CLIENT_DATA" / "sub" / "tool.bin", support::seeded_bytes(70000, 9));
  }
  void script(const std::string& name, const std::string& text) {
    support::write_file(dir / "VEMO" / name, text);
    ::chmod((dir / "VEMO" / name).c_str(), 0755);
  }
  std::string pack(const fs::path& out) {
    fs::create_directories(out);
    VEMO::Util::Product::ProductPackageSource source(dir.string(), std::nullopt, std::nullopt,
                                                     false, out.string(), "tar", "gzip");
    fs::remove(source.getPackageFile());
    const std::string made = source.pack();
    source.cleanup();
    return made;
  }
};

// A package whose client-data archive holds exactly the members given (name, kind f/d/l, data
// or link target), made by Python's tarfile, which writes what no packer of ours would.
std::string hostilePackage(const fs::path& out, const std::string& members_json) {
  const std::string script =
      "import io, json, sys, tarfile\n"
      "out, members = sys.argv[1], json.loads(sys.argv[2])\n"
      "def archive(entries):\n"
      "    buf = io.BytesIO()\n"
      "    with tarfile.open(fileobj=buf, mode='w:gz') as t:\n"
      "        for name, kind, value in entries:\n"
      "            ti = tarfile.TarInfo(name)\n"
      "            if kind == 'f':\n"
      "                data = value.encode(); ti.size = len(data); ti.mode = 0o644\n"
      "                t.addfile(ti, io.BytesIO(data))\n"
      "            elif kind == 'd':\n"
      "                ti.type = tarfile.DIRTYPE; ti.mode = 0o755; t.addfile(ti)\n"
      "            else:\n"
      "                ti.type = tarfile.SYMTYPE; ti.linkname = value; t.addfile(ti)\n"
      "    return buf.getvalue()\n"
      "control = '[Package]\\nversion = \"1\"\\n[Product]\\ntype = \"localboot\"\\n' \\\n"
      "          'id = \"evil\"\\nname = \"Evil\"\\nversion = \"1.0\"\\npriority = 0\\n'\n"
      "with tarfile.open(out, 'w') as outer:\n"
      "    for name, data in (('VEMO.tar.gz', archive([('control.toml', 'f', control)])),\n"
      "                       ('CLIENT_DATA.tar.gz', archive(members))):\n"
      "        ti = tarfile.TarInfo(name); ti.size = len(data)\n"
      "        outer.addfile(ti, io.BytesIO(data))\n";
  fs::create_directories(out);
  const std::string package = (out / "evil_1.0-1.vemo").string();
  const auto r = support::run({support::python(), "-c", script, package, members_json}, out);
  EXPECT_EQ(r.status, 0) << r.err;
  return package;
}

std::string md5_by_tool(const fs::path& file, const fs::path& scratch) {
  return support::run({"md5sum", file.string()}, scratch).out.substr(0, 32);
}

TEST(DepotserverBackend, NeedsItsOwnDepotRecord) {
  DepotFixture d(false);
  EXPECT_EQ(support::error_of<vemocommon::BackendMissingDataError>([&] { d.open(); }),
            "Backend missing data error: Depot 'depot.test.local' not found in backend");
  const auto error = support::error_of<vemocommon::BackendConfigurationError>(
      [&] { DepotserverPackageManager manager(d.api.get()); });
  EXPECT_EQ(error,
            "Backend configuration error: DepotserverPackageManager needs instance of "
            "DepotserverBackend as backend, got ExtendedConfigDataBackend");
}

TEST(DepotserverBackend, Md5SumFromSideFileOrComputed) {
  DepotFixture d;
  const fs::path f = d.depotDir / "pkg.vemo";
  support::write_file(f, "some package bytes");
  const std::string real = md5_by_tool(f, d.scratch);
  struct Case {
    std::optional<std::string> side;
    bool force;
    std::string expected;
  };
  const std::vector<Case> cases = {{std::nullopt, false, real},
                                   {std::string("precomputed\n"), false, "precomputed\n"},
                                   {std::string("precomputed\n"), true, real},
                                   {std::string(""), false, real}};
  for (const auto& c : cases) {
    fs::remove(f.string() + ".md5");
    if (c.side) support::write_file(f.string() + ".md5", *c.side);
    EXPECT_EQ(d.call("depot_getMD5Sum", {Node(Value(f.string())), Node(Value(c.force))}),
              Value(c.expected));
  }
  EXPECT_EQ(support::error_of<vemocommon::BackendIOError>([&] {
              d.call("depot_getMD5Sum", {Node(Value((d.depotDir / "nope").string()))});
            }).rfind("Backend I/O error: Failed to get md5sum: ", 0),
            0u);

  d.call("depot_createMd5SumFile", {Node(Value(f.string())), Node(Value(f.string() + ".md5"))});
  EXPECT_EQ(support::read_file(f.string() + ".md5"), real);
  struct stat st {};
  ASSERT_EQ(::stat((f.string() + ".md5").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(support::error_of<vemocommon::BackendIOError>([&] {
              d.call("depot_createZsyncFile", {Node(Value("/nonexistent/x")), Node(Value("/x"))});
            }),
            "Backend I/O error: File not found: /nonexistent/x");
}

TEST(DepotserverBackend, RsyncMethodsSpeakRdiffsFormat) {
  DepotFixture d;
  const fs::path old = d.depotDir / "old", neu = d.depotDir / "new";
  support::write_file(old, support::seeded_bytes(1 << 20, 5));
  std::string changed = support::read_file(old);
  changed.insert(5000, "inserted");
  support::write_file(neu, changed);
  const std::string text = d.call("depot_librsyncSignature", {Node(Value(old.string()))}).text();
  // Base64 in lines of 76 characters, each ended by a line feed.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::string joined;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    EXPECT_LE(end - at, 76u);
    if (end + 1 < text.size()) {
      EXPECT_EQ(end - at, 76u);
    }
    joined += text.substr(at, end - at);
    at = end + 1;
  }
  const auto sig = support::run({"rdiff", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8",
                                 "signature", old.string(), (d.scratch / "sig").string()},
                                d.scratch);
  ASSERT_EQ(sig.status, 0) << sig.err;
  EXPECT_TRUE(vemocommon::utils::base64_decode(joined) == support::read_file(d.scratch / "sig"));

  // The Base64 text and rdiff's raw bytes serve alike as the signature of a delta.
  for (const Value& signature :
       {Value(text), Value(vemocommon::Bytes(support::read_file(d.scratch / "sig")))}) {
    d.call("depot_librsyncDeltaFile", {Node(Value(neu.string())), Node(signature),
                                       Node(Value((d.scratch / "delta").string()))});
    const auto patched =
        support::run({"rdiff", "--force", "patch", old.string(), (d.scratch / "delta").string(),
                      (d.scratch / "out").string()},
                     d.scratch);
    ASSERT_EQ(patched.status, 0) << patched.err;
    EXPECT_TRUE(support::read_file(d.scratch / "out") == changed);
  }
  d.call("depot_librsyncPatchFile",
         {Node(Value(old.string())), Node(Value((d.scratch / "delta").string())),
          Node(Value((d.scratch / "ours").string()))});
  EXPECT_TRUE(support::read_file(d.scratch / "ours") == changed);

  // Equal paths are refused before any file is opened (none of these exists).
  const std::string a = (d.scratch / "a").string(), b = (d.scratch / "b").string();
  const std::string dotted = (d.scratch / "." / "a").string();
  struct Case {
    std::string method;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"depot_librsyncPatchFile", {a, b, dotted}, "oldfile and newfile are the same file"},
      {"depot_librsyncPatchFile", {a, b, b}, "deltafile and newfile are the same file"},
      {"depot_librsyncPatchFile", {a, dotted, b}, "oldfile and deltafile are the same file"},
      {"depot_librsyncDeltaFile", {a, "", dotted}, "filename and deltafile are the same file"}};
  for (const auto& c : cases) {
    CallArgs args;
    for (const auto& s : c.args) args.emplace_back(Value(s));
    const std::string error =
        support::error_of<vemocommon::BackendIOError>([&] { d.call(c.method, args); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // A delta of another file: the patch fails and writes nothing.
  support::write_file(d.scratch / "small", "tiny");
  const std::string error = support::error_of<vemocommon::BackendIOError>([&] {
    d.call("depot_librsyncPatchFile",
           {Node(Value((d.scratch / "small").string())),
            Node(Value((d.scratch / "delta").string())), Node(Value(a))});
  });
  EXPECT_EQ(error.rfind("Backend I/O error: Failed to patch file: ", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(a));
}

TEST(DepotserverBackend, WorkbenchPathsStayBeneathTheWorkbench) {
  DepotFixture d;
  fs::create_directories(d.root / "outside" / "pkg");
  fs::create_directory_symlink(d.root / "outside", d.workbench / "escape");
  fs::create_directories(d.workbench / "inner");
  const std::vector<std::string> refused = {"../outside/pkg", (d.root / "outside" / "pkg").string(),
                                            "escape/pkg", "inner/../../outside", "escape"};
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    const std::string error = support::error_of<vemocommon::ValueError>(
        [&] { d.call("workbench_buildPackage", {Node(Value(path))}); });
    EXPECT_EQ(error.rfind("Invalid package dir '", 0), 0u) << error;
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] {
                d.call("workbench_installPackage", {Node(Value(path))});
              }).rfind("Invalid package file '", 0),
              0u);
  }
  EXPECT_TRUE(support::directory_entries(d.root / "outside" / "pkg").empty());
  EXPECT_EQ(support::error_of<vemocommon::BackendIOError>(
                [&] { d.call("workbench_buildPackage", {Node(Value("missing"))}); }),
            "Backend I/O error: Package source dir '" + (d.workbench / "missing").string() +
                "' does not exist");
}

TEST(DepotserverBackend, WorkbenchBuildsAndInstallsWithSideFiles) {
  DepotFixture d;
  PackageTree tree(d.workbench / "demo", "demo", "1.0");
  VEMO::System::ScopedRootPrefix sysroot(d.sysroot.string());
  d.call("workbench_installPackage", {Node(Value("demo"))});
  const fs::path package = d.workbench / "demo" / "demo_1.0-1.vemo";
  ASSERT_TRUE(fs::exists(package));
  EXPECT_EQ(support::read_file(package.string() + ".md5"), md5_by_tool(package, d.scratch));
  // The zsync client finds every block of the package in the package itself.
  const auto z = support::run({"zsync", "-i", package.string(), "-o", (d.scratch / "copy").string(),
                               package.string() + ".zsync"},
                              d.scratch);
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_TRUE(support::read_file(d.scratch / "copy") == support::read_file(package));

  const Value pod = d.productOnDepot("demo");
  ASSERT_TRUE(pod.is_map());
  EXPECT_EQ(pod.as_map().at("locked"), Value(false));
  EXPECT_EQ(d.objects("product", Map{{"id", Value("demo")}}).size(), 1u);
  EXPECT_EQ(support::read_file(d.depotDir / "demo" / "setup.cmd"), "setup\r\n");
  const std::string content = support::read_file(d.depotDir / "demo" / "demo.files");
  EXPECT_NE(content.find("'sub/tool.bin' 70000 " +
                         md5_by_tool(d.depotDir / "demo" / "sub" / "tool.bin", d.scratch)),
            std::string::npos);

  // The content list is made anew and never lists itself.
  d.call("depot_createPackageContentFile", {Node(Value("demo"))});
  EXPECT_EQ(support::read_file(d.depotDir / "demo" / "demo.files").find("demo.files"),
            std::string::npos);
  EXPECT_EQ(support::error_of<vemocommon::BackendIOError>(
                [&] { d.call("depot_createPackageContentFile", {Node(Value("nothere"))}); }),
            "Backend I/O error: Product dir '" + (d.depotDir / "nothere").string() + "' not found");
}

TEST(DepotserverPackageManager, FailedInstallStaysLockedUntilForced) {
  DepotFixture d;
  VEMO::System::ScopedRootPrefix sysroot(d.sysroot.string());
  const fs::path marks = d.scratch / "marks";
  PackageTree bad(d.root / "src-bad", "demo", "2.0");
  bad.script("preinst", "#!/bin/sh\necho \"pre $DEPOT_ID [$OLD_PRODUCT_VERSION]\" >> " +
                            marks.string() + "\n");
  bad.script("postinst", "#!/bin/sh\necho post >> " + marks.string() + "\nexit 3\n");
  const std::string badPackage = bad.pack(d.root / "out-bad");
  const std::string error = support::error_of<vemocommon::BackendError>(
      [&] { d.call("depot_installPackage", {Node(Value(badPackage))}); });
  EXPECT_EQ(error.rfind("Backend error: Failed to install package '" + badPackage +
                            "' on depot 'depot.test.local': ",
                        0),
            0u)
      << error;
  EXPECT_EQ(support::read_lines(marks),
            (std::vector<std::string>{"pre depot.test.local []", "post"}));
  Value pod = d.productOnDepot("demo");
  ASSERT_TRUE(pod.is_map());
  EXPECT_EQ(pod.as_map().at("locked"), Value(true));
  EXPECT_EQ(pod.as_map().at("productVersion"), Value("2.0"));

  PackageTree good(d.root / "src-good", "demo", "2.0");
  good.script("preinst", "#!/bin/sh\necho \"pre $DEPOT_ID [$OLD_PRODUCT_VERSION]\" >> " +
                             marks.string() + "\n");
  const std::string goodPackage = good.pack(d.root / "out-good");
  const std::string locked = support::error_of<vemocommon::BackendError>(
      [&] { d.call("depot_installPackage", {Node(Value(goodPackage))}); });
  EXPECT_NE(locked.find("Product 'demo' currently locked on depot 'depot.test.local', use "
                        "argument 'force' to ignore"),
            std::string::npos)
      << locked;
  d.call("depot_installPackage", {Node(Value(goodPackage)), Node(Value(true))});
  EXPECT_EQ(d.productOnDepot("demo").as_map().at("locked"), Value(false));
  EXPECT_EQ(support::read_lines(marks).back(), "pre depot.test.local [2.0]");
}

TEST(DepotserverPackageManager, DependenciesOnTheDepot) {
  DepotFixture d;
  VEMO::System::ScopedRootPrefix sysroot(d.sysroot.string());
  PackageTree base(d.root / "base", "base", "1.0");
  const std::string basePackage = base.pack(d.root / "out-base");
  struct Case {
    std::string depends;
    std::string error;  // empty: installs
  };
  const std::vector<Case> cases = {
      {"{ package = \"nothere\" }", "Dependent package 'nothere' not installed"},
      {"{ package = \"base\" }", ""},
      {"{ package = \"base\", condition = \">=\", version = \"1.0-1\" }", ""},
      {"{ package = \"base\", condition = \">\", version = \"1.0-1\" }",
       "Unfulfilled package dependency {'package': 'base', 'condition': '>', 'version': "
       "'1.0-1'} (available version: 1.0-1)"}};
  d.call("depot_installPackage", {Node(Value(basePackage))});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depends);
    const std::string id = "app" + std::to_string(n++);
    PackageTree app(d.root / ("src-" + id), id, "1.0", "");
    // The dependency belongs to the package section.
    std::string control = support::read_file(app.dir / "VEMO" / "control.toml");
    control.replace(control.find("[Product]"), 0, "depends = [" + c.depends + "]\n");
    support::write_file(app.dir / "VEMO" / "control.toml", control);
    const std::string package = app.pack(d.root / ("out-" + id));
    const std::string error = support::error_of<vemocommon::BackendError>(
        [&] { d.call("depot_installPackage", {Node(Value(package))}); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(d.productOnDepot(id).as_map().at("locked"), Value(false));
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(d.productOnDepot(id).as_map().at("locked"), Value(true));
      EXPECT_FALSE(fs::exists(d.depotDir / id));
    }
  }
}

TEST(DepotserverPackageManager, HostilePackagesWriteNothingOutsideTheDepot) {
  DepotFixture d;
  VEMO::System::ScopedRootPrefix sysroot(d.sysroot.string());
  const fs::path victim = d.root / "victim";
  fs::create_directories(victim);
  // Refused, or (an absolute name, which the extraction takes as relative) kept inside.
  struct Case {
    std::string name, members;
    bool refused = true;
  };
  const std::vector<Case> cases = {
      {"member ../x", R"([["../x", "f", "escaped"]])"},
      {"link to /etc and a file through it",
       R"([["lnk", "l", "/etc"], ["lnk/vemo-depot-test", "f", "x"]])"},
      {"link to a victim and a file through it",
       R"([["lnk", "l", ")" + victim.string() + R"("], ["lnk/planted", "f", "x"]])"},
      {"absolute member", R"([[")" + (victim / "abs").string() + R"(", "f", "x"]])", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = hostilePackage(d.root / "out-evil", c.members);
    const std::string error = support::error_of<vemocommon::BackendError>(
        [&] { d.call("depot_installPackage", {Node(Value(package))}); });
    if (c.refused)
      EXPECT_EQ(error.rfind("Backend error: Failed to install package", 0), 0u) << error;
    else
      EXPECT_TRUE(fs::exists(d.depotDir / "evil" / fs::path(victim / "abs").relative_path()));
    EXPECT_FALSE(fs::exists(d.root / "x"));
    EXPECT_FALSE(fs::exists(d.depotDir / "x"));
    EXPECT_FALSE(fs::exists("/etc/vemo-depot-test"));
    EXPECT_TRUE(support::directory_entries(victim).empty());
    d.call("depot_uninstallPackage", {Node(Value("evil")), Node(Value(true))});
  }
  // A truncated package fails the same way.
  PackageTree tree(d.root / "src", "demo", "1.0");
  const std::string package = tree.pack(d.root / "out");
  const std::string whole = support::read_file(package);
  support::write_file(package, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(support::error_of<vemocommon::BackendError>([&] {
              d.call("depot_installPackage", {Node(Value(package))});
            }).rfind("Backend error: Failed to install package", 0),
            0u);
  EXPECT_EQ(support::error_of<vemocommon::BackendError>([&] {
              d.call("depot_installPackage", {Node(Value((d.root / "none.vemo").string()))});
            }),
            "Backend error: Failed to install package '" + (d.root / "none.vemo").string() +
                "' on depot 'depot.test.local': Backend I/O error: Package file '" +
                (d.root / "none.vemo").string() + "' does not exist or can not be accessed.");
}

TEST(DepotserverPackageManager, PropertyDefaultsOfTheDepotAndItsClients) {
  DepotFixture d;
  VEMO::System::ScopedRootPrefix sysroot(d.sysroot.string());
  const std::string properties =
      "[[ProductProperty]]\ntype = \"unicode\"\nname = \"lang\"\nvalues = [\"a\", \"b\"]\n"
      "default = [\"a\"]\neditable = false\n"
      "[[ProductProperty]]\ntype = \"bool\"\nname = \"flag\"\ndefault = [false]\n"
      "[[ProductProperty]]\ntype = \"unicode\"\nname = \"free\"\neditable = true\n"
      "default = [\"x\"]\n";
  PackageTree tree(d.root / "src", "demo", "1.0", properties);
  const std::string package = tree.pack(d.root / "out");

  // Clients of this depot with values the package's properties no longer allow.
  d.api->call("config_createUnicode", {Node(Value("clientconfig.depot.id"))},
              {{"possibleValues", Node(Value(List{Value(DEPOT_ID)}))},
               {"defaultValues", Node(Value(List{Value(DEPOT_ID)}))}});
  d.addHost("VemoClient", "client1.test.local");
  // The client's states name the package's properties, which exist once it was installed.
  d.call("depot_installPackage", {Node(Value(package))});
  struct Wanted {
    Value given;
    Value depotLang;
  };
  const std::vector<Wanted> cases = {
      {Value(Map{{"lang", Value(List{Value("c")})}}), Value(List{Value("a")})},
      {Value(Map{{"lang", Value(List{Value("b"), Value("c")})}}), Value(List{Value("b")})},
      {Value(Map{{"other", Value(List{Value("b")})}}), Value(List{Value("a")})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.display());
    const auto states = [&](const std::string& object) {
      return d.objects("productPropertyState",
                       Map{{"productId", Value("demo")}, {"objectId", Value(object)}});
    };
    const List existing = states("client1.test.local");
    if (!existing.empty())
      d.api->call("productPropertyState_deleteObjects", {Node(Value(existing))});
    d.api->call("productPropertyState_createObjects",
                {Node(Value(List{Value(Map{{"type", Value("ProductPropertyState")},
                                           {"productId", Value("demo")},
                                           {"propertyId", Value("lang")},
                                           {"objectId", Value("client1.test.local")},
                                           {"values", Value(List{Value("A"), Value("zzz")})}}),
                                 Value(Map{{"type", Value("ProductPropertyState")},
                                           {"productId", Value("demo")},
                                           {"propertyId", Value("flag")},
                                           {"objectId", Value("client1.test.local")},
                                           {"values", Value(List{Value("TRUE")})}})}))});
    d.call("depot_installPackage", {Node(Value(package)), Node(Value(true)), Node(c.given)});
    std::map<std::string, Value> depotValues, clientValues;
    for (const Value& s : states(DEPOT_ID))
      depotValues[s.as_map().at("propertyId").text()] = s.as_map().at("values");
    for (const Value& s : states("client1.test.local"))
      clientValues[s.as_map().at("propertyId").text()] = s.as_map().at("values");
    EXPECT_EQ(depotValues["lang"], c.depotLang);
    EXPECT_EQ(depotValues["free"], Value(List{Value("x")}));
    EXPECT_EQ(clientValues["lang"], Value(List{Value("a")}));
    EXPECT_EQ(clientValues["flag"], Value(List{Value(true)}));
  }
}

TEST(DepotserverPackageManager, UpgradeKeepsOnlyHeldProductVersions) {
  DepotFixture d;
  VEMO::System::ScopedRootPrefix sysroot(d.sysroot.string());
  // Another depot holds 1.0 as well; 0.9 is held by none once this depot moves on.
  d.addHost("VemoDepotserver", "other.test.local",
            Map{{"depotLocalUrl", Value("file:///nonexistent")}, {"isMasterDepot", Value(true)}});
  for (const std::string version : {"0.9", "1.0"}) {
    PackageTree tree(d.root / ("src" + version), "demo", version);
    d.call("depot_installPackage", {Node(Value(tree.pack(d.root / ("out" + version))))});
  }
  d.api->call("productOnDepot_createObjects",
              {Node(Value(List{Value(Map{{"type", Value("ProductOnDepot")},
                                         {"productId", Value("demo")},
                                         {"productType", Value("LocalbootProduct")},
                                         {"productVersion", Value("1.0")},
                                         {"packageVersion", Value("1")},
                                         {"depotId", Value("other.test.local")}})}))});
  PackageTree next(d.root / "src2", "demo", "2.0");
  d.call("depot_installPackage", {Node(Value(next.pack(d.root / "out2")))});
  List versions;
  for (const Value& p : d.objects("product", Map{{"id", Value("demo")}}))
    versions.push_back(p.as_map().at("productVersion"));
  std::sort(versions.begin(), versions.end(),
            [](const Value& a, const Value& b) { return a.text() < b.text(); });
  EXPECT_EQ(versions, (List{Value("1.0"), Value("2.0")}));
}

TEST(DepotserverPackageManager, UninstallRemovesTheDirectoryInAnyCaseAndGuardsUse) {
  DepotFixture d;
  VEMO::System::ScopedRootPrefix sysroot(d.sysroot.string());
  PackageTree tree(d.root / "src", "demo", "1.0");
  const std::string package = tree.pack(d.root / "out");
  d.call("depot_installPackage", {Node(Value(package))});
  fs::create_directories(d.depotDir / "DEMO");
  fs::create_directories(d.depotDir / "demo2");

  d.api->call("config_createBool", {Node(Value("allow_to_remove_package_in_use"))},
              {{"defaultValues", Node(Value(List{Value(false)}))}});
  d.api->call("config_createUnicode", {Node(Value("clientconfig.depot.id"))},
              {{"possibleValues", Node(Value(List{Value(DEPOT_ID)}))},
               {"defaultValues", Node(Value(List{Value(DEPOT_ID)}))}});
  d.addHost("VemoClient", "client1.test.local");
  d.api->call("productOnClient_createObjects",
              {Node(Value(List{Value(Map{{"type", Value("ProductOnClient")},
                                         {"productId", Value("demo")},
                                         {"productType", Value("LocalbootProduct")},
                                         {"clientId", Value("client1.test.local")},
                                         {"installationStatus", Value("installed")},
                                         {"actionRequest", Value("none")}})}))});
  const std::string error = support::error_of<vemocommon::BackendError>(
      [&] { d.call("depot_uninstallPackage", {Node(Value("demo"))}); });
  EXPECT_EQ(error,
            "Backend error: Failed to uninstall product 'demo' on depot 'depot.test.local': "
            "Backend referential integrity error: Product 'demo' currently installed on 1 "
            "clients action requests set on 0 clients, use argument 'force' to ignore");
  EXPECT_TRUE(fs::exists(d.depotDir / "demo"));

  d.call("depot_uninstallPackage", {Node(Value("demo")), Node(Value(true))});
  EXPECT_TRUE(d.productOnDepot("demo").is_null());
  EXPECT_FALSE(fs::exists(d.depotDir / "demo"));
  EXPECT_FALSE(fs::exists(d.depotDir / "DEMO"));
  EXPECT_TRUE(fs::exists(d.depotDir / "demo2"));
  EXPECT_NE(support::error_of<vemocommon::BackendError>([&] {
              d.call("depot_uninstallPackage", {Node(Value("demo"))});
            }).find("Product 'demo' is not installed on depot 'depot.test.local'"),
            std::string::npos);
}

}  // namespace

namespace {

// The dispatch files of a manager over the fixture's file backend.
void writeManagerFiles(const DepotFixture& d) {
  fs::create_directories(d.root / "backends");
  resetBackendConfigCache();
  resetDispatchRulesCache();
  support::write_file(d.root / "backends" / "file.conf",
                      "module = 'File'\nconfig = {'baseDir': '" + (d.root / "config").string() +
                          "', 'hostKeyFile': '" + (d.root / "pckeys").string() +
                          "', 'fileUserName': '" + own_user() + "', 'fileGroupName': '" +
                          own_group() + "'}\n");
  support::write_file(d.root / "dispatch.conf", ".* : file\n");
}

TEST(DepotserverBackend, ManagerBuildsTheDepotLayerAboveTheApiLayer) {
  DepotFixture d;
  writeManagerFiles(d);
  ManagerArgs args;
  args.options = Map{{"dispatchConfigFile", Value((d.root / "dispatch.conf").string())},
                     {"backendConfigDir", Value((d.root / "backends").string())},
                     {"extensionConfigDir", Value("")},
                     {"depotBackend", Value(true)},
                     {"hostControlBackend", Value(false)},
                     {"hostControlSafeBackend", Value(false)}};
  BackendManager manager(args);
  EXPECT_EQ(manager.layerNames(),
            (std::vector<std::string>{"BackendDispatcher", "ExtendedConfigDataBackend",
                                      "DepotserverBackend"}));
  const Value usage =
      plain_value(manager.call("depot_getDiskSpaceUsage", {Node(Value(d.depotDir.string()))}));
  EXPECT_GT(usage.as_map().at("capacity").as_int(), 0);
  // Every method of the layer below stays reachable.
  EXPECT_EQ(plain_value(manager.call("host_getIdents", {Node(Value("unicode"))}, {})),
            Value(List{Value(DEPOT_ID)}));
}

}  // namespace

namespace {

TEST(DepotserverBackend, HostKeyTextAsItIs) {
  DepotFixture d;
  d.depot->sshRsaPublicKeyFile = (d.scratch / "key.pub").string();
  EXPECT_THROW(d.call("depot_getHostRSAPublicKey"), vemocommon::OSError);
  support::write_file(d.scratch / "key.pub", "ssh-rsa AAAAB3Nza srv@test\n");
  EXPECT_EQ(d.call("depot_getHostRSAPublicKey"), Value("ssh-rsa AAAAB3Nza srv@test\n"));
}

}  // namespace

namespace {

TEST(DepotserverPackageManager, InstallationLogsCarryThePackageInstallContext) {
  DepotFixture d;
  VEMO::System::ScopedRootPrefix sysroot(d.sysroot.string());
  PackageTree tree(d.root / "src", "demo", "1.0");
  const std::string package = tree.pack(d.root / "out");
  auto& log = vemocommon::logging::get_logger("vemo.general");
  const int level = log.level();
  log.set_level(vemocommon::logging::INFO);
  auto capture = std::make_shared<support::CaptureHandler>();
  log.add_handler(capture);
  d.call("depot_installPackage", {Node(Value(package))});
  log.remove_handler(capture);
  log.set_level(level);
  std::size_t seen = 0;
  for (const auto& record : capture->records) {
    if (record.msg != "Creating product in backend" && record.msg != "Unpacking package files")
      continue;
    ++seen;
    const Value* instance = record.context.find("instance");
    ASSERT_NE(instance, nullptr) << record.msg;
    EXPECT_EQ(*instance, Value("package_install"));
  }
  EXPECT_EQ(seen, 2u);
  // Outside the installation the context is gone again.
  EXPECT_EQ(vemocommon::logging::current_context().find("instance"), nullptr);
}

}  // namespace

namespace {

struct DepotUsers : AuthenticationModule {
  std::unique_ptr<AuthenticationModule> get_instance() const override {
    return std::make_unique<DepotUsers>();
  }
  void authenticate(const std::string& u, const std::string& p) override {
    if (!((u == "admin" && p == "secret") || (u == "user" && p == "secret")))
      throw vemocommon::BackendAuthenticationError("Authentication failure");
  }
  GroupNames get_groupnames(const std::string& u) override {
    return u == "admin" ? GroupNames{"vemoadmin"} : GroupNames{"staff"};
  }
  std::string get_admin_groupname() override { return "vemoadmin"; }
  GroupNames get_read_only_groupnames() override { return {}; }
};

// The depot's methods read and write server paths as the service's user: without an ACL file
// only administrators reach them.
TEST(DepotserverBackend, DefaultAccessRulesKeepTheDepotMethodsForAdministrators) {
  DepotFixture d;
  writeManagerFiles(d);
  support::write_file(d.depotDir / "f", "data");
  const auto call = [&](const std::string& user) {
    ManagerArgs further;
    further.auth_module = std::make_shared<DepotUsers>();
    further.options =
        Map{{"hostControlBackend", Value(false)}, {"hostControlSafeBackend", Value(false)}};
    auto manager = backendManagerFactory(user, "secret", (d.root / "dispatch.conf").string(),
                                         (d.root / "backends").string(), "", "", DEPOT_ID, {},
                                         nullptr, further);
    return plain_value(
        manager->call("depot_getMD5Sum", {Node(Value((d.depotDir / "f").string()))}));
  };
  EXPECT_EQ(call("admin"), Value("8d777f385d3dfec8815d20f7496026dc"));
  EXPECT_THROW(call("user"), vemocommon::BackendPermissionDeniedError);
}

}  // namespace
