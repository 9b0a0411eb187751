// The backup task: which backends a word list backs up, where the archive lands, compression by
// content, verification of several archives, and the operator's answer before a restore.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "VEMO/Util/Path/path.hpp"
#include "VEMO/Util/Task/backup.hpp"
#include "VEMO/backup_server_tree.hpp"
#include "support/capture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

namespace fs = std::filesystem;
using VEMO::Util::File::Vemo::BackupArchiveArgs;
using VEMO::Util::File::Vemo::VemoBackupArchive;
using VEMO::Util::Task::BackupCreateArgs;
using VEMO::Util::Task::BackupRestoreArgs;
using VEMO::Util::Task::VemoBackup;
using vemocommon::Map;
using vemocommon::Value;

struct TaskFixture : BackupServerTree {
  std::istringstream input;
  std::ostringstream output;
  support::IsolatedLogger log{"vemo.general", vemocommon::logging::DEBUG};

  TaskFixture() : BackupServerTree("backuptask") {}

  VemoBackup task(const std::string& answer = "") {
    input.str(answer);
    input.clear();
    VEMO::Util::Task::BackupTaskOptions o;
    o.confDir = etc.string();
    o.tempdir = tmp.string();
    o.input = &input;
    o.output = &output;
    return VemoBackup(o);
  }

  std::unique_ptr<VemoBackupArchive> open(const fs::path& path) {
    BackupArchiveArgs a;
    a.name = path.string();
    a.mode = "r";
    a.confDir = etc.string();
    return std::make_unique<VemoBackupArchive>(a);
  }

  bool logged(const std::string& text) const {
    for (const auto& r : log.capture->records)
      if (r.get_message() == text) return true;
    return false;
  }
};

struct WordsCase {
  std::string name;
  std::vector<std::string> words;
  bool file;
  bool spare;
};

class BackupWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(BackupWords, ReduceAsTheRulesSay) {
  TaskFixture f;
  const auto& c = GetParam();
  const fs::path target = f.dir / "A.tar.bz2";
  f.task().create({.destination = target.string(), .backends = c.words});
  auto archive = f.open(target);
  EXPECT_EQ(archive->hasFileBackend("file"), c.file);
  EXPECT_EQ(archive->hasFileBackend("spare"), c.spare);
  EXPECT_TRUE(archive->hasConfiguration());
  EXPECT_EQ(f.logged("Backing up backend spare although it's currently not in use."), c.spare);
}

INSTANTIATE_TEST_SUITE_P(Words, BackupWords,
                         ::testing::Values(WordsCase{"all_beats_auto", {"auto", "all"}, true, true},
                                           WordsCase{
                                               "auto_beats_file", {"file", "auto"}, true, false},
                                           WordsCase{"file", {"file"}, true, true},
                                           WordsCase{"dhcp_only", {"dhcp"}, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST(BackupTask, DestinationRules) {
  TaskFixture f;
  // An existing directory receives the archive under its generated name.
  fs::create_directories(f.dir / "out");
  f.task().create({.destination = (f.dir / "out").string(), .compression = "gz"});
  const auto entries = support::directory_entries(f.dir / "out");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].starts_with("srv1_4.3.10.8_")) << entries[0];
  EXPECT_TRUE(entries[0].ends_with(".tar.gz")) << entries[0];
  EXPECT_EQ(VEMO::Util::Task::detectCompression((f.dir / "out" / entries[0]).string()), "gz");

  // An existing file is replaced by the new archive; nothing is left in the temporary directory.
  support::write_file(f.dir / "old.tar", "old");
  f.task().create({.destination = (f.dir / "old.tar").string(), .compression = "none"});
  EXPECT_EQ(VEMO::Util::Task::detectCompression((f.dir / "old.tar").string()), std::nullopt);
  EXPECT_TRUE(f.open(f.dir / "old.tar")->verify());
  EXPECT_TRUE(support::directory_entries(f.tmp).empty());

  // Compression is told by content, not by the name.
  f.task().create({.destination = (f.dir / "plain-name.tar").string(), .compression = "bz2"});
  EXPECT_EQ(VEMO::Util::Task::detectCompression((f.dir / "plain-name.tar").string()), "bz2");
  f.task().list({(f.dir / "plain-name.tar").string()});
  EXPECT_TRUE(f.logged((f.dir / "plain-name.tar").string() + " contains: configuration, file"));
}

// The notices name the archive where it ends up, never the temporary file it is written to
// first (gone once the task is done); the last one says where it was written.
enum class Destination { None, NewPath, ExistingFile, ExistingDirectory };

struct NoticeCase {
  std::string name;
  Destination destination;
};

class BackupNotices : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(BackupNotices, NameTheFinalPath) {
  TaskFixture f;
  const auto& c = GetParam();
  fs::create_directories(f.dir / "out");
  BackupCreateArgs args;
  args.compression = "gz";
  if (c.destination == Destination::NewPath) args.destination = (f.dir / "new.tar.gz").string();
  if (c.destination == Destination::ExistingFile) {
    support::write_file(f.dir / "old.tar.gz", "old");
    args.destination = (f.dir / "old.tar.gz").string();
  }
  if (c.destination == Destination::ExistingDirectory) args.destination = (f.dir / "out").string();
  {
    VEMO::Util::Path::cd in(f.dir / "out");
    f.task().create(args);
  }

  fs::path written;
  if (c.destination == Destination::None || c.destination == Destination::ExistingDirectory) {
    const auto entries = support::directory_entries(f.dir / "out");
    ASSERT_EQ(entries.size(), 1u);
    // the working directory as the process sees it, the directory as it was given
    written = (c.destination == Destination::None ? fs::canonical(f.dir / "out") : f.dir / "out") /
              entries[0];
  } else {
    written = *args.destination;
  }
  ASSERT_TRUE(f.open(written)->verify());
  EXPECT_TRUE(support::directory_entries(f.tmp).empty());

  std::vector<std::string> notices;
  for (const auto& r : f.log.capture->records)
    if (r.levelno == vemocommon::logging::NOTICE) notices.push_back(r.get_message());
  ASSERT_EQ(notices.size(), 3u);
  // Without a destination the first notice names the generated file name alone.
  EXPECT_EQ(notices[0], "Creating backup archive " + (c.destination == Destination::None
                                                          ? written.filename().string()
                                                          : written.string()));
  EXPECT_EQ(notices[1], "Archive " + written.string() + " is OK.");
  EXPECT_EQ(notices[2], "Backup complete: archive written to " + written.string());
  EXPECT_TRUE(f.logged("Verifying archive " + written.string()));
}

INSTANTIATE_TEST_SUITE_P(Destinations, BackupNotices,
                         ::testing::Values(NoticeCase{"none", Destination::None},
                                           NoticeCase{"new_path", Destination::NewPath},
                                           NoticeCase{"existing_file", Destination::ExistingFile},
                                           NoticeCase{"existing_directory",
                                                      Destination::ExistingDirectory}),
                         [](const auto& info) { return info.param.name; });

TEST(BackupTask, VerifyGoesOnAfterABadArchive) {
  TaskFixture f;
  const fs::path good = f.dir / "good.tar";
  f.task().create({.destination = good.string(), .compression = "none"});
  const fs::path bad = f.dir / "bad.tar";
  std::string bytes = support::read_file(good);
  const auto at = bytes.find("[info]");  // content of a stored file
  ASSERT_NE(at, std::string::npos);
  bytes[at] = '(';
  support::write_file(bad, bytes);
  EXPECT_EQ(f.task().verify({bad.string(), good.string()}), 1);
  EXPECT_TRUE(
      f.logged("Vemo backup file error: Backup Archive is not valid: File "
               "CONTENT/BACKENDS/FILE/file/clients/c1.example.org.ini is corrupted"));
  EXPECT_TRUE(f.logged("Archive " + good.string() + " is OK."));
  EXPECT_EQ(f.task().verify({good.string()}), 0);

  // A restore of the corrupted archive fails with that error and changes nothing.
  support::write_file(f.data / "clients" / "c1.example.org.ini", "changed\n");
  EXPECT_THROW(f.task("y\n").restore({.file = {bad.string()}, .backends = {"file"}}),
               vemocommon::VemoBackupFileError);
  EXPECT_EQ(support::read_file(f.data / "clients" / "c1.example.org.ini"), "changed\n");
}

struct AnswerCase {
  std::string answer;
  bool restored;
};

class OperatorAnswer : public ::testing::TestWithParam<AnswerCase> {};

// An archive from another system: only "y" or "Y" lets the restore go on.
TEST_P(OperatorAnswer, OnlyYContinues) {
  TaskFixture f;
  const fs::path path = f.dir / "other.tar";
  {
    BackupArchiveArgs a;
    a.name = path.string();
    a.mode = "w";
    a.confDir = f.etc.string();
    Map info = VemoBackupArchive::getSysInfo();
    info.set("hostname", Value("other"));
    a.sysinfo = info;
    VemoBackupArchive archive(a);
    archive.backupConfiguration();
    archive.close();
  }
  support::write_file(f.etc / "pckeys", "changed\n");
  f.task(GetParam().answer).restore({.file = {path.string()}});
  EXPECT_NE(f.output.str().find(
                "WARNING: Your system config is different from the one recorded with this "
                "backup.\nThis means"),
            std::string::npos);
  EXPECT_TRUE(f.output.str().ends_with("Do you wish to continue? [y/N] "));
  EXPECT_EQ(support::read_file(f.etc / "pckeys") != "changed\n", GetParam().restored);
}

INSTANTIATE_TEST_SUITE_P(Answers, OperatorAnswer,
                         ::testing::Values(AnswerCase{"y\n", true}, AnswerCase{"Y\n", true},
                                           AnswerCase{"yes\n", false}, AnswerCase{"\n", false},
                                           AnswerCase{"", false}));

TEST(BackupTask, RestoreWords) {
  TaskFixture f;
  const fs::path path = f.dir / "A.tar.bz2";
  f.task().create({.destination = path.string()});

  // The automatic mode restores what the archive has and skips the rest.
  support::write_file(f.etc / "pckeys", "changed\n");
  support::write_file(f.data / "clients" / "c1.example.org.ini", "changed\n");
  f.task().restore({.file = {path.string()}, .backends = {"auto"}});
  EXPECT_EQ(support::read_file(f.etc / "pckeys"), "srv1.example.org:0123456789abcdef\n");
  EXPECT_EQ(support::read_file(f.data / "clients" / "c1.example.org.ini"), "[info]\n");
  EXPECT_TRUE(f.logged("No backend data for mysql - skipping."));
  EXPECT_TRUE(f.logged("No backend data for dhcp - skipping."));

  try {
    f.task().restore({.file = {path.string()}, .backends = {"mysql"}});
    FAIL() << "restored missing mysql data";
  } catch (const vemocommon::VemoBackupFileError& e) {
    EXPECT_EQ(e.message(), "Backup file does not contain mysql backend data.");
  }
  try {
    f.task().restore({.file = {path.string()}, .backends = {"ldap"}});
    FAIL() << "accepted an unknown word";
  } catch (const vemocommon::ValueError& e) {
    EXPECT_STREQ(e.what(), "'ldap' is not a valid backend.");
  }
  try {
    f.task().restore({.file = {path.string()}, .configuration = false});
    FAIL() << "restored nothing without an error";
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Neither possible backend given nor configuration selected for restore.");
  }
}

// A restore touches only the backends it is asked for: a MySQL backend that the rules use but
// that cannot be reached does not stop a restore of the file backend, and its name still counts
// as configured.
TEST(BackupTask, AFileRestoreNeedsNoOtherBackend) {
  TaskFixture f;
  const fs::path path = f.dir / "A.tar.bz2";
  f.task().create({.destination = path.string(), .backends = {"file"}});
  support::write_file(f.etc / "backends" / "mysql.conf",
                      "module = 'MySQL'\nconfig = {\"address\": \"" +
                          (f.dir / "no-server.sock").string() + "\", \"database\": \"vemo\"}\n");
  support::write_file(f.etc / "backendManager" / "dispatch.conf",
                      "host_.* : file, mysql\n.* : file\n");
  support::write_file(f.data / "clients" / "c1.example.org.ini", "changed\n");
  f.task().restore({.file = {path.string()}, .backends = {"file"}, .configuration = false});
  EXPECT_EQ(support::read_file(f.data / "clients" / "c1.example.org.ini"), "[info]\n");
  EXPECT_FALSE(f.logged("Backend file is currently not in use!"));
  EXPECT_EQ(VEMO::Util::Task::getConfiguredBackends(f.etc.string()),
            (std::set<std::string>{"file", "mysql"}));
}

TEST(BackupTask, DifferencesInSysConfig) {
  Map archive{{"hostname", Value("srv1")},
              {"fqdn", Value(" srv1.example.org ")},
              {"vemoVersion", Value("4.3")}};
  Map system{{"hostname", Value("srv1")}, {"fqdn", Value("srv1.example.org")}};
  const Map diff = VemoBackup::getDifferencesInSysConfig(archive, system);
  EXPECT_EQ(Value(diff), Value(Map{{"vemoVersion", Value("4.3")}}));
  system.set("vemoVersion", Value("4.4"));
  EXPECT_EQ(Value(VemoBackup::getDifferencesInSysConfig(archive, system)),
            Value(Map{{"vemoVersion", Value("4.3")}}));
  system.set("vemoVersion", Value("4.3"));
  EXPECT_TRUE(VemoBackup::getDifferencesInSysConfig(archive, system).empty());
}

}  // namespace
