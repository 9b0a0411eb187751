// The file-to-MySQL migration of a server tree against the program's MariaDB server: a clean run
// switches the rules and restarts the services it stopped, in order; a run that MySQL refuses
// part of leaves the rules byte for byte and still restarts the services.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/Util/Task/backend_migration.hpp"
#include "VEMO/replicator_directions.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/mariadb.hpp"
#include "support/mysql_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"

namespace migration_mysql_test {

namespace fs = std::filesystem;
using namespace VEMO::Backend;
using namespace replicator_fixture;

// A server tree whose rules send everything to the file backend, beside a MySQL configuration.
struct MigrationTree {
  vemocommon::utils::ScopedEnv host{"VEMO_HOST_ID", SERVER};
  support::TempDir dir{"migrate_mysql"};
  fs::path etc = dir / "etc";
  std::string db = support::MariaDB::shared().fresh_database("migrate");
  support::FakeTools tools;
  VEMO::Util::Task::MigrationOptions options;

  MigrationTree() {
    support::mysql_storage(db);  // the database set up, as the MySQL configuration task leaves it
    fs::create_directories(etc / "backends");
    fs::create_directories(etc / "backendManager" / "extend.d");
    fs::create_directories(dir / "data");
    support::write_file(etc / "backends" / "file.conf", fileBackendConf(dir / "data"));
    const std::string hw = support::hwaudit_fixture();
    const support::MariaDB& server = support::MariaDB::shared();
    support::write_file(
        etc / "backends" / "mysql.conf",
        "module = 'MySQL'\nconfig = {\"address\": \"" + server.socket().string() +
            "\", \"username\": \"" + support::MariaDB::kAdminUser + "\", \"password\": \"" +
            support::MariaDB::kAdminPassword + "\", \"database\": \"" + db + "\", \"depotId\": \"" +
            DEPOT_A + "\", \"auditHardwareConfigFile\": \"" + hw +
            "/vemohwaudit.conf\", \"auditHardwareConfigLocalesDir\": \"" + hw + "/locales\"}\n");
    support::write_file(etc / "backendManager" / "dispatch.conf",
                        "# where the data lives\n"
                        "host_.* : file\n"
                        ".* : file\n");
    // Active until stopped; a stop takes at once.
    tools.add("systemctl", {""}, 0,
              "if sys.argv[1] == 'is-active':\n"
              "    lines = open(base + '.record').read().split('\\n')\n"
              "    sys.exit(3 if ('stop ' + sys.argv[3]) in lines else 0)\n");
    tools.add("killall", {""});
    VEMO::System::Posix::clear_which_cache();  // the stubs of an earlier test are gone
    options.confDir = etc.string();
    options.backupFile = (dir / "backup.tar.bz2").string();
    options.setRights = false;
  }
  std::unique_ptr<FileBackend> fileStore() {
    return support::fileBackendTree(
        dir / "data",
        Map{{"auditHardwareConfigFile", Value(support::hwaudit_fixture() + "/vemohwaudit.conf")},
            {"auditHardwareConfigLocalesDir", Value(support::hwaudit_fixture() + "/locales")}});
  }
  std::string rules() { return support::read_file(etc / "backendManager" / "dispatch.conf"); }
};

std::vector<std::string> idents(Backend& b, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& o : b.getObjectsOf(prefix)) out.push_back(o->getIdent("unicode").text());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileToMySQLMigration, SwitchesTheRulesAndRestartsWhatItStoppedInOrder) {
  MigrationTree t;
  auto from = t.fileStore();
  HardwareClasses hw(static_cast<ConfigDataBackend&>(*from));
  fill(*from, true, false);

  EXPECT_TRUE(VEMO::Util::Task::migrate_file_to_mysql(true, true, t.options));

  EXPECT_EQ(t.rules(), "# where the data lives\n.* : mysql\n");
  EXPECT_EQ(t.tools.calls("systemctl"),
            (std::vector<std::string>{
                "is-active --quiet vemopxeconfd", "stop vemopxeconfd",
                "is-active --quiet vemopxeconfd", "is-active --quiet vemoconfd", "stop vemoconfd",
                "is-active --quiet vemoconfd", "start vemopxeconfd", "start vemoconfd"}));
  EXPECT_TRUE(t.tools.calls("killall").empty());
  EXPECT_TRUE(fs::exists(*t.options.backupFile));
  auto to = support::mysql_storage(t.db);
  for (const auto& type : objectTypes()) {
    if (std::string(type.prefix).rfind("audit", 0) == 0) continue;
    EXPECT_EQ(idents(*to, type.prefix), idents(*from, type.prefix)) << type.prefix;
  }
  // The rules no longer name the file backend: a second run has nothing to do.
  EXPECT_FALSE(VEMO::Util::Task::migrate_file_to_mysql(false, false, t.options));
}

TEST(FileToMySQLMigration, ARefusedWriteLeavesTheRulesAndStillRestartsTheServices) {
  MigrationTree t;
  auto from = t.fileStore();
  HardwareClasses hw(static_cast<ConfigDataBackend&>(*from));
  fill(*from, true, false);
  from->backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
  insert(*from, "productOnDepot",
         productOnDepot("firefox", "LocalbootProduct", "999.0", "1", DEPOT_A));
  const std::string before = t.rules();
  support::IsolatedLogger log("vemo.general", vemocommon::logging::ERROR);

  try {
    VEMO::Util::Task::migrate_file_to_mysql(false, true, t.options);
    ADD_FAILURE() << "the migration went on with a refused write";
  } catch (const vemocommon::BackendError& e) {
    EXPECT_NE(std::string(e.what()).find("ProductOnDepot: 1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(t.rules(), before);
  const auto calls = t.tools.calls("systemctl");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"start vemopxeconfd", "start vemoconfd"}));
}

TEST(FileToMySQLMigration, WithoutServiceRestartsNoServiceCommandRuns) {
  MigrationTree t;
  auto from = t.fileStore();
  HardwareClasses hw(static_cast<ConfigDataBackend&>(*from));
  fill(*from, false, false);
  EXPECT_TRUE(VEMO::Util::Task::migrate_file_to_mysql(false, false, t.options));
  EXPECT_TRUE(t.tools.calls("systemctl").empty());
  EXPECT_FALSE(fs::exists(*t.options.backupFile));
}

TEST(FileToMySQLMigration, AServiceThatWillNotStopIsKilledAfterTenChecksAndStartedAgain) {
  MigrationTree t;
  t.tools.add("systemctl", {""});  // active whatever is asked
  t.options.stopCheckSeconds = 0;
  auto from = t.fileStore();
  HardwareClasses hw(static_cast<ConfigDataBackend&>(*from));
  fill(*from, false, false);
  EXPECT_TRUE(VEMO::Util::Task::migrate_file_to_mysql(false, true, t.options));
  EXPECT_EQ(t.tools.calls("killall"),
            (std::vector<std::string>{"-9 vemopxeconfd", "-9 vemoconfd"}));
  const auto calls = t.tools.calls("systemctl");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "is-active --quiet vemopxeconfd"), 11);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"start vemopxeconfd", "start vemoconfd"}));
}

// As a reviewer runs it: the refused run exits 1 with the rules byte for byte, the clean one
// prints true and switches them.
TEST(FileToMySQLMigration, ThroughTheProbeARefusedRunExitsOneAndAMendedOneSwitches) {
  MigrationTree t;
  auto from = t.fileStore();
  HardwareClasses hw(static_cast<ConfigDataBackend&>(*from));
  fill(*from, false, false);
  from->backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
  const Value stray = productOnDepot("firefox", "LocalbootProduct", "999.0", "1", DEPOT_A);
  insert(*from, "productOnDepot", stray);
  const std::string before = t.rules();
  const std::vector<std::string> argv = {support::probe(), "backend",      "migrate-file-to-mysql",
                                         "--etc",          t.etc.string(), "--no-backup"};

  const auto refused = support::run(argv, t.dir.path());
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("ProductOnDepot: 1"), std::string::npos) << refused.err;
  EXPECT_EQ(t.rules(), before);

  from->call("productOnDepot_deleteObjects", {Node(stray)});
  const auto clean = support::run(argv, t.dir.path());
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "true\n");
  EXPECT_EQ(t.rules(), "# where the data lives\n.* : mysql\n");
}

TEST(FileToMySQLMigration, TheBackupNameHoldsTheLocalTimeInFourteenDigits) {
  vemocommon::utils::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(VEMO::Util::Task::migrationBackupFile(1700000000),
            "/var/lib/vemo/config/file-to-mysql-backup-20231114221320.tar.bz2");
}

}  // namespace migration_mysql_test
