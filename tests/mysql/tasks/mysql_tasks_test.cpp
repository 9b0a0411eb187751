// The server tasks of the MySQL backend on the test program's MariaDB server, checked with the
// server's own catalogue, the `mariadb` client and mysqldump: the schema migrations over the
// layout fixtures, the set-up with its accounts and passwords, the client defaults file, and
// the connection retries of the helper.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "VEMO/Backend/MySQL/mysql.hpp"
#include "VEMO/Util/File/Vemo/mysql_defaults_file.hpp"
#include "VEMO/Util/Task/configure_mysql_backend.hpp"
#include "VEMO/Util/Task/update_mysql_backend.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/mariadb.hpp"
#include "support/mysql_backend.hpp"
#include "support/script_face.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/strings.hpp"

namespace mysql_tasks_test {

using namespace VEMO::Util::Task;
using support::MariaDB;
using vemocommon::Map;
using vemocommon::Value;
namespace fs = std::filesystem;

// The client library reads its default socket and TCP port once: the default socket leads
// nowhere, the default port is the test server's, so "localhost" fails over to TCP.
class ClientDefaults : public ::testing::Environment {
 public:
  void SetUp() override {
    MariaDB& server = MariaDB::shared();
    vemocommon::utils::set_env("MYSQL_UNIX_PORT", (server.dir() / "no-such-socket").string());
    vemocommon::utils::set_env("MYSQL_TCP_PORT", std::to_string(server.port()));
  }
};
const auto* const client_defaults = ::testing::AddGlobalTestEnvironment(new ClientDefaults);

struct Tasks : ::testing::Test {
  MariaDB& server = MariaDB::shared();
  support::TempDir dir{"mysql-tasks"};
  support::IsolatedLogger log{"vemo.general"};
  std::string sql(const std::string& statements, const std::string& db) {
    return server.sql(statements, db);
  }
  std::string dump(const std::string& db) {
    const auto r =
        support::run({"/usr/bin/mysqldump", "--no-defaults", "--socket=" + server.socket().string(),
                      std::string("--user=") + MariaDB::kAdminUser,
                      std::string("--password=") + MariaDB::kAdminPassword, "--skip-dump-date", db},
                     dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // A backend configuration file naming the database, reached as the server's admin.
  std::string conf(const std::string& db) {
    const fs::path path = dir / "mysql.conf";
    support::write_file(path, "module = 'MySQL'\nconfig = {'address': '" +
                                  server.socket().string() + "', 'username': '" +
                                  MariaDB::kAdminUser + "', 'password': '" +
                                  MariaDB::kAdminPassword + "', 'database': '" + db +
                                  "', 'depotId': 'depot.example.org'}\n");
    return path.string();
  }
  std::string load(const char* fixture) {
    const std::string db = server.fresh_database("layout");
    const auto r = server.client(
        support::read_file(support::source(std::string("tests/VEMO/data/mysql/") + fixture)), db);
    EXPECT_EQ(r.status, 0) << r.err;
    return db;
  }
  std::string versions(const std::string& db) {
    return sql("SELECT version, updateEnded IS NOT NULL FROM VEMO_SCHEMA ORDER BY version;", db);
  }
  std::string columnType(const std::string& db, const char* table, const char* column) {
    return sql(std::string("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE "
                           "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '") +
                   table + "' AND COLUMN_NAME = '" + column + "';",
               db);
  }
};

TEST_F(Tasks, Layout40MigratesAndASecondRunChangesNothing) {
  const std::string db = load("layout40.sql");
  updateMySQLBackend(conf(db));
  EXPECT_EQ(versions(db), "0\t1\n8\t1\n");
  EXPECT_EQ(columnType(db, "HOST", "ipAddress"), "varchar(255)\n");
  EXPECT_EQ(columnType(db, "HOST", "inventoryNumber"), "varchar(64)\n");
  EXPECT_EQ(columnType(db, "HOST", "workbenchRemoteUrl"), "varchar(255)\n");
  EXPECT_EQ(columnType(db, "SOFTWARE_CONFIG", "config_id"), "bigint(20)\n");
  EXPECT_EQ(columnType(db, "OBJECT_TO_GROUP", "groupId"), "varchar(255)\n");
  EXPECT_EQ(columnType(db, "PRODUCT", "productId"), "varchar(255)\n");
  EXPECT_EQ(columnType(db, "PRODUCT_ON_DEPOT", "depotId"), "varchar(255)\n");
  EXPECT_EQ(columnType(db, "HARDWARE_CONFIG_NETWORK_CONTROLLER", "hostId"), "varchar(255)\n");
  EXPECT_EQ(columnType(db, "PRODUCT_PROPERTY", "description"), "text\n");
  for (const char* table :
       {"LICENSE_ON_CLIENT", "SOFTWARE_CONFIG", "SOFTWARE_LICENSE_TO_LICENSE_POOL"})
    EXPECT_EQ(columnType(db, table, "licenseKey"), "varchar(1024)\n") << table;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                "AND TABLE_NAME = 'BOOT_CONFIGURATION';",
                db),
            "0\n");
  // Pseudo, empty and malformed hardware ids end as NULL; four hex digits stay.
  EXPECT_EQ(sql("SELECT name, IFNULL(vendorId, '-'), IFNULL(deviceId, '-') FROM "
                "HARDWARE_DEVICE_NETWORK_CONTROLLER ORDER BY hardware_id;",
                db),
            "pseudo\t-\t1234\nempty\t-\t-\nbad\t-\t-\ngood\t8086\t10D3\n");
  // Licence ids in their normal form, with everything that refers to them.
  EXPECT_EQ(sql("SELECT licenseContractId FROM LICENSE_CONTRACT; SELECT softwareLicenseId, "
                "licenseContractId FROM SOFTWARE_LICENSE; SELECT licensePoolId, type FROM "
                "LICENSE_POOL; SELECT licensePoolId, name FROM AUDIT_SOFTWARE_TO_LICENSE_POOL; "
                "SELECT licensePoolId, productId FROM PRODUCT_ID_TO_LICENSE_POOL; SELECT "
                "softwareLicenseId, licensePoolId, licenseKey FROM "
                "SOFTWARE_LICENSE_TO_LICENSE_POOL; SELECT softwareLicenseId, licensePoolId, "
                "clientId, licenseKey FROM LICENSE_ON_CLIENT;",
                db),
            "lc-office\nsl-1\tlc-office\npool-office\tLicensePool\npool-office\tFirefox\n"
            "pool-office\tfirefox\nsl-1\tpool-office\tVOLUME-KEY\n"
            "sl-1\tpool-office\tc1.example.org\tCLIENT-KEY\n");
  // The base creation added the tables the layout lacked.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                "AND TABLE_NAME IN ('CONFIG', 'CONFIG_STATE', 'GROUP', 'PRODUCT_ON_CLIENT');",
                db),
            "4\n");
  const std::string before = dump(db);
  updateMySQLBackend(conf(db));
  EXPECT_EQ(dump(db), before);
}

// An old database in latin1 whose licence tables hold foreign keys: every table ends in utf8
// with its keys and its text; a conversion the server refuses half way leaves the tables and
// keys as they were, and once the cause is gone the migration runs through.
TEST_F(Tasks, Latin1TablesWithForeignKeysAreConvertedOrLeftAsTheyWere) {
  std::string layout = support::read_file(support::source("tests/VEMO/data/mysql/layout40.sql"));
  for (std::size_t at = 0; (at = layout.find("CHARSET=utf8", at)) != std::string::npos;)
    layout.replace(at, 12, "CHARSET=latin1");
  const auto keys = [&](const std::string& db) {
    return sql(
        "SELECT TABLE_NAME, CONSTRAINT_NAME, REFERENCED_TABLE_NAME FROM "
        "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() "
        "ORDER BY TABLE_NAME, CONSTRAINT_NAME;",
        db);
  };
  const auto collations = [&](const std::string& db) {
    return sql(
        "SELECT TABLE_NAME, TABLE_COLLATION FROM information_schema.TABLES WHERE "
        "TABLE_SCHEMA = DATABASE() AND TABLE_NAME NOT IN ('ZZZ_WIDE', 'VEMO_SCHEMA') "
        "ORDER BY TABLE_NAME;",
        db);
  };
  struct Case {
    bool wide;  // a table whose rows would be too large in utf8: the server refuses it
  };
  for (const Case c : {Case{true}, Case{false}}) {
    const std::string db = server.fresh_database("latin1");
    ASSERT_EQ(server.client(layout, db).status, 0);
    sql("UPDATE LICENSE_POOL SET description = 'B\u00fcro-Lizenzen';", db);
    if (c.wide)
      sql("CREATE TABLE `ZZZ_WIDE` (`a` varchar(15000), `b` varchar(15000)) ENGINE=InnoDB "
          "DEFAULT CHARSET=latin1;",
          db);
    const std::string keys_before = keys(db);
    const std::string collations_before = collations(db);
    ASSERT_NE(keys_before.find("SOFTWARE_LICENSE_TO_LICENSE_POOL"), std::string::npos);
    ASSERT_NE(collations_before.find("latin1"), std::string::npos);
    if (c.wide) {
      EXPECT_ANY_THROW(updateMySQLBackend(conf(db)));
      EXPECT_EQ(keys(db), keys_before);
      EXPECT_EQ(collations(db), collations_before);
      EXPECT_EQ(versions(db), "0\t0\n");  // unfinished: the next run begins it again
      sql("DROP TABLE `ZZZ_WIDE`;", db);
    }
    updateMySQLBackend(conf(db));
    EXPECT_EQ(versions(db), "0\t1\n8\t1\n") << c.wide;
    const std::string after = keys(db);
    for (const auto& line : vemocommon::utils::split(keys_before, '\n'))
      EXPECT_NE(after.find(line), std::string::npos) << line;
    EXPECT_EQ(collations(db).find("latin1"), std::string::npos) << collations(db);
    EXPECT_EQ(sql("SELECT description FROM LICENSE_POOL;", db), "B\u00fcro-Lizenzen\n");
  }
}

TEST_F(Tasks, Layout33RowsSurviveWithTheirData) {
  const std::string db = load("layout33.sql");
  updateMySQLBackend(conf(db));
  EXPECT_EQ(versions(db), "0\t1\n8\t1\n");
  EXPECT_EQ(columnType(db, "HOST", "ipAddress"), "varchar(255)\n");
  // c1 once, both typed as clients.
  EXPECT_EQ(sql("SELECT hostId, type FROM HOST ORDER BY hostId;", db),
            "c1.example.org\tVemoClient\nc2.example.org\tVemoClient\n");
  // Software by name and version; the copy of {APP} and the second id of App 2.0 went.
  EXPECT_EQ(sql("SELECT name, version, windowsSoftwareId, architecture FROM SOFTWARE ORDER BY "
                "name;",
                db),
            "App\t2.0\t{APP}\tx86\nKB1\t\tKB1\tx86\n");
  // Software on clients by host name and software name; the row of missing software went.
  EXPECT_EQ(
      sql("SELECT clientId, name, version, state FROM SOFTWARE_CONFIG ORDER BY config_id;", db),
      "c1.example.org\tApp\t2.0\t1\nc2.example.org\tKB1\t\t1\n");
  EXPECT_EQ(sql("SELECT hostId, serialNumber, state FROM HARDWARE_CONFIG_COMPUTER_SYSTEM; SELECT "
                "hostId, data FROM HARDWARE_INFO; SELECT IFNULL(vendorId, '-') FROM "
                "HARDWARE_DEVICE_COMPUTER_SYSTEM;",
                db),
            "c2.example.org\tSN-2\t1\nc1.example.org\tinfo of c1\n-\n");
  // The licence tables of 3.4 in their 4.0 form.
  EXPECT_EQ(sql("SELECT softwareLicenseId, type FROM SOFTWARE_LICENSE ORDER BY 1; SELECT "
                "softwareLicenseId, licensePoolId, clientId, licenseKey, notes FROM "
                "LICENSE_ON_CLIENT; SELECT licensePoolId, name, version FROM "
                "AUDIT_SOFTWARE_TO_LICENSE_POOL; SELECT type FROM LICENSE_CONTRACT;",
                db),
            "sl-oem\tOEMSoftwareLicense\nsl-retail\tRetailSoftwareLicense\n"
            "sl-retail\tpool1\tc1.example.org\tHOST-KEY\tdesk\npool1\tApp\t2.0\nLicenseContract\n");
  EXPECT_EQ(
      sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
          "AND TABLE_NAME IN ('LICENSE_USED_BY_HOST', 'WINDOWS_SOFTWARE_ID_TO_LICENSE_POOL');",
          db),
      "0\n");
  const std::string before = dump(db);
  updateMySQLBackend(conf(db));
  EXPECT_EQ(dump(db), before);
}

TEST_F(Tasks, Layout34TakesTheNamesOf40) {
  const std::string db = load("layout34.sql");
  updateMySQLBackend(conf(db));
  EXPECT_EQ(versions(db), "0\t1\n8\t1\n");
  EXPECT_EQ(sql("SELECT hostId, type, IFNULL(description, '-'), IFNULL(notes, '-'), "
                "IFNULL(hardwareAddress, '-') FROM HOST ORDER BY hostId;",
                db),
            "c1.example.org\tVemoClient\t-\tdesk\t-\n"
            "c2.example.org\tVemoClient\tlab\t-\t00:11:22:33:44:55\n");
  EXPECT_EQ(sql("SELECT name, version, windowsSoftwareId, windowsDisplayName FROM SOFTWARE ORDER "
                "BY name;",
                db),
            "Editor\t7.1\t{EDITOR}\tEditor\n{TOOL}\t\t{TOOL}\t\n");
  EXPECT_EQ(
      sql("SELECT config_id, clientId, name, state FROM SOFTWARE_CONFIG ORDER BY config_id;", db),
      "1\tc1.example.org\tEditor\t1\n3\tc2.example.org\t{TOOL}\t0\n");
  // Only four hexadecimal digits stay of the device ids.
  EXPECT_EQ(sql("SELECT name, IFNULL(vendorId, '-'), IFNULL(deviceId, '-'), "
                "IFNULL(subsystemVendorId, '-'), IFNULL(subsystemDeviceId, '-') FROM "
                "HARDWARE_DEVICE_PCI_DEVICE ORDER BY hardware_id;",
                db),
            "nic\t8086\t10D3\t8086\tA01F\nvpn\t-\t-\t-\t-\nodd\t-\t-\t1AF4\t1100\n");
  EXPECT_EQ(sql("SELECT hostId, state FROM HARDWARE_CONFIG_PCI_DEVICE;", db),
            "c1.example.org\t1\n");
  EXPECT_EQ(columnType(db, "HARDWARE_CONFIG_PCI_DEVICE", "hostId"), "varchar(255)\n");
  EXPECT_EQ(sql("SELECT licenseContractId FROM LICENSE_CONTRACT; SELECT softwareLicenseId, "
                "licenseContractId, type FROM SOFTWARE_LICENSE ORDER BY 1; SELECT "
                "softwareLicenseId, licensePoolId, clientId FROM LICENSE_ON_CLIENT; SELECT "
                "licensePoolId, name FROM AUDIT_SOFTWARE_TO_LICENSE_POOL;",
                db),
            "lc-34\nsl-concurrent\tlc-34\tConcurrentSoftwareLicense\n"
            "sl-volume\tlc-34\tVolumeSoftwareLicense\nsl-volume\teditors\tc2.example.org\n"
            "editors\tEditor\n");
  const std::string before = dump(db);
  updateMySQLBackend(conf(db));
  EXPECT_EQ(dump(db), before);
}

TEST_F(Tasks, AnUnfinishedVersionRunsAgain) {
  const std::string db = load("layout40.sql");
  updateMySQLBackend(conf(db));
  sql("UPDATE VEMO_SCHEMA SET updateEnded = NULL WHERE version = 8;", db);
  updateMySQLBackend(conf(db));
  EXPECT_EQ(versions(db), "0\t1\n8\t1\n");
  bool reran = false;
  for (const auto& line : log.capture->lines)
    reran = reran || line.find("Migrating to schema version 8...") != std::string::npos;
  EXPECT_TRUE(reran);
}

TEST_F(Tasks, AFreshBaseOrAFutureVersionIsLeftAsItIs) {
  const std::string db = server.fresh_database("fresh");
  support::mysql_storage(db)->backend_exit();
  const std::string before = dump(db);
  updateMySQLBackend(conf(db));
  EXPECT_EQ(dump(db), before);
  EXPECT_EQ(columnType(db, "HOST", "ipAddress"), "varchar(15)\n");
  sql("INSERT INTO VEMO_SCHEMA (version, updateEnded) VALUES (9, NOW());", db);
  const std::string future = dump(db);
  updateMySQLBackend(conf(db));
  EXPECT_EQ(dump(db), future);
}

TEST_F(Tasks, ALayoutMissingATableLeavesItsVersionUnfinished) {
  const std::string db = server.fresh_database("missing");
  // A HOST of 4.0, and none of the licence tables.
  sql("CREATE TABLE HOST (hostId varchar(255) NOT NULL PRIMARY KEY, type varchar(30), "
      "depotLocalUrl varchar(128), created TIMESTAMP NULL) DEFAULT CHARSET=utf8;",
      db);
  const std::string error =
      support::error_of<std::exception>([&] { updateMySQLBackend(conf(db)); });
  EXPECT_NE(error.find("LICENSE_CONTRACT' doesn't exist"), std::string::npos) << error;
  EXPECT_EQ(versions(db), "0\t0\n");
}

TEST_F(Tasks, ForeignKeyChecksComeBackOnInEveryCase) {
  const std::string db = server.fresh_database("fk");
  VEMO::Backend::MySQL helper(support::mysql_options(db));
  auto scope = helper.session();
  auto& session = scope.session();
  auto checks = [&] {
    return helper.getRow(session, "SELECT @@SESSION.FOREIGN_KEY_CHECKS")[0].as_int();
  };
  int64_t inside = -1;
  EXPECT_ANY_THROW(disableForeignKeyChecks(helper, session, [&] {
    inside = checks();
    throw vemocommon::RuntimeError("step failed");
  }));
  EXPECT_EQ(inside, 0);
  EXPECT_EQ(checks(), 1);
  // The columns as the server reports them.
  helper.execute(session, "CREATE TABLE t (a varchar(7) NOT NULL, b int)");
  const auto columns = getTableColumns(helper, session, "t");
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0].name + " " + columns[0].type + " " + columns[1].name + " " + columns[1].type,
            "a varchar(7) b int(11)");
}

// The set-up with passwords that need quoting in SQL, in URLs and in option files.
TEST_F(Tasks, SetUpMakesTheAccountsWhateverThePassword) {
  const char* passwords[] = {"it's-a-pass", "back\\slash", "at@sign",
                             "co:lon",      "sl/ash",      "a'b\\c@d:/e"};
  int n = 0;
  for (const char* password : passwords) {
    SCOPED_TRACE(password);
    const std::string user = "vemo" + std::to_string(++n);
    const std::string db = "vemo-db-" + std::to_string(n);
    const std::string confFile = (dir / ("mysql" + std::to_string(n) + ".conf")).string();
    support::write_file(confFile, "module = 'MySQL'\nconfig = {}\n");
    std::vector<std::string> notes;
    ConfigureMySQLOptions o;
    o.config = Map{{"address", Value(server.socket().string())},
                   {"username", Value(user)},
                   {"password", Value(password)},
                   {"database", Value(db)},
                   {"depotId", Value("depot.example.org")}};
    o.systemConfiguration = Map{{"hostname", Value("srv")},
                                {"fqdn", Value("srv.example.org")},
                                {"ipAddress", Value("192.0.2.7")}};
    o.backendConfigFile = confFile;
    o.notificationFunction = [&](const std::string& text) { notes.push_back(text); };
    configureMySQLBackend(MariaDB::kAdminUser, MariaDB::kAdminPassword, o);
    EXPECT_EQ(
        server.sql("SELECT CONCAT(User, '@', Host) FROM mysql.user WHERE User = '" + user + "';"),
        user + "@localhost\n");
    EXPECT_EQ(server.sql("SELECT ENGINE, DEFAULT_COLLATION_NAME FROM information_schema.TABLES "
                         "JOIN information_schema.SCHEMATA ON SCHEMA_NAME = TABLE_SCHEMA WHERE "
                         "TABLE_SCHEMA = '" +
                         db + "' AND TABLE_NAME = 'SOFTWARE_CONFIG';"),
              "MyISAM\tutf8mb3_bin\n");
    // The backend's own login works, through a client defaults file as the backup uses it.
    const std::string defaults =
        VEMO::Util::File::Vemo::createMySQLDefaultsFile("mysql", user, password);
    const auto login = support::run(
        {"/usr/bin/mariadb", "--defaults-file=" + defaults, "--socket=" + server.socket().string(),
         "--batch", "--skip-column-names", "-e", "SELECT CURRENT_USER(), DATABASE()", db},
        dir.path());
    fs::remove(defaults);
    EXPECT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(login.out, user + "@localhost\t" + db + "\n");
    const std::string written = support::read_file(confFile);
    EXPECT_NE(written.find("\"database\": \"" + db + "\""), std::string::npos) << written;
    EXPECT_EQ(notes.back(), "Finished initializing mysql backend.");
    for (const auto& line : log.capture->lines)
      EXPECT_EQ(line.find(password), std::string::npos) << line;
    for (const auto& note : notes) EXPECT_EQ(note.find(password), std::string::npos) << note;
  }
  // Again over an existing database and account: the password is set anew.
  ConfigureMySQLOptions again;
  again.config = Map{{"address", Value(server.socket().string())},
                     {"username", Value("vemo1")},
                     {"password", Value("changed-pw")},
                     {"database", Value("vemo-db-1")},
                     {"depotId", Value("depot.example.org")}};
  again.systemConfiguration = Map{{"hostname", Value("srv")}};
  again.backendConfigFile = (dir / "mysql1.conf").string();
  configureMySQLBackend(MariaDB::kAdminUser, MariaDB::kAdminPassword, again);
  VEMO::Backend::MySQL helper(Map{{"address", Value(server.socket().string())},
                                  {"username", Value("vemo1")},
                                  {"password", Value("changed-pw")},
                                  {"database", Value("vemo-db-1")}});
  EXPECT_TRUE(helper.connected());
}

TEST_F(Tasks, SetUpFailuresAreReportedAndRaised) {
  server.sql(
      "CREATE USER IF NOT EXISTS 'weak'@'localhost' IDENTIFIED BY 'weak-pw'; GRANT SELECT ON "
      "*.* TO 'weak'@'localhost';");
  struct Case {
    const char* admin;
    const char* password;
    std::string address;
    const char* error;  // in the raised error's text
  } cases[] = {
      {MariaDB::kAdminUser, "wrong-pw", server.socket().string(), "(1045) Access denied"},
      {"weak", "weak-pw", server.socket().string(), "(1044) Access denied"},
      {MariaDB::kAdminUser, MariaDB::kAdminPassword, (dir / "down.sock").string(), "(2002)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reported;
    ConfigureMySQLOptions o;
    o.config = Map{{"address", Value(c.address)},
                   {"username", Value("nobody")},
                   {"password", Value("nobody-pw")},
                   {"database", Value("never")}};
    o.systemConfiguration = Map{};
    o.backendConfigFile = (dir / "untouched.conf").string();
    o.errorFunction = [&](const std::string& format, const std::vector<std::string>& args) {
      vemocommon::List values;
      for (const auto& a : args) values.push_back(Value(a));
      reported.push_back(vemocommon::percent_format(format, values));
    };
    const std::string error = support::error_of<DatabaseConnectionFailedException>(
        [&] { configureMySQLBackend(c.admin, c.password, o); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rfind(
                  "Failed to connect to host '" + c.address + "' as user '" + c.admin + "': ", 0),
              0u)
        << reported[0];
    EXPECT_FALSE(fs::exists(dir / "untouched.conf"));
  }
}

TEST(MySQLUserHosts, LocalServersGetLocalhost) {
  const Map sys{{"hostname", Value("srv")},
                {"fqdn", Value("srv.example.org")},
                {"ipAddress", Value("192.0.2.7")}};
  struct Case {
    const char* address;
    std::vector<std::string> hosts;
  } cases[] = {
      {"localhost", {"localhost"}},
      {"127.0.0.1", {"localhost"}},
      {"/run/mysqld/mysqld.sock", {"localhost"}},
      {"srv", {"localhost", "srv"}},
      {"srv.example.org", {"localhost", "srv.example.org"}},
      {"db.example.org", {"192.0.2.7", "srv.example.org", "srv"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mysqlUserHosts(c.address, sys), c.hosts) << c.address;
}

TEST(MySQLDefaultsFile, ThreeLinesForItsOwnerOnly) {
  const std::string path =
      VEMO::Util::File::Vemo::createMySQLDefaultsFile("mysqldump", "vemo", "p'w\\d");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(support::read_file(path), "[mysqldump]\nuser = \"vemo\"\npassword = \"p'w\\\\d\"\n");
  fs::remove(path);
  const std::string other =
      VEMO::Util::File::Vemo::createMySQLDefaultsFile("mysqldump", "vemo", "x");
  fs::remove(other);
  EXPECT_NE(path, other);
  for (const auto& [user, password, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ve\"mo", "x", "Double quotation marks not allowed in username"},
           {"vemo", "a\"b", "Double quotation marks not allowed in password"},
           {"vemo", "a\nhost=evil", "Line breaks not allowed in password"}})
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] {
                VEMO::Util::File::Vemo::createMySQLDefaultsFile("mysql", user, password);
              }),
              error);
}

// "localhost" reaches the server through its default socket, else once more over TCP; any
// other address fails at once.
TEST_F(Tasks, TheHelperRetriesLocalhostOverTcpOnly) {
  const std::string db = server.fresh_database("retry");
  Map options = support::mysql_options(db);
  options.set("address", Value("localhost"));
  VEMO::Backend::MySQL helper(options);
  EXPECT_EQ(helper.address(), "127.0.0.1");
  bool retried = false;
  for (const auto& line : log.capture->lines)
    retried = retried || line.find("retrying with tcp/ip") != std::string::npos;
  EXPECT_TRUE(retried);
  auto scope = helper.session();
  EXPECT_EQ(helper
                .getRow(scope.session(),
                        "SELECT HOST LIKE '%:%' FROM "
                        "information_schema.PROCESSLIST WHERE ID = "
                        "CONNECTION_ID()")[0]
                .as_int(),
            1);
  options.set("address", Value((dir / "no.sock").string()));
  EXPECT_ANY_THROW(VEMO::Backend::MySQL{options});
  // Connection URI: user and password encoded, the password masked in the log.
  options.set("address", Value(server.socket().string()));
  options.set("password", Value(MariaDB::kAdminPassword));
  VEMO::Backend::MySQL socket(options);
  EXPECT_EQ(socket.uri(false), std::string("mysql://") + MariaDB::kAdminUser + ":" +
                                   MariaDB::kAdminPassword + "@localhost/" + db +
                                   "?charset=utf8mb4&unix_socket=" + server.socket().string());
  server.sql("CREATE USER 'a@b'@'localhost' IDENTIFIED BY 'p:/@x'; GRANT ALL ON `" + db +
             "`.* TO 'a@b'@'localhost';");
  EXPECT_EQ(
      VEMO::Backend::MySQL(Map{{"address", Value(server.socket().string())},
                               {"username", Value("a@b")},
                               {"password", Value("p:/@x")},
                               {"database", Value(db)},
                               {"databaseCharset", Value("latin1")}})
          .uri(false),
      "mysql://a%40b:p%3A%2F%40x@localhost/" + db + "?unix_socket=" + server.socket().string());
}

TEST_F(Tasks, PythonFace) {
  const auto done = support::run_face_script("VEMO", "mysql_face.py", dir.path(),
                                             {{"MARIADB_SOCKET", server.socket().string()},
                                              {"MARIADB_ADMIN_USER", MariaDB::kAdminUser},
                                              {"MARIADB_ADMIN_PASSWORD", MariaDB::kAdminPassword}});
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("mysql face ok\n"), std::string::npos) << done.out << done.err;
}

// The set-up and the backend through vemo-probe, as a reviewer runs them: the password reaches
// no output.
TEST_F(Tasks, ProbeSetUpAndCall) {
  const std::string password = "a'b\\c@d:/e";
  const std::string config = "{\"address\":\"" + server.socket().string() +
                             "\",\"username\":\"probevemo\",\"password\":\"a'b\\\\c@d:/e\","
                             "\"database\":\"probe-db\",\"depotId\":\"depot.example.org\"}";
  const std::string confFile = (dir / "probe.conf").string();
  support::write_file(confFile, "module = 'MySQL'\nconfig = {}\n");
  const auto setup = support::run({support::probe(), "backend", "mysql-setup", MariaDB::kAdminUser,
                                   MariaDB::kAdminPassword, config, confFile},
                                  dir.path());
  EXPECT_EQ(setup.status, 0) << setup.out << setup.err;
  EXPECT_NE(setup.out.find("Finished initializing mysql backend.\n"), std::string::npos)
      << setup.out;
  EXPECT_EQ((setup.out + setup.err).find(password), std::string::npos) << setup.out << setup.err;
  EXPECT_EQ(server.sql("SELECT CONCAT(User, '@', Host) FROM mysql.user WHERE User = 'probevemo';"),
            "probevemo@localhost\n");
  const auto call = support::run({support::probe(), "backend", "call", "--module", "MySQL",
                                  "--config", config, "host_getObjects"},
                                 dir.path());
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "[]\n");
  EXPECT_EQ((call.out + call.err).find(password), std::string::npos) << call.err;
}

}  // namespace mysql_tasks_test
