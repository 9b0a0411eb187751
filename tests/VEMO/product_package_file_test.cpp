// Product package files installed on a depot from packages the packer made: metadata, package
// scripts (rewritten and run with the product's environment), client data with its content file
// and rights, server data below the root, unpacking into a source tree; and what a hostile
// package or temporary directory must never achieve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "VEMO/System/root.hpp"
#include "VEMO/Util/Product/product_package_file.hpp"
#include "VEMO/Util/Product/product_package_source.hpp"
#include "VEMO/Util/util.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/random.hpp"

namespace {

namespace fs = std::filesystem;
using VEMO::Util::Product::ProductPackageFile;
using VEMO::Util::Product::ProductPackageSource;
using VEMO::Util::Product::rewritePackageScript;

unsigned ppft_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A package source tree and the depot it is installed into; the client data's owner and group
// are this process's own, so the rights step runs as any user.
struct PpftDepot {
  support::TempDir root{"ppft"};
  fs::path src = root / "src";
  fs::path tmp = root / "tmp";
  fs::path depot = root / "depot";
  fs::path sysroot = root / "sysroot";
  PpftDepot() {
    for (const auto& d : {src / "VEMO", src / "CLIENT_DATA" / "sub", tmp, depot, sysroot})
      fs::create_directories(d);
    support::write_file(src / "VEMO" / "control.toml",
                        "[Package]\nversion = \"4\"\n[Product]\ntype = \"localboot\"\n"
                        "id = \"demo\"\nname = \"Demo\"\nversion = \"2.1\"\npriority = 0\n"
                        "setupScript = \"demo_setup.cmd\"\n");
    support::write_file(src / "CLIENT_DATA" / "demo_setup.cmd", "setup\r\n");
    support::write_file(src / "CLIENT_DATA" / "sub" / "tool.exe", support::seeded_bytes(9000, 5));
    ::chmod((src / "CLIENT_DATA" / "sub" / "tool.exe").c_str(), 0755);
  }
  std::string pack(const std::string& format = "cpio", const std::string& compression = "gzip") {
    fs::create_directories(root / "out");
    ProductPackageSource source(src.string(), tmp.string(), std::nullopt, false,
                                (root / "out").string(), format, compression);
    fs::remove(source.getPackageFile());
    const std::string made = source.pack();
    source.cleanup();
    return made;
  }
  std::unique_ptr<ProductPackageFile> open(const std::string& package) {
    auto file = std::make_unique<ProductPackageFile>(package, tmp.string());
    file->clientDataUser = ::getpwuid(::geteuid())->pw_name;
    file->clientDataGroup = ::getgrgid(::getegid())->gr_name;
    return file;
  }
  std::vector<std::string> unpack_dirs() const { return support::directory_entries(tmp); }
};

TEST(ProductPackageScript, PythonBecomesVemoPythonAndDosLineEndsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"#!/usr/bin/python3\nprint(1)\n", "#!/usr/bin/vemo-python\nprint(1)\n"},
      {"#!/usr/bin/env python3\r\nimport os\r\n", "#!/usr/bin/env vemo-python\nimport os\n"},
      {"#!/usr/bin/env python -u\n", "#!/usr/bin/env vemo-python -u\n"},
      // The whole file, as written: a later line naming python as a word changes too.
      {"#!/bin/sh\nexec python script.py\n", "#!/bin/sh\nexec vemo-python script.py\n"},
      {"#!/bin/sh\nmypython x\npython3x y\n/opt/python\n",
       "#!/bin/sh\nmypython x\npython3x y\n/opt/vemo-python\n"},
      {"python3 x\r\n", "python3 x\r\n"},  // no "#!": left alone
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rewritePackageScript(in), out) << in;
}

TEST(ProductPackageFile, InstallsClientDataWithContentFileAndRightsAndServerDataBelowTheRoot) {
  for (const auto& [format, compression] :
       std::vector<std::pair<std::string, std::string>>{{"cpio", "gzip"}, {"tar", "bzip2"}}) {
    SCOPED_TRACE(format + "/" + compression);
    PpftDepot d;
    fs::create_directories(d.src / "SERVER_DATA" / "etc");
    support::write_file(d.src / "SERVER_DATA" / "etc" / "demo.conf", "server\n");
    const std::string package = d.pack(format, compression);
    VEMO::System::ScopedRootPrefix root(d.sysroot.string());
    auto file = d.open(package);
    file->install(d.depot.string());

    const fs::path product = d.depot / "demo";
    EXPECT_EQ(ppft_mode(product), 02770u);
    EXPECT_EQ(support::read_file(product / "demo_setup.cmd"), "setup\r\n");
    EXPECT_EQ(ppft_mode(product / "sub"), 02770u);
    EXPECT_EQ(ppft_mode(product / "sub" / "tool.exe"), 0770u);
    EXPECT_EQ(ppft_mode(product / "demo_setup.cmd"), 0660u);
    EXPECT_EQ(support::read_file(d.sysroot / "etc" / "demo.conf"), "server\n");
    // Each file line of the content file holds the MD5 md5sum gives.
    const std::string content = support::read_file(product / "demo.files");
    const auto md5 =
        support::run({"md5sum", (product / "sub" / "tool.exe").string()}, d.root.path());
    EXPECT_NE(content.find("f 'sub/tool.exe' 9000 " + md5.out.substr(0, 32)), std::string::npos)
        << content;
    EXPECT_EQ(file->getClientDataFiles().back(), "demo.files");
    EXPECT_TRUE(d.unpack_dirs().empty());
  }
}

// Special bits as the depot keeps them: setgid on the client data's directories, so that what is
// created below them gets the product's group; never setuid, setgid or sticky on a file, sticky
// on a directory, or anything in the server data. Every other extraction keeps none.
TEST(ProductPackageFile, OnlyTheDepotsClientDataDirectoriesKeepSetgid) {
  for (const auto& [format, compression] :
       std::vector<std::pair<std::string, std::string>>{{"cpio", "gzip"}, {"tar", "gzip"}}) {
    SCOPED_TRACE(format);
    PpftDepot d;
    const fs::path client = d.src / "CLIENT_DATA";
    fs::create_directories(client / "shared");
    fs::create_directories(client / "scratch");
    fs::create_directories(d.src / "SERVER_DATA" / "srv");
    support::write_file(client / "shared" / "run.sh", "#!/bin/sh\n");
    support::write_file(d.src / "SERVER_DATA" / "srv" / "run", "#!/bin/sh\n");
    const std::pair<fs::path, unsigned> recorded[] = {
        {client / "shared", 02755},
        {client / "scratch", 03755},
        {client / "sub" / "tool.exe", 04755},
        {client / "shared" / "run.sh", 02755},
        {d.src / "SERVER_DATA" / "srv", 02755},
        {d.src / "SERVER_DATA" / "srv" / "run", 04755}};
    for (const auto& [path, mode] : recorded) ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    const std::string package = d.pack(format, compression);
    VEMO::System::ScopedRootPrefix root(d.sysroot.string());
    auto file = d.open(package);
    file->getMetaData();
    file->setClientDataDir(d.depot.string());
    file->extractData();
    const fs::path product = d.depot / "demo";
    EXPECT_EQ(ppft_mode(product / "shared"), 02755u);
    EXPECT_EQ(ppft_mode(product / "scratch"), 02755u);
    EXPECT_EQ(ppft_mode(product / "sub" / "tool.exe"), 0755u);
    EXPECT_EQ(ppft_mode(product / "shared" / "run.sh"), 0755u);
    EXPECT_EQ(ppft_mode(d.sysroot / "srv"), 0755u);
    EXPECT_EQ(ppft_mode(d.sysroot / "srv" / "run"), 0755u);
    file->cleanup();

    const fs::path unpacked = d.root / "unpacked";
    fs::create_directories(unpacked);
    file->unpackSource(unpacked.string());
    EXPECT_EQ(ppft_mode(unpacked / "CLIENT_DATA" / "shared"), 0755u);
    EXPECT_EQ(ppft_mode(unpacked / "CLIENT_DATA" / "sub" / "tool.exe"), 0755u);
    file->cleanup();
  }
}

TEST(ProductPackageFile, RightsNeverReachWhatALinkInTheClientDataNames) {
  PpftDepot d;
  const fs::path victim = d.root / "victim";
  fs::create_directories(victim);
  fs::create_directories(victim);
  support::write_file(victim / "secret", "x");
  ::chmod((victim / "secret").c_str(), 0644);
  ::chmod(victim.c_str(), 0755);
  auto file = d.open(d.pack());
  file->setClientDataDir(d.depot.string());
  file->getMetaData();
  file->extractData();
  // A link planted among the client data, to a directory and to a file outside the depot.
  fs::create_symlink(victim, d.depot / "demo" / "x");
  fs::create_symlink(victim / "secret", d.depot / "demo" / "y");
  file->setAccessRights();
  EXPECT_EQ(ppft_mode(victim), 0755u);
  EXPECT_EQ(ppft_mode(victim / "secret"), 0644u);
  EXPECT_TRUE(fs::is_symlink(d.depot / "demo" / "x"));
  EXPECT_EQ(ppft_mode(d.depot / "demo" / "sub" / "tool.exe"), 0770u);
  file->cleanup();
}

// A depot without the daemon's user or the file admins' group: the failure names the missing one
// and the command that makes it, and nothing of the client data changes owner.
TEST(ProductPackageFile, AMissingUserOrGroupIsNamedWithHowToCreateIt) {
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  const std::string group = ::getgrgid(::getegid())->gr_name;
  const struct {
    std::string user, group, expected;
    bool as_root_only;
  } cases[] = {
      {user, "vemo-no-such-group",
       "Group 'vemo-no-such-group' does not exist; the client-data files of a depot belong to "
       "it. Create it with: groupadd --system vemo-no-such-group",
       false},
      {"vemo-no-such-user", group,
       "User 'vemo-no-such-user' does not exist; it owns the client-data files of a depot. Create "
       "it with: useradd --system --no-create-home --shell /bin/false vemo-no-such-user",
       true},
  };
  for (const auto& c : cases) {
    if (c.as_root_only && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.expected);
    PpftDepot d;
    auto file = d.open(d.pack());
    file->clientDataUser = c.user;
    file->clientDataGroup = c.group;
    file->setClientDataDir(d.depot.string());
    file->getMetaData();
    file->extractData();
    try {
      file->setAccessRights();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(std::string(e.what()), testing::HasSubstr(c.expected));
    }
  }
}

TEST(ProductPackageFile, APlantedUnpackDirectoryIsNeverUsed) {
  PpftDepot d;
  auto file = d.open(d.pack());
  vemocommon::utils::set_random_seed(99);
  const fs::path planted = d.tmp / (".vemo.unpack." + VEMO::Util::randomString(5));
  fs::create_directories(planted);
  fs::create_symlink(d.root / "elsewhere", planted / "VEMO");
  vemocommon::utils::set_random_seed(99);
  file->getMetaData();
  vemocommon::utils::set_random_seed(std::nullopt);
  EXPECT_NE(file->tmpUnpackDir, planted.string());
  EXPECT_FALSE(fs::exists(d.root / "elsewhere"));
  EXPECT_EQ(support::directory_entries(planted), std::vector<std::string>{"VEMO"});
  EXPECT_EQ(ppft_mode(file->tmpUnpackDir), 0700u);
  file->cleanup();
}

TEST(ProductPackageFile, PackageScriptsRunRewrittenWithTheProductsEnvironment) {
  PpftDepot d;
  support::write_file(d.src / "VEMO" / "postinst",
                      "#!/usr/bin/env python3\r\nimport os\r\nprint(os.environ['PRODUCT_ID'])\r\n");
  support::write_file(d.src / "VEMO" / "preinst", "echo pre $PRODUCT_VERSION $EXTRA\nexit 0\n");
  support::FakeTools fakes;
  // vemo-python as a recording stand-in: its arguments and the product's variables.
  const fs::path record = d.root / "vemo-python.record";
  support::write_file(
      fakes.dir() / "vemo-python",
      "#!/bin/sh\n{ echo \"$@\"; echo \"$PRODUCT_ID $PRODUCT_TYPE "
      "$PRODUCT_VERSION $PACKAGE_VERSION $CLIENT_DATA_DIR\"; head -c 200 \"$1\"; } > " +
          record.string() + "\necho ran\n");
  ::chmod((fakes.dir() / "vemo-python").c_str(), 0755);
  auto file = d.open(d.pack());
  file->setClientDataDir(d.depot.string());
  file->getMetaData();
  EXPECT_EQ(file->runPreinst({{"EXTRA", "given"}}),
            (std::vector<std::string>{"pre 2.1 given", ""}));
  // execute keeps the empty piece after the last line feed.
  EXPECT_EQ(file->runPostinst(), (std::vector<std::string>{"ran", ""}));
  const std::string seen = support::read_file(record);
  EXPECT_NE(seen.find("demo LocalbootProduct 2.1 4 " + (d.depot / "demo").string()),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("#!/usr/bin/env vemo-python\nimport os\n"), std::string::npos) << seen;
  file->cleanup();
}

TEST(ProductPackageFile, AFailingScriptFailsWithItsOutputAndTheUnpackDirectoryGoes) {
  PpftDepot d;
  support::write_file(d.src / "VEMO" / "preinst", "#!/bin/sh\necho broken\nexit 3\n");
  auto file = d.open(d.pack());
  file->setClientDataDir(d.depot.string());
  file->getMetaData();
  const std::string error =
      support::error_of<vemocommon::RuntimeError>([&] { file->runPreinst(); });
  EXPECT_TRUE(error.starts_with("Failed to execute package script 'preinst' of package '" +
                                file->packageFile + "': "))
      << error;
  EXPECT_NE(error.find("broken"), std::string::npos) << error;
  EXPECT_TRUE(d.unpack_dirs().empty());
}

TEST(ProductPackageFile, TheCustomMetadataReplacesTheBase) {
  PpftDepot d;
  fs::create_directories(d.src / "VEMO.abc");
  support::write_file(d.src / "VEMO.abc" / "control.toml",
                      "[Package]\nversion = \"9\"\n[Product]\ntype = \"netboot\"\nid = \"demo\"\n"
                      "name = \"Custom\"\nversion = \"2.1\"\npriority = 0\n");
  ProductPackageSource source(d.src.string(), d.tmp.string(), "abc");
  const std::string package = source.pack();
  source.cleanup();
  auto file = d.open(package);
  auto* control = file->getMetaData();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->getProduct()->getName(), vemocommon::Value("Custom"));
  EXPECT_EQ(file->getMetaData(), nullptr);  // read once
  file->cleanup();
}

TEST(ProductPackageFile, MoreThanTwoClientDataArchivesFailTheExtraction) {
  PpftDepot d;
  const fs::path inner = d.root / "inner";
  fs::create_directories(inner / "VEMO");
  support::write_file(inner / "VEMO" / "control.toml",
                      support::read_file(d.src / "VEMO" / "control.toml"));
  ASSERT_EQ(support::run({"tar", "-C", (inner / "VEMO").string(), "-cf",
                          (inner / "VEMO.tar").string(), "control.toml"},
                         d.root.path())
                .status,
            0);
  for (const char* name : {"CLIENT_DATA.tar", "CLIENT_DATA.a.tar", "CLIENT_DATA.b.tar"})
    ASSERT_EQ(support::run({"tar", "-C", (inner / "VEMO").string(), "-cf", (inner / name).string(),
                            "control.toml"},
                           d.root.path())
                  .status,
              0);
  const fs::path package = d.root / "three.vemo";
  ASSERT_EQ(support::run({"tar", "-C", inner.string(), "-cf", package.string(), "VEMO.tar",
                          "CLIENT_DATA.tar", "CLIENT_DATA.a.tar", "CLIENT_DATA.b.tar"},
                         d.root.path())
                .status,
            0);
  auto file = d.open(package.string());
  file->setClientDataDir(d.depot.string());
  file->getMetaData();
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { file->extractData(); }),
            "Failed to extract data from package '" + package.string() +
                "': More than two client-data archives found");
  EXPECT_TRUE(d.unpack_dirs().empty());
  EXPECT_FALSE(fs::exists(d.depot / "demo"));
}

TEST(ProductPackageFile, MissingPiecesAreNamed) {
  PpftDepot d;
  using vemocommon::OSError;
  using vemocommon::ValueError;
  EXPECT_EQ(
      support::error_of<OSError>([&] { ProductPackageFile((d.root / "none.vemo").string()); }),
      "Package file '" + (d.root / "none.vemo").string() + "' not found");
  auto file = d.open(d.pack());
  EXPECT_EQ(support::error_of<ValueError>([&] { file->getProductClientDataDir(); }),
            "Metadata not present");
  file->getMetaData();
  EXPECT_EQ(support::error_of<ValueError>([&] { file->deleteProductClientDataDir(); }),
            "Client data dir not set");
  file->cleanup();
  // Not a package at all: the wrapped error, nothing left behind.
  support::write_file(d.root / "plain.vemo", "no archive");
  auto plain = d.open((d.root / "plain.vemo").string());
  const std::string error =
      support::error_of<vemocommon::RuntimeError>([&] { plain->getMetaData(); });
  EXPECT_TRUE(error.starts_with("Failed to get metadata from package '")) << error;
  EXPECT_TRUE(d.unpack_dirs().empty());
}

TEST(ProductPackageFile, UninstallRemovesTheProductInAnyCase) {
  PpftDepot d;
  for (const char* name : {"Demo", "demo", "DEMO2"}) fs::create_directories(d.depot / name / "x");
  auto file = d.open(d.pack());
  file->setClientDataDir(d.depot.string());
  file->getMetaData();
  file->uninstall();
  EXPECT_EQ(support::directory_entries(d.depot), std::vector<std::string>{"DEMO2"});
  file->cleanup();
}

TEST(ProductPackageFile, UnpackSourceUnderANewIdRenamesTheScripts) {
  PpftDepot d;
  auto file = d.open(d.pack());
  const fs::path dest = d.root / "unpacked";
  fs::create_directories(dest);
  file->unpackSource(dest.string(), "newprod");
  EXPECT_TRUE(fs::exists(dest / "CLIENT_DATA" / "newprod_setup.cmd"));
  EXPECT_FALSE(fs::exists(dest / "CLIENT_DATA" / "demo_setup.cmd"));
  EXPECT_EQ(support::read_file(dest / "CLIENT_DATA" / "sub" / "tool.exe"),
            support::seeded_bytes(9000, 5));
  const std::string control = support::read_file(dest / "VEMO" / "control.toml");
  EXPECT_NE(control.find("id = \"newprod\""), std::string::npos) << control;
  EXPECT_NE(control.find("newprod_setup.cmd"), std::string::npos) << control;
  file->cleanup();
}

// The control file's script names come from the package: renaming them under a new id touches
// nothing outside the unpacked CLIENT_DATA, whether a name is absolute, climbs, or passes a link.
TEST(ProductPackageFile, UnpackSourceRenamesNoScriptOutsideTheClientData) {
  PpftDepot d;
  const fs::path victim = d.root / "victim";
  fs::create_directories(victim);
  for (const char* name : {"demo_a.cmd", "demo_b.cmd", "demo_c.cmd"})
    support::write_file(victim / name, name);
  const struct {
    const char* field;
    std::string script;
  } cases[] = {
      {"setupScript", "demo_setup.cmd"},  // renamed
      {"uninstallScript", (victim / "demo_a.cmd").string()},
      {"updateScript", "../../victim/demo_b.cmd"},
      {"alwaysScript", "lnk/demo_c.cmd"},
      {"onceScript", "sub/../../../victim/demo_b.cmd"},
  };
  std::string control =
      "[Package]\nversion = \"4\"\n[Product]\ntype = \"localboot\"\nid = \"demo\"\n"
      "name = \"Demo\"\nversion = \"2.1\"\npriority = 0\n";
  for (const auto& c : cases) control += std::string(c.field) + " = \"" + c.script + "\"\n";
  support::write_file(d.src / "VEMO" / "control.toml", control);
  auto file = d.open(d.pack());
  const fs::path dest = d.root / "unpacked";
  // A link already where the source is unpacked (left by someone else).
  fs::create_directories(dest / "CLIENT_DATA");
  fs::create_directory_symlink(victim, dest / "CLIENT_DATA" / "lnk");
  file->unpackSource(dest.string(), "newprod");
  file->cleanup();
  auto left = support::directory_entries(victim);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"demo_a.cmd", "demo_b.cmd", "demo_c.cmd"}));
  for (const char* name : {"demo_a.cmd", "demo_b.cmd", "demo_c.cmd"})
    EXPECT_EQ(support::read_file(victim / name), name);
  EXPECT_TRUE(fs::exists(dest / "CLIENT_DATA" / "newprod_setup.cmd"));
  // The names that were not renamed stay as they were in the new control file.
  const std::string written = support::read_file(dest / "VEMO" / "control.toml");
  for (const auto& c : cases)
    EXPECT_NE(written.find(c.script == "demo_setup.cmd" ? "newprod_setup.cmd" : c.script),
              std::string::npos)
        << c.field << "\n"
        << written;
}

// Inner archives are named after the package's directories; "...tar" (whose name without its
// ending is "..") names none and is unknown content, never a target beside the destination.
TEST(ProductPackageFile, OnlyThePackagesDirectoriesNameInnerArchives) {
  const struct {
    std::string name;
    std::optional<std::string> key;
  } cases[] = {
      {"VEMO.tar.gz", "VEMO"},
      {"CLIENT_DATA.abc.cpio.bz2", "CLIENT_DATA.abc"},
      {"SERVER_DATA.my_custom-1.tar", "SERVER_DATA.my_custom-1"},
      {"...tar", std::nullopt},
      {"..tar", std::nullopt},
      {"VEMO..tar", std::nullopt},
      {"CLIENT_DATA.../x.tar", std::nullopt},
      {"CLIENT_DATAX.tar", std::nullopt},
      {"other.tar", std::nullopt},
      {"VEMO.tar.zst", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VEMO::Util::Product::innerArchiveSortKey(c.name), c.key) << c.name;

  PpftDepot d;
  const fs::path inner = d.root / "inner";
  fs::create_directories(inner / "VEMO");
  support::write_file(inner / "VEMO" / "control.toml",
                      support::read_file(d.src / "VEMO" / "control.toml"));
  support::write_file(inner / "planted.txt", "planted");
  const auto run = [&](std::vector<std::string> argv) {
    ASSERT_EQ(support::run(argv, d.root.path()).status, 0);
  };
  run({"tar", "-C", (inner / "VEMO").string(), "-cf", (inner / "VEMO.tar").string(),
       "control.toml"});
  run({"tar", "-C", inner.string(), "-cf", (inner / "...tar").string(), "planted.txt"});
  const fs::path package = d.root / "dots.vemo";
  run({"tar", "-C", inner.string(), "-cf", package.string(), "VEMO.tar", "...tar"});
  const fs::path beside = d.root / "beside";
  fs::create_directories(beside / "dest");
  auto file = d.open(package.string());
  file->unpackSource((beside / "dest").string());
  file->cleanup();
  EXPECT_EQ(support::directory_entries(beside), std::vector<std::string>{"dest"});
  EXPECT_EQ(support::directory_entries(beside / "dest"), std::vector<std::string>{"VEMO"});
}

}  // namespace
