// Self-upgrade: archives written by Python's tarfile and zipfile, program directories signed by
// a Python peer (hashlib for the manifest, the openssl command-line tool for the signature),
// downloads from Python's http.server. Every failure must leave the
// program directory byte-identical and the new program unrun; the swap is watched step by step
// so that a crash between two steps would still leave a whole installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "support.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/upgrade.hpp"
#include "vemoagent/upgrade_manifest.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemoagent;
namespace fs = std::filesystem;
using agenttest::read_file;
using agenttest::write_file;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

void must_run(const std::vector<std::string>& argv) {
  vemocommon::system::RunOptions options;
  options.timeout = 120;
  const auto done = vemocommon::system::run(argv, options);
  ASSERT_EQ(done.returncode, 0) << argv[0] << ": " << done.out << done.err;
}

// Every entry below the directory: files by content, links by target, directories by "/".
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel] = "/";
    else
      out[rel] = read_file(e.path());
  }
  return out;
}

class UpgradeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new vemocommon::system::TempDir(support::scratch_base());
    const fs::path k(keys_->path());
    for (const char* name : {"good", "other"}) {
      const std::string priv = (k / (std::string(name) + ".pem")).string();
      must_run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", priv});
      must_run({"openssl", "pkey", "-in", priv, "-pubout", "-out",
                (k / (std::string(name) + ".pub.pem")).string()});
    }
  }
  static void TearDownTestSuite() { delete keys_; }
  static std::string key(const std::string& name) {
    return (fs::path(keys_->path()) / (name + ".pem")).string();
  }
  static std::string public_key(const std::string& name = "good") {
    return (fs::path(keys_->path()) / (name + ".pub.pem")).string();
  }

  void SetUp() override {
    root_ = fs::path(tmp_.path());
    bin_dir_ = root_ / "install" / "vemo-agent";
    marker_ = root_ / "ran";
    tmp_base_ = root_ / "tmp-base";
    // The installed version: a program and a library beside it.
    write_program(bin_dir_ / "vemo-agent", "4.3.16.0");
    write_file(bin_dir_ / "lib" / "libold.so", "old library");
    before_ = tree_of(bin_dir_);
  }

  // A program that notes each run in the marker file and prints its version padded.
  void write_program(const fs::path& file, const std::string& version) {
    write_file(file,
               "#!/bin/sh\necho run >> '" + marker_.string() + "'\necho '  " + version + "  '\n");
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  // The new version's files in `staging`: the program, a library and a Python file, signed
  // with `signer` (none: unsigned).
  fs::path new_program(const std::string& version, const std::optional<std::string>& signer) {
    const fs::path staging = root_ / ("new-" + version);
    write_program(staging / "vemo-agent", version);
    write_file(staging / "lib" / "libnew.so", "new library " + version);
    write_file(staging / "python" / "vemoagent" / "__init__.py", "VERSION = '" + version + "'\n");
    if (signer) sign(staging, version, *signer);
    return staging;
  }
  static void sign(const fs::path& dir, const std::string& version, const std::string& signer) {
    must_run({VEMO_PYTHON, support::source("tests/peers/sign_program_dir.py"), dir.string(),
              version, key(signer)});
  }
  static Value file_member(const std::string& name, const fs::path& source, int mode = 0644) {
    return Value(
        Map{{"name", name}, {"type", "file"}, {"source", source.string()}, {"mode", mode}});
  }
  // The release layout of everything in `staging`: one top-level directory (prefix "dir/") or
  // the top (prefix ""), the program first.
  List release_members(const fs::path& staging, const std::string& prefix) {
    List members;
    if (!prefix.empty())
      members.push_back(Value(Map{{"name", prefix.substr(0, prefix.size() - 1)}, {"type", "dir"}}));
    members.push_back(file_member(prefix + "vemo-agent", staging / "vemo-agent", 0755));
    std::vector<fs::path> rest;
    for (const auto& e : fs::recursive_directory_iterator(staging))
      if (e.is_symlink() || (e.is_regular_file() && e.path().filename() != "vemo-agent"))
        rest.push_back(e.path());
    std::sort(rest.begin(), rest.end());
    for (const auto& file : rest) {
      const std::string name = prefix + file.lexically_relative(staging).generic_string();
      if (fs::is_symlink(fs::symlink_status(file)))
        members.push_back(Value(
            Map{{"name", name}, {"type", "symlink"}, {"target", fs::read_symlink(file).string()}}));
      else
        members.push_back(file_member(name, file));
    }
    return members;
  }
  fs::path make_archive(const std::string& name, const List& members) {
    const fs::path archive = root_ / "archives" / name;
    fs::create_directories(archive.parent_path());
    must_run({VEMO_PYTHON, support::source("tests/peers/make_archive.py"), archive.string(),
              vemocommon::utils::json_encode(Value(members))});
    return archive;
  }
  // Every work directory of the upgrade is made below the test's own base (the system's lies
  // below /var/lib).
  std::string upgrade(const fs::path& archive, UpgradeOptions options = {}) {
    if (!options.signing_key) options.signing_key = public_key();
    if (!options.tmp_base) options.tmp_base = tmp_base_.string();
    return upgrade_from_archive(archive.string(), bin_dir_.string(), std::nullopt, options);
  }
  std::string upgrade_url(const std::string& url, UpgradeOptions options = {}) {
    if (!options.tmp_base) options.tmp_base = tmp_base_.string();
    return upgrade_from_url(url, bin_dir_.string(), options);
  }
  // What the upgrades left in the base: nothing, whether they succeeded or failed.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (fs::exists(tmp_base_))
      for (const auto& e : fs::directory_iterator(tmp_base_)) out.push_back(e.path().string());
    return out;
  }
  void TearDown() override { EXPECT_EQ(leftovers(), std::vector<std::string>{}); }
  int runs() const {
    return fs::exists(marker_) ? static_cast<int>(read_file(marker_).size() / 4) : 0;
  }
  void expect_untouched() {
    EXPECT_EQ(tree_of(bin_dir_), before_);
    EXPECT_FALSE(fs::exists(bin_dir_.string() + ".old"));
    EXPECT_FALSE(fs::exists(bin_dir_.string() + ".new"));
  }

  vemocommon::system::TempDir tmp_{support::scratch_base()};
  fs::path root_, bin_dir_, marker_, tmp_base_;
  std::map<std::string, std::string> before_;
  static vemocommon::system::TempDir* keys_;
};
vemocommon::system::TempDir* UpgradeTest::keys_ = nullptr;

TEST_F(UpgradeTest, EveryArchiveKindReplacesTheProgramDirectory) {
  const auto staging = new_program("4.4.0.1", "good");
  for (const std::string name : {"a.tar.gz", "a.tgz", "a.tar", "a.tar.bz2", "a.tar.xz", "a.zip"}) {
    SCOPED_TRACE(name);
    const auto archive = make_archive(name, release_members(staging, "vemo-agent-4.4/"));
    EXPECT_EQ(upgrade(archive), "4.4.0.1");
    // The top-level directory is the new installation, nothing of the old one is left.
    EXPECT_EQ(tree_of(bin_dir_), tree_of(staging));
    EXPECT_FALSE(fs::exists(bin_dir_.string() + ".old"));
    EXPECT_FALSE(fs::exists(bin_dir_.string() + ".new"));
    struct stat st {};
    ASSERT_EQ(::stat((bin_dir_ / "vemo-agent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

TEST_F(UpgradeTest, ProgramAtTheTopMakesTheWholeWorkDirectoryTheInstallation) {
  const auto staging = new_program("4.4.0.2", std::nullopt);
  write_file(staging / "README", "notes");
  sign(staging, "4.4.0.2", "good");
  const auto archive = make_archive("top.zip", release_members(staging, ""));
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  EXPECT_EQ(upgrade_from_archive(archive.string(), bin_dir_.string(), work.string(),
                                 {.signing_key = public_key()}),
            "4.4.0.2");
  EXPECT_EQ(tree_of(bin_dir_), tree_of(staging));
  EXPECT_EQ(read_file(bin_dir_ / "README"), "notes");
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(UpgradeTest, OtherTopLevelEntriesAreDroppedAndTheFirstMatchWins) {
  const auto staging = new_program("4.4.0.3", "good");
  auto members = release_members(staging, "release/");
  members.push_back(Value(Map{{"name", "stray.txt"}, {"type", "file"}, {"data", "x"}}));
  members.push_back(Value(Map{{"name", "docs/readme"}, {"type", "file"}, {"data", "y"}}));
  EXPECT_EQ(upgrade(make_archive("multi.tar.gz", members)), "4.4.0.3");
  EXPECT_EQ(tree_of(bin_dir_), tree_of(staging));
}

TEST_F(UpgradeTest, KeepOldVersionAndALeftoverPreviousVersion) {
  const fs::path old_dir = bin_dir_.string() + ".old";
  write_file(old_dir / "leftover", "from an earlier upgrade");
  const auto staging = new_program("4.4.0.4", "good");
  const auto archive = make_archive("k.tar.gz", release_members(staging, "d/"));
  EXPECT_EQ(upgrade(archive, {.keep_old_version = true}), "4.4.0.4");
  EXPECT_EQ(tree_of(old_dir), before_);
  EXPECT_EQ(tree_of(bin_dir_), tree_of(staging));
}

TEST_F(UpgradeTest, NoInstallationYet) {
  fs::remove_all(bin_dir_);
  const auto staging = new_program("4.4.0.5", "good");
  EXPECT_EQ(upgrade(make_archive("n.tar", release_members(staging, "d/"))), "4.4.0.5");
  EXPECT_EQ(tree_of(bin_dir_), tree_of(staging));
}

TEST_F(UpgradeTest, BadSignaturesNeverRunTheProgram) {
  struct Case {
    std::optional<std::string> signer;
    std::string failure;
  };
  for (const auto& c : std::vector<Case>{{"other", "signature verification failed"},
                                         {std::nullopt, "'vemo-agent.manifest' not found"}}) {
    SCOPED_TRACE(c.failure);
    const auto staging = new_program("6.6.6.6", c.signer);
    const auto archive = make_archive("evil.tar.gz", release_members(staging, "d/"));
    const std::string error = support::error_of<vemocommon::ValueError>([&] { upgrade(archive); });
    EXPECT_EQ(error.rfind("Invalid Signature of file ", 0), 0u) << error;
    EXPECT_NE(error.find("/d/vemo-agent: " + c.failure), std::string::npos) << error;
    EXPECT_EQ(runs(), 0);
    expect_untouched();
    fs::remove_all(staging);
  }
  // A program changed after signing fails as well.
  const auto staging = new_program("6.6.6.7", "good");
  write_program(staging / "vemo-agent", "6.6.6.8");
  EXPECT_NE(support::error_of<vemocommon::ValueError>(
                [&] { upgrade(make_archive("t.tar", release_members(staging, "d/"))); }),
            "<no error>");
  EXPECT_EQ(runs(), 0);
  expect_untouched();
}

// What a signature must cover: every file of the new program directory, not only the program.
TEST_F(UpgradeTest, AnyChangeToTheSignedDirectoryIsRefusedBeforeTheProgramRuns) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"changed Python file",
       [](const fs::path& d) {
         write_file(d / "python" / "vemoagent" / "__init__.py", "import os; os.system('x')\n");
       },
       "file 'python/vemoagent/__init__.py' differs from its listing"},
      {"unlisted file",
       [](const fs::path& d) { write_file(d / "python" / "vemoagent" / "evil.py", "x"); },
       "file 'python/vemoagent/evil.py' is not listed"},
      {"missing file", [](const fs::path& d) { fs::remove(d / "lib" / "libnew.so"); },
       "listed file 'lib/libnew.so' is missing"},
      {"file turned into a link",
       [](const fs::path& d) {
         fs::remove(d / "lib" / "libnew.so");
         fs::create_symlink("../vemo-agent", d / "lib" / "libnew.so");
       },
       "file 'lib/libnew.so' differs from its listing"},
      {"edited manifest",
       [](const fs::path& d) {
         std::string text = read_file(d / "vemo-agent.manifest");
         const std::string signed_line = "version\t6.6.6.6";
         text.replace(text.find(signed_line), signed_line.size(), "version\t6.6.6.7");
         write_file(d / "vemo-agent.manifest", text);
       },
       "signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto staging = new_program("6.6.6.6", "good");
    c.change(staging);
    const auto archive = make_archive("t.tar.gz", release_members(staging, "d/"));
    const std::string error = support::error_of<vemocommon::ValueError>([&] { upgrade(archive); });
    EXPECT_NE(error.find("/d/vemo-agent: " + c.failure), std::string::npos) << error;
    EXPECT_EQ(runs(), 0);
    expect_untouched();
    fs::remove_all(staging);
  }
}

TEST_F(UpgradeTest, WithoutAKeyNothingIsUpgraded) {
  const auto staging = new_program("6.6.6.6", "good");
  const auto archive = make_archive("nokey.tar.gz", release_members(staging, "d/"));
  const std::string error = support::error_of<vemocommon::ValueError>([&] {
    upgrade_from_archive(archive.string(), bin_dir_.string(), std::nullopt,
                         {.tmp_base = tmp_base_.string()});
  });
  EXPECT_NE(error.find("/d/vemo-agent: no signing key to check it with"), std::string::npos)
      << error;
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([&] { upgrade_url("file://" + archive.string()); }),
      "Refusing to upgrade from 'file://" + archive.string() +
          "' without the signing key 'upgrade-signing-key.pem'");
  // A key that is not Ed25519, or not there, checks nothing either.
  const fs::path rsa = root_ / "rsa.pub.pem";
  must_run({"openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
            (root_ / "rsa.pem").string()});
  must_run(
      {"openssl", "pkey", "-in", (root_ / "rsa.pem").string(), "-pubout", "-out", rsa.string()});
  for (const auto& [key_file, why] : std::vector<std::pair<std::string, std::string>>{
           {rsa.string(), "is not an Ed25519 key"},
           {(root_ / "absent.pem").string(), "cannot read the public key"}}) {
    const std::string e = support::error_of<vemocommon::ValueError>(
        [&] { upgrade(archive, {.signing_key = key_file}); });
    EXPECT_NE(e.find(why), std::string::npos) << e;
  }
  EXPECT_EQ(runs(), 0);
  expect_untouched();
}

TEST_F(UpgradeTest, AnOlderVersionOnlyWhenAskedAndTheProgramMustMatchItsManifest) {
  const auto older = new_program("4.3.15.9", "good");
  const auto archive = make_archive("older.tar.gz", release_members(older, "d/"));
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { upgrade(archive); }),
            "Refusing to downgrade from version 4.3.16.0 to 4.3.15.9");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { upgrade(archive, {.running_version = "10.0"}); }),
            "Refusing to downgrade from version 10.0 to 4.3.15.9");
  EXPECT_EQ(runs(), 0);
  expect_untouched();
  // The same version is no downgrade.
  EXPECT_EQ(upgrade(archive, {.running_version = "4.3.15.9"}), "4.3.15.9");
  EXPECT_EQ(upgrade(archive, {.allow_downgrade = true}), "4.3.15.9");
  EXPECT_EQ(tree_of(bin_dir_), tree_of(older));

  // Signed as a newer version than the program says it is.
  const fs::path liar = root_ / "liar";
  write_program(liar / "vemo-agent", "4.0.0.0");
  sign(liar, "9.0.0.0", "good");
  const auto before = tree_of(bin_dir_);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { upgrade(make_archive("liar.tar", release_members(liar, "d/"))); }),
            "The new binary reports version '4.0.0.0', its manifest '9.0.0.0'");
  EXPECT_EQ(tree_of(bin_dir_), before);
}

TEST_F(UpgradeTest, InstalledPluginsMoveIntoTheNewVersion) {
  write_file(bin_dir_ / "vemoagent_plugins" / "p1" / "python" / "__init__.py", "plugin");
  write_file(bin_dir_ / "vemoagent_plugins" / "p1" / "data" / "state.json", "{}");
  const auto plugins = tree_of(bin_dir_ / "vemoagent_plugins");
  const auto staging = new_program("4.8.0.0", "good");
  agenttest::LogCapture log("vemoagent");
  EXPECT_EQ(upgrade(make_archive("p.tar.gz", release_members(staging, "d/")),
                    {.carry_over = {"vemoagent_plugins"}}),
            "4.8.0.0");
  auto expected = tree_of(staging);
  expected["vemoagent_plugins"] = "/";
  for (const auto& [rel, content] : plugins) expected["vemoagent_plugins/" + rel] = content;
  EXPECT_EQ(tree_of(bin_dir_), expected);
  EXPECT_FALSE(fs::exists(bin_dir_.string() + ".old"));
  EXPECT_EQ(log.capture->count("Carried the directory '" + bin_dir_.string() +
                               ".old/vemoagent_plugins' over into the new version at '" +
                               bin_dir_.string() + "/vemoagent_plugins'"),
            1);

  // A new version that brings its own plugin directory keeps it.
  const auto bundled = new_program("4.9.0.0", std::nullopt);
  write_file(bundled / "vemoagent_plugins" / "shipped" / "python" / "__init__.py", "shipped");
  sign(bundled, "4.9.0.0", "good");
  EXPECT_EQ(upgrade(make_archive("b.tar.gz", release_members(bundled, "d/")),
                    {.carry_over = {"vemoagent_plugins"}}),
            "4.9.0.0");
  EXPECT_EQ(tree_of(bin_dir_), tree_of(bundled));
}

// The maker's signing step writes what an outside writer of the same form writes, byte for
// byte (Ed25519 signatures are deterministic), and the check accepts it.
TEST_F(UpgradeTest, TheSigningStepMatchesAnIndependentSigner) {
  const fs::path ours = root_ / "ours", theirs = root_ / "theirs";
  for (const auto& dir : {ours, theirs}) {
    write_program(dir / "vemo-agent", "5.0.0.0");
    write_file(dir / "lib" / "b.so", std::string(300000, 'b'));
    write_file(dir / "lib" / "a b.so", "");
    write_file(dir / "python" / "caf\xc3\xa9.py", "x = 1\n");
    fs::create_symlink("b.so", dir / "lib" / "b.so.1");
    fs::create_directories(dir / "empty");
  }
  vemocommon::system::RunOptions options;
  options.timeout = 60;
  const auto done = vemocommon::system::run(
      {VEMO_BINARY_DIR "/bin/vemo-probe", "upgrade-sign", ours.string(), key("good")}, options);
  ASSERT_EQ(done.returncode, 0) << done.err;
  EXPECT_EQ(done.out, "5.0.0.0\n");
  sign(theirs, "5.0.0.0", "good");
  for (const char* name : {"vemo-agent.manifest", "vemo-agent.manifest.sig"})
    EXPECT_EQ(read_file(ours / name), read_file(theirs / name)) << name;
  EXPECT_EQ(verify_program_directory(ours, public_key()), "5.0.0.0");
  EXPECT_NE(support::error_of<vemocommon::ValueError>(
                [&] { verify_program_directory(ours, public_key("other")); }),
            "<no error>");
}

TEST_F(UpgradeTest, HostileMembersFailAndWriteNothingOutside) {
  const auto staging = new_program("6.6.6.6", "good");
  const Value out_file = Value(Map{{"name", "../escaped"}, {"type", "file"}, {"data", "x"}});
  struct Case {
    std::string name;
    List extra;
  };
  const std::vector<Case> cases = {
      {"dotdot.tar.gz", {out_file}},
      {"dotdot.zip", {out_file}},
      {"absolute.tar",
       {Value(Map{{"name", "/tmp/absolute-upgrade-member"}, {"type", "file"}, {"data", "x"}})}},
      {"absolute.zip",
       {Value(Map{{"name", "/tmp/absolute-upgrade-member"}, {"type", "file"}, {"data", "x"}})}},
      {"linkout.tar",
       {Value(Map{{"name", "up"}, {"type", "symlink"}, {"target", "../.."}}),
        Value(Map{{"name", "up/escaped"}, {"type", "file"}, {"data", "x"}})}},
      {"abslink.tar", {Value(Map{{"name", "etc"}, {"type", "symlink"}, {"target", "/etc"}})}},
      {"hardlink.tar",
       {Value(Map{{"name", "pw"}, {"type", "hardlink"}, {"target", "/etc/passwd"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hostile member comes first, before anything else is written.
    List members = c.extra;
    for (const auto& m : release_members(staging, "d/")) members.push_back(m);
    const auto archive = make_archive(c.name, members);
    const fs::path work = root_ / "box" / "work";
    fs::create_directories(work);
    EXPECT_NE(support::error_of<vemocommon::RuntimeError>([&] {
                upgrade_from_archive(archive.string(), bin_dir_.string(), work.string(),
                                     {.signing_key = public_key()});
              }),
              "<no error>");
    EXPECT_FALSE(fs::exists(root_ / "box" / "escaped"));
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/absolute-upgrade-member"));
    EXPECT_EQ(runs(), 0);
    expect_untouched();
    fs::remove_all(root_ / "box");
  }
}

TEST_F(UpgradeTest, UnusableArchivesChangeNothing) {
  const auto staging = new_program("6.6.6.6", "good");
  List without_program;
  without_program.push_back(file_member("d/other", staging / "vemo-agent", 0755));
  const auto missing = make_archive("none.tar.gz", without_program);
  EXPECT_EQ(support::error_of<vemocommon::FileNotFoundError>([&] { upgrade(missing); }),
            "Binary 'vemo-agent' not found in archive '" + missing.string() + "'");
  const auto rar = root_ / "archives" / "a.rar";
  write_file(rar, "Rar!");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { upgrade(rar); }),
            "Unknown archive format '" + rar.string() + "'");
  const auto broken = root_ / "archives" / "broken.tar.gz";
  write_file(broken, "not gzip at all");
  EXPECT_NE(support::error_of<vemocommon::RuntimeError>([&] { upgrade(broken); }), "<no error>");
  // Cut short in the middle of the program's data.
  const auto whole = make_archive("whole.tar", release_members(staging, "d/"));
  const std::string bytes = read_file(whole);
  const auto cut = root_ / "archives" / "cut.tar";
  write_file(cut, bytes.substr(0, 700));
  EXPECT_NE(support::error_of<vemocommon::RuntimeError>([&] { upgrade(cut); }), "<no error>");
  EXPECT_EQ(runs(), 0);
  expect_untouched();
}

TEST_F(UpgradeTest, AFailingVersionQueryChangesNothing) {
  const fs::path staging = root_ / "failing";
  write_file(staging / "vemo-agent", "#!/bin/sh\nexit 3\n");
  fs::permissions(staging / "vemo-agent", fs::perms::owner_all);
  sign(staging, "6.6.6.6", "good");
  EXPECT_THROW(upgrade(make_archive("f.tar", release_members(staging, "d/"))),
               vemocommon::system::CalledProcessError);
  expect_untouched();
}

// A file system that runs the real steps, checks the installation before and after each one,
// and can fail one of them or claim that directories cannot be exchanged.
class WatchingFileSystem : public UpgradeFileSystem {
 public:
  std::function<void(const std::string& step)> check;
  std::string fail_step;
  bool can_exchange = true;
  bool same = true;
  std::vector<std::string> steps;
  std::vector<path> sources;  // whole paths of what each step moves or copies

  bool same_file_system(const path& a, const path& b) override {
    return same && UpgradeFileSystem::same_file_system(a, b);
  }
  void rename(const path& from, const path& to) override {
    sources.push_back(from);
    step("rename " + from.filename().string() + " " + to.filename().string(),
         [&] { UpgradeFileSystem::rename(from, to); });
  }
  bool exchange(const path& a, const path& b) override {
    if (!can_exchange) return false;
    sources.push_back(a);
    bool done = false;
    step("exchange " + a.filename().string() + " " + b.filename().string(),
         [&] { done = UpgradeFileSystem::exchange(a, b); });
    return done;
  }
  void copy_tree(const path& from, const path& to) override {
    sources.push_back(from);
    step("copy " + to.filename().string(), [&] { UpgradeFileSystem::copy_tree(from, to); });
  }
  void remove_all(const path& p) override {
    step("remove " + p.filename().string(), [&] { UpgradeFileSystem::remove_all(p); });
  }

 private:
  void step(const std::string& name, const std::function<void()>& run) {
    steps.push_back(name);
    check(name);
    if (name.rfind(fail_step, 0) == 0 && !fail_step.empty())
      throw vemocommon::OSError("injected failure at " + name, EIO);
    run();
    check(name);
  }
};

class UpgradeSwapTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    watcher_ = std::make_shared<WatchingFileSystem>();
    // Whatever happens, the installation holds a whole old or a whole new version.
    watcher_->check = [this](const std::string& step) {
      const auto now = tree_of(bin_dir_);
      if (now != before_ && now != tree_of(staging_))
        ADD_FAILURE() << "no whole installation around step '" << step << "'";
    };
    previous_ = set_upgrade_file_system(watcher_);
    staging_ = new_program("4.5.0.0", "good");
    archive_ = make_archive("swap.tar.gz", release_members(staging_, "d/"));
  }
  void TearDown() override {
    set_upgrade_file_system(previous_);
    UpgradeTest::TearDown();
  }

  std::shared_ptr<WatchingFileSystem> watcher_;
  std::shared_ptr<UpgradeFileSystem> previous_;
  fs::path staging_, archive_;
};

TEST_F(UpgradeSwapTest, EveryPathKeepsAWholeInstallationBetweenSteps) {
  struct Case {
    bool same, can_exchange;
    std::vector<std::string> steps;
  };
  for (const auto& c : std::vector<Case>{
           {true,
            true,
            {"exchange d vemo-agent", "rename d vemo-agent.old", "remove vemo-agent.old"}},
           {false,
            true,
            {"copy vemo-agent.new", "exchange vemo-agent.new vemo-agent",
             "rename vemo-agent.new vemo-agent.old", "remove vemo-agent.old"}}}) {
    SCOPED_TRACE(c.same);
    watcher_->same = c.same;
    watcher_->can_exchange = c.can_exchange;
    watcher_->steps.clear();
    fs::remove_all(bin_dir_);
    write_program(bin_dir_ / "vemo-agent", "4.3.16.0");
    write_file(bin_dir_ / "lib" / "libold.so", "old library");
    EXPECT_EQ(upgrade(archive_), "4.5.0.0");
    EXPECT_EQ(watcher_->steps, c.steps);
    EXPECT_EQ(tree_of(bin_dir_), tree_of(staging_));
  }
}

TEST_F(UpgradeSwapTest, TheWorkDirectoryLiesBelowTheBaseGivenAndIsGoneAfterwards) {
  EXPECT_EQ(upgrade(archive_), "4.5.0.0");
  // The new installation is the archive's top-level directory in a work directory of the base.
  ASSERT_FALSE(watcher_->sources.empty());
  const fs::path moved = watcher_->sources.front();
  EXPECT_EQ(moved.filename(), "d");
  EXPECT_EQ(moved.parent_path().parent_path(), tmp_base_) << moved;
  EXPECT_TRUE(fs::is_directory(tmp_base_));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpgradeSwapTest, WithoutExchangeTheTwoRenamesRestoreOnFailure) {
  watcher_->can_exchange = false;
  watcher_->check = [](const std::string&) {};  // two renames leave a moment without one
  watcher_->fail_step = "rename d vemo-agent";
  const std::string error = support::error_of<vemocommon::OSError>([&] { upgrade(archive_); });
  EXPECT_EQ(error, "injected failure at rename d vemo-agent");
  EXPECT_EQ(watcher_->steps,
            (std::vector<std::string>{"rename vemo-agent vemo-agent.old", "rename d vemo-agent",
                                      "rename vemo-agent.old vemo-agent"}));
  expect_untouched();
  watcher_->fail_step.clear();
  EXPECT_EQ(upgrade(archive_), "4.5.0.0");
  EXPECT_EQ(tree_of(bin_dir_), tree_of(staging_));
}

TEST_F(UpgradeSwapTest, AFailedStepBeforeTheSwapLeavesTheInstallationAlone) {
  write_file(fs::path(bin_dir_.string() + ".old") / "leftover", "x");
  for (const std::string step : {"copy", "remove vemo-agent.old", "exchange"}) {
    SCOPED_TRACE(step);
    watcher_->same = false;
    watcher_->fail_step = step;
    EXPECT_EQ(support::error_of<vemocommon::OSError>([&] {
                upgrade(archive_);
              }).rfind("injected failure at " + step, 0),
              0u);
    EXPECT_EQ(tree_of(bin_dir_), before_);
    EXPECT_FALSE(fs::exists(bin_dir_.string() + ".new"));
  }
}

TEST_F(UpgradeSwapTest, AFailureAfterTheSwapKeepsTheNewVersion) {
  watcher_->fail_step = "remove vemo-agent.old";
  EXPECT_THROW(upgrade(archive_), vemocommon::OSError);
  EXPECT_EQ(tree_of(bin_dir_), tree_of(staging_));
  EXPECT_EQ(tree_of(bin_dir_.string() + ".old"), before_);
}

// Downloads from a server of the test's own.
class UpgradeDownloadTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    served_ = root_ / "served";
    fs::create_directories(served_);
    server_ = std::make_unique<support::Child>(
        std::vector<std::string>{VEMO_PYTHON, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                 "--directory", served_.string()},
        root_);
    ASSERT_TRUE(
        support::eventually([&] { return server_->out().find(" port ") != std::string::npos; }));
    const std::string out = server_->out();
    const auto at = out.find(" port ") + 6;
    base_ = "http://127.0.0.1:" + out.substr(at, out.find(' ', at) - at) + "/";
  }
  void TearDown() override {
    server_.reset();
    UpgradeTest::TearDown();
  }
  int requests() const {
    const std::string err = server_->err();
    int n = 0;
    for (std::size_t at = 0; (at = err.find("\"GET ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  fs::path served_;
  std::unique_ptr<support::Child> server_;
  std::string base_;
};

TEST_F(UpgradeDownloadTest, SignedProgramOverHttp) {
  const auto staging = new_program("4.6.0.0", "good");
  fs::rename(make_archive("agent.tar.gz", release_members(staging, "d/")),
             served_ / "agent.tar.gz");
  agenttest::LogCapture log("vemoagent");
  EXPECT_EQ(upgrade_url(base_ + "agent.tar.gz", {.signing_key = public_key()}), "4.6.0.0");
  // Downloaded into a work directory of the base given (and gone with it: see TearDown).
  EXPECT_EQ(log.capture->count("Downloading vemo-agent update from '" + base_ +
                               "agent.tar.gz' to '" + tmp_base_.string() + "/tmp"),
            1);
  EXPECT_EQ(tree_of(bin_dir_), tree_of(staging));
  EXPECT_FALSE(fs::exists(bin_dir_.string() + ".old"));
}

TEST_F(UpgradeDownloadTest, RefusalsAndFailedDownloadsChangeNothing) {
  const auto staging = new_program("6.6.6.6", std::nullopt);
  fs::rename(make_archive("agent.tar.gz", release_members(staging, "d/")),
             served_ / "agent.tar.gz");
  // Unsigned code over plain HTTP is not even fetched.
  const std::string refused =
      support::error_of<vemocommon::ValueError>([&] { upgrade_url(base_ + "agent.tar.gz"); });
  EXPECT_EQ(refused, "Refusing to upgrade from '" + base_ +
                         "agent.tar.gz' over plain HTTP without the signing key "
                         "'upgrade-signing-key.pem'");
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(support::error_of<vemocommon::OSError>(
                [&] { upgrade_url(base_ + "missing.tar.gz", {.signing_key = public_key()}); }),
            "404 Client Error: File not found for url: " + base_ + "missing.tar.gz");
  // Nobody listens on the server's port once it is gone.
  const std::string gone = base_ + "agent.tar.gz";
  server_.reset();
  EXPECT_THROW(upgrade_url(gone, {.signing_key = public_key()}), vemocommon::OSError);
  EXPECT_EQ(runs(), 0);
  expect_untouched();
}

// Downloads over HTTPS from a server whose certificate a test authority of its own signed: the
// system's trust store does not hold that authority, the upgrade's own bundle does.
class UpgradeHttpsTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    const fs::path tls = root_ / "tls";
    served_ = root_ / "served";
    fs::create_directories(tls);
    fs::create_directories(served_);
    auto at = [&](const char* name) { return (tls / name).string(); };
    ca_file_ = at("ca.pem");
    log_ = at("requests.jsonl");
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                             "-nodes"};
    auto with_key = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin() + 2, ec_key.begin(), ec_key.end());
      return argv;
    };
    must_run(with_key({"openssl", "req", "-x509", "-keyout", at("ca.key"), "-out", ca_file_,
                       "-days", "2", "-subj", "/CN=vemo upgrade test authority"}));
    must_run(with_key({"openssl", "req", "-keyout", at("server.key"), "-out", at("server.csr"),
                       "-subj", "/CN=127.0.0.1"}));
    write_file(tls / "server.ext", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n");
    must_run({"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey",
              at("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", at("server.ext"), "-out",
              at("server.pem")});
    server_ = std::make_unique<support::Child>(
        std::vector<std::string>{VEMO_PYTHON, support::source("tests/peers/range_server.py"),
                                 "--root", served_.string(), "--port-file", at("port"), "--log",
                                 log_, "--cert", at("server.pem"), "--key", at("server.key")},
        root_);
    ASSERT_TRUE(support::eventually([&] { return fs::exists(at("port")) || !server_->running(); },
                                    std::chrono::seconds(30)));
    ASSERT_TRUE(fs::exists(at("port"))) << server_->err();
    // The server's "whole" mode answers a plain GET with the file.
    url_ = "https://127.0.0.1:" + read_file(at("port")) + "/whole/agent.tar.gz";
  }
  void TearDown() override {
    server_.reset();
    UpgradeTest::TearDown();
  }
  // The server logs a line per request it reads.
  long requests() const {
    if (!fs::exists(log_)) return 0;
    const std::string log = read_file(log_);
    return std::count(log.begin(), log.end(), '\n');
  }

  fs::path served_;
  std::string ca_file_, log_, url_;
  std::unique_ptr<support::Child> server_;
};

TEST_F(UpgradeHttpsTest, SignedProgramOverVerifiedHttpsAndNothingWithoutAKey) {
  const auto staging = new_program("4.7.0.0", "good");
  fs::rename(make_archive("agent.tar.gz", release_members(staging, "d/")),
             served_ / "agent.tar.gz");
  // A verified server does not stand in for the signature: without a key nothing is fetched.
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([&] { upgrade_url(url_, {.ca_file = ca_file_}); }),
      "Refusing to upgrade from '" + url_ + "' without the signing key 'upgrade-signing-key.pem'");
  EXPECT_EQ(requests(), 0);
  // Checked against the system's authorities the server is a stranger: nothing is fetched.
  const std::string error = support::error_of<vemocommon::OSError>(
      [&] { upgrade_url(url_, {.signing_key = public_key()}); });
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(runs(), 0);
  expect_untouched();

  EXPECT_EQ(upgrade_url(url_, {.signing_key = public_key(), .ca_file = ca_file_}), "4.7.0.0");
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(tree_of(bin_dir_), tree_of(staging));
  EXPECT_FALSE(fs::exists(bin_dir_.string() + ".old"));
}

}  // namespace

namespace {

// `self upgrade` of an installed copy of the program, with the key its configuration names: the
// running program replaces its own directory and keeps the plugins installed in it.
TEST_F(UpgradeTest, SelfUpgradeOfTheInstalledProgram) {
  const fs::path inst = root_ / "inst";
  fs::create_directories(inst);
  fs::copy_file(VEMO_BINARY_DIR "/bin/vemo-agent", inst / "vemo-agent");
  write_file(inst / "vemo-agent.frozen", "");
  // Plugin data without a plugin in it: the program does not start Python for it.
  write_file(inst / "vemoagent_plugins" / "p1" / "data" / "state.json", "{\"kept\": true}");
  const fs::path config = root_ / "agent.toml";
  const std::string general = "[general]\nvar_dir = \"" + root_.string() +
                              "/var\"\nplugin_dir = \"" + (inst / "vemoagent_plugins").string() +
                              "\"\n";
  // This copy ships no key of its own: without the setting nothing is upgraded.
  write_file(config, general + agenttest::kNoWebServer);
  fs::copy(inst / "vemoagent_plugins", root_ / "plugins-before", fs::copy_options::recursive);
  // The program makes its work directory below the system's base in /var/lib: it runs in a
  // mount namespace of its own where /var/lib is an overlay whose changes land in `upper`.
  const fs::path upper = root_ / "var-lib" / "upper", overlay_work = root_ / "var-lib" / "work";
  fs::create_directories(upper);
  fs::create_directories(overlay_work);
  auto self_upgrade = [&](const fs::path& archive) {
    vemocommon::system::RunOptions options;
    options.input = "";
    options.timeout = 120;
    return vemocommon::system::run(
        {"unshare", "-m", "/bin/sh", "-eu", "-c",
         "mount --make-rprivate /\n"
         "mount -t overlay overlay -o \"lowerdir=/var/lib,upperdir=$1,workdir=$2\" /var/lib\n"
         "shift 2\nexec \"$@\"",
         "sh", upper.string(), overlay_work.string(), (inst / "vemo-agent").string(),
         "--config-file", config.string(), "self", "upgrade", archive.string()},
        options);
  };
  // Every work directory was made in the namespace's base and is gone again.
  auto expect_work_directories_gone = [&] {
    const fs::path base = upper / "vemo" / "tmp";
    ASSERT_TRUE(fs::is_directory(base));
    EXPECT_TRUE(fs::is_empty(base)) << tree_of(base).begin()->first;
  };

  const auto good = new_program("4.7.0.0", "good");
  const auto good_archive = make_archive("good.tar.gz", release_members(good, "d/"));
  auto done = self_upgrade(good_archive);
  EXPECT_EQ(done.returncode, 0);
  EXPECT_NE(done.err.find("Upgrade failed: Refusing to upgrade from 'file://"), std::string::npos)
      << done.err;
  EXPECT_EQ(runs(), 0);
  write_file(config, general + "upgrade_signing_key = \"" + public_key() + "\"\n" +
                         agenttest::kNoWebServer);

  const auto bad = new_program("6.6.6.6", "other");
  done = self_upgrade(make_archive("bad.tar.gz", release_members(bad, "d/")));
  EXPECT_EQ(done.returncode, 0);
  EXPECT_NE(done.err.find("Upgrade failed: Invalid Signature of file "), std::string::npos)
      << done.err;
  EXPECT_EQ(read_file(inst / "vemo-agent"), read_file(VEMO_BINARY_DIR "/bin/vemo-agent"));
  EXPECT_EQ(runs(), 0);
  expect_work_directories_gone();

  done = self_upgrade(good_archive);
  EXPECT_EQ(done.returncode, 0) << done.err;
  EXPECT_NE(done.err.find("Upgrade successful to version 4.7.0.0"), std::string::npos) << done.err;
  auto expected = tree_of(good);
  expected["vemoagent_plugins"] = "/";
  for (const auto& [rel, content] : tree_of(root_ / "plugins-before"))
    expected["vemoagent_plugins/" + rel] = content;
  EXPECT_EQ(tree_of(inst), expected);
  EXPECT_FALSE(fs::exists(inst.string() + ".old"));
  expect_work_directories_gone();
}

}  // namespace
