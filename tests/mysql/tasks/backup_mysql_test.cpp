// MySQL data in server backups: a database dumped from one MariaDB server and restored into a
// second reads the same through mysqldump; a dump whose standard error repeats one line is given
// up; a dump the server refuses fails the restore with the client's words. No defaults file,
// which holds the password, outlives its client.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "VEMO/Util/Task/backup.hpp"
#include "support/child.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/mariadb.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

namespace fs = std::filesystem;
using VEMO::Util::File::Vemo::BackupArchiveArgs;
using VEMO::Util::File::Vemo::VemoBackupArchive;

struct MySQLServerFixture {
  support::TempDir temp{"backup-mysql"};
  fs::path dir = temp.path();
  vemocommon::utils::ScopedEnv host{"VEMO_HOST_ID", "srv1.example.org"};
  fs::path etc = dir / "etc";
  // The temporary directory while the archive runs: the clients' defaults files, which hold the
  // password, are made there and must not outlive the client.
  fs::path tmp = dir / "tmp";

  MySQLServerFixture() {
    fs::create_directories(tmp);
    fs::create_directories(etc / "backends");
    fs::create_directories(etc / "backendManager");
    support::write_file(etc / "backendManager" / "dispatch.conf", ".* : mysql\n");
  }
  void point_at(const support::MariaDB& server, const std::string& database) {
    support::write_file(etc / "backends" / "mysql.conf",
                        "module = 'MySQL'\nconfig = {\"address\": \"" + server.socket().string() +
                            "\", \"username\": \"" + support::MariaDB::kAdminUser +
                            "\", \"password\": \"" + support::MariaDB::kAdminPassword +
                            "\", \"database\": \"" + database + "\"}\n");
  }
  BackupArchiveArgs args(const std::string& mode) const {
    BackupArchiveArgs a;
    a.name = (dir / "A.tar.bz2").string();
    a.mode = mode;
    a.tempdir = dir.string();
    a.confDir = etc.string();
    return a;
  }
  // The database as mysqldump writes it, without what names the server or the time.
  std::string dump(const support::MariaDB& server, const std::string& database) const {
    const auto r = support::run({"mysqldump", "--socket=" + server.socket().string(),
                                 std::string("--user=") + support::MariaDB::kAdminUser,
                                 std::string("--password=") + support::MariaDB::kAdminPassword,
                                 "--skip-dump-date", "--skip-comments", database},
                                dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST(BackupMySQL, RestoredIntoASecondServerReadsTheSame) {
  MySQLServerFixture f;
  auto& first = support::MariaDB::shared();
  const std::string db = first.fresh_database("backup");
  first.sql(
      "CREATE TABLE HOST (hostId VARCHAR(255) PRIMARY KEY, description TEXT);"
      "INSERT INTO HOST VALUES ('c1.example.org', 'first'), ('c2.example.org', 'zwölf');",
      db);
  f.point_at(first, db);
  {
    vemocommon::utils::ScopedEnv tmpdir{"TMPDIR", f.tmp.string()};
    VemoBackupArchive archive(f.args("w:bz2"));
    archive.backupMySQLBackend(false, true);
    archive.close();
  }
  // No dump or defaults file is left behind.
  for (const auto& name : support::directory_entries(f.dir))
    EXPECT_TRUE(name == "A.tar.bz2" || name == "etc" || name == "tmp") << name;
  EXPECT_EQ(support::directory_entries(f.tmp), std::vector<std::string>{});

  support::MariaDB second;
  f.point_at(second, db);
  VemoBackupArchive read(f.args("r"));
  EXPECT_TRUE(read.hasMySQLBackend("mysql"));
  EXPECT_TRUE(read.verify());
  {
    vemocommon::utils::ScopedEnv tmpdir{"TMPDIR", f.tmp.string()};
    read.restoreMySQLBackend(true);
  }
  EXPECT_EQ(support::directory_entries(f.tmp), std::vector<std::string>{});
  const std::string original = f.dump(first, db);
  EXPECT_NE(original.find("zwölf"), std::string::npos);
  EXPECT_EQ(f.dump(second, db), original);
}

TEST(BackupMySQL, ADumpRepeatingOneErrorIsGivenUp) {
  MySQLServerFixture f;
  auto& server = support::MariaDB::shared();
  f.point_at(server, "nowhere");
  support::FakeTools tools;
  tools.add("mysqldump", {"-- partial\n"}, 0,
            "sys.stderr.write('mysqldump: Got error: 2013: Lost connection\\n' * 12)\n"
            "sys.stderr.flush()\n");
  VEMO::System::Posix::clear_which_cache();  // the stub, not a path found before
  {
    vemocommon::utils::ScopedEnv tmpdir{"TMPDIR", f.tmp.string()};
    VemoBackupArchive archive(f.args("w:bz2"));
    try {
      archive.backupMySQLBackend();
      FAIL() << "a dump with ten equal errors was stored";
    } catch (const vemocommon::VemoBackupFileError& e) {
      EXPECT_NE(std::string(e.message())
                    .find("MySQL dump failed for backend mysql: mysqldump: Got error: 2013"),
                std::string::npos)
          << e.message();
    }
  }
  EXPECT_EQ(support::directory_entries(f.tmp), std::vector<std::string>{});
  VEMO::System::Posix::clear_which_cache();
  const auto calls = tools.calls("mysqldump");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("--defaults-file=")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with(" --socket=" + server.socket().string() +
                                 " --lock-tables --add-drop-table nowhere"))
      << calls[0];
}

TEST(BackupMySQL, ADumpTheServerRefusesFailsTheRestore) {
  MySQLServerFixture f;
  auto& server = support::MariaDB::shared();
  const std::string db = server.fresh_database("refused");
  f.point_at(server, db);
  {
    support::FakeTools tools;
    tools.add("mysqldump", {"THIS IS NOT SQL;\n"});
    VEMO::System::Posix::clear_which_cache();
    VemoBackupArchive archive(f.args("w:bz2"));
    archive.backupMySQLBackend();
    archive.close();
  }
  VEMO::System::Posix::clear_which_cache();
  VemoBackupArchive read(f.args("r"));
  try {
    read.restoreMySQLBackend();
    FAIL() << "a refused dump restored";
  } catch (const vemocommon::VemoBackupFileError& e) {
    EXPECT_TRUE(std::string(e.message()).starts_with("Failed to restore MySQL Backend: "))
        << e.message();
    EXPECT_NE(std::string(e.message()).find("syntax"), std::string::npos) << e.message();
  }
}

// The configured MySQL database does not exist yet (a server being set up again from its
// backup): a restore of the file backend alone neither connects to it nor fails for it.
TEST(BackupMySQL, AFileRestoreWithTheDatabaseMissing) {
  MySQLServerFixture f;
  auto& server = support::MariaDB::shared();
  f.point_at(server, "vemo_never_created");
  const fs::path data = f.dir / "var" / "config";
  fs::create_directories(data / "clients");
  support::write_file(data / "clients" / "c1.example.org.ini", "[info]\n");
  support::write_file(f.etc / "pckeys", "srv1.example.org:0123456789abcdef\n");
  support::write_file(f.etc / "backends" / "file.conf",
                      "module = 'File'\nconfig = {\"baseDir\": \"" + data.string() +
                          "\", \"hostKeyFile\": \"" + (f.etc / "pckeys").string() +
                          "\", \"fileUserName\": \"root\", \"fileGroupName\": \"root\"}\n");
  support::write_file(f.etc / "backendManager" / "dispatch.conf",
                      "host_.* : file, mysql\n.* : file\n");
  std::istringstream input;
  std::ostringstream output;
  VEMO::Util::Task::BackupTaskOptions o;
  o.confDir = f.etc.string();
  o.tempdir = f.dir.string();
  o.input = &input;
  o.output = &output;
  const std::string archive = (f.dir / "B.tar.bz2").string();
  VEMO::Util::Task::VemoBackup(o).create({.destination = archive, .backends = {"file"}});
  support::write_file(data / "clients" / "c1.example.org.ini", "changed\n");
  VEMO::Util::Task::VemoBackup(o).restore(
      {.file = {archive}, .backends = {"file"}, .configuration = false});
  EXPECT_EQ(support::read_file(data / "clients" / "c1.example.org.ini"), "[info]\n");
  EXPECT_EQ(server.sql("SHOW DATABASES LIKE 'vemo_never_created';"), "");
}

}  // namespace
