// The replicator and the cleanup on MySQL, against the test program's private MariaDB server:
// the directions into and out of MySQL over the shared fixture, the write a foreign key
// refuses counted, a server that goes away mid-run, and the MySQL step of the cleanup.
#include <gtest/gtest.h>

#include <fstream>

#include "VEMO/Util/Task/cleanup_backend.hpp"
#include "VEMO/replicator_directions.hpp"
#include "support/capture.hpp"
#include "support/mariadb.hpp"
#include "support/mysql_backend.hpp"
#include "vemocommon/utils/environment.hpp"

namespace replication_mysql_test {

using namespace VEMO::Backend;
using namespace replicator_fixture;

std::unique_ptr<Backend> store(const std::string& module, const support::TempDir& dir,
                               const std::string& tag) {
  if (module == "MySQL") return support::mysql_storage();
  return makeStore(module, dir, tag);
}

struct Direction {
  std::string read, write;
  bool rename;
};
void PrintTo(const Direction& d, std::ostream* os) {
  *os << d.read << " -> " << d.write << (d.rename ? " renamed" : "");
}

class MySQLReplication : public ::testing::TestWithParam<Direction> {
 protected:
  vemocommon::utils::ScopedEnv host_{"VEMO_HOST_ID", SERVER};
  support::TempDir dir{"replicate_mysql"};
};

TEST_P(MySQLReplication, EveryClassArrivesAsTheReadSideHoldsIt) {
  const Direction& d = GetParam();
  auto from = store(d.read, dir, "from");
  auto to = store(d.write, dir, "to");
  HardwareClasses hw(static_cast<ConfigDataBackend&>(*from));
  replicateAndCompare(*from, *to, d.rename, d.read != "File" && d.write != "File");
}

INSTANTIATE_TEST_SUITE_P(
    Directions, MySQLReplication,
    ::testing::Values(Direction{"SQLite", "MySQL", false}, Direction{"File", "MySQL", false},
                      Direction{"MySQL", "SQLite", false}, Direction{"MySQL", "SQLite", true}),
    [](const auto& info) {
      return info.param.read + "To" + info.param.write + (info.param.rename ? "Renamed" : "");
    });

std::vector<std::string> idents(Backend& b, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& o : b.getObjectsOf(prefix)) out.push_back(o->getIdent("unicode").text());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MySQLReplicationFailures, AProductOnDepotWithoutItsProductIsTheOneRefusedWrite) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", SERVER);
  support::TempDir dir{"replicate_mysql_fk"};
  auto from = makeStore("File", dir, "from");
  HardwareClasses hw(static_cast<ConfigDataBackend&>(*from));
  fill(*from, true, false);
  // A version of which the tree has no control file, written with the checks off.
  from->backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
  insert(*from, "productOnDepot",
         productOnDepot("firefox", "LocalbootProduct", "999.0", "1", DEPOT_A));
  auto to = support::mysql_storage();
  BackendReplicator replicator(*from, *to);
  const auto result = replicator.replicate();
  EXPECT_EQ(result.failures, (std::map<std::string, int64_t>{{"ProductOnDepot", 1}}));
  EXPECT_EQ(replicator.getOverallProgressSubject().getMessage(),
            "Failed to replicate 1 objects (ProductOnDepot: 1)");
  // Everything else arrived.
  for (const auto& type : objectTypes()) {
    auto want = idents(*from, type.prefix);
    if (std::string(type.prefix) == "productOnDepot")
      std::erase(want, "firefox;LocalbootProduct;999.0;1;depota.test.local");
    EXPECT_EQ(idents(*to, type.prefix), want) << type.prefix;
  }
  EXPECT_TRUE(to->backend_getOptions().at("additionalReferentialIntegrityChecks").truthy());
}

// Stops a server of its own once the replicator writes the products on depots.
struct StopServer : VEMO::Util::Message::ProgressObserver {
  explicit StopServer(std::unique_ptr<support::MariaDB>& server) : server(server) {}
  void messageChanged(VEMO::Util::Message::Subject&, const std::string& m) override {
    if (m == "Replicating ProductOnDepot") server.reset();
  }
  std::unique_ptr<support::MariaDB>& server;
};

TEST(MySQLReplicationFailures, AServerThatGoesAwayMidRunFailsTheRestOfTheWritesWithoutAHang) {
  support::TempDir dir{"replicate_mysql_gone"};
  auto server = std::make_unique<support::MariaDB>();
  const std::string db = server->fresh_database("gone");
  auto from = support::sqlite_storage(dir / "from.sqlite");
  HardwareClasses hw(*from);
  fill(*from);
  BackendArgs args;
  args.options =
      Map{{"address", Value(server->socket().string())},
          {"username", Value(support::MariaDB::kAdminUser)},
          {"password", Value(support::MariaDB::kAdminPassword)},
          {"database", Value(db)},
          {"depotId", Value("depot.example.org")},
          {"auditHardwareConfigFile", Value(support::hwaudit_fixture() + "/vemohwaudit.conf")}};
  MySQLBackend to(args);
  to.backend_createBase();
  BackendReplicator replicator(*from, to);
  StopServer stop(server);
  replicator.getOverallProgressSubject().attachObserver(stop);
  support::IsolatedLogger log("vemo.general", vemocommon::logging::ERROR);
  const auto result = replicator.replicate();
  EXPECT_FALSE(server);
  // Every write from the products on depots on failed; the ones before went through.
  EXPECT_FALSE(result.failures.contains("Host"));
  EXPECT_EQ(result.failures.at("ProductOnDepot"),
            static_cast<int64_t>(from->getObjectsOf("productOnDepot").size()));
  EXPECT_EQ(result.failures.at("ConfigState"),
            static_cast<int64_t>(from->getObjectsOf("configState").size()));
  EXPECT_EQ(replicator.getOverallProgressSubject().getState(), 22);
}

TEST(MySQLCleanup, RepeatedBooleanDefaultRowsGoStraightInTheDatabase) {
  support::TempDir dir{"cleanup_mysql"};
  support::MariaDB& server = support::MariaDB::shared();
  const std::string db = server.fresh_database("cleanup");
  auto backend = support::mysql_storage(db);
  for (const char* pkg : {"1", "2"}) {
    insert(*backend, "product",
           obj({{"type", Value("LocalbootProduct")},
                {"id", Value("p")},
                {"productVersion", Value("1.0")},
                {"packageVersion", Value(pkg)}}));
    insert(*backend, "productProperty",
           obj({{"type", Value("BoolProductProperty")},
                {"productId", Value("p")},
                {"productVersion", Value("1.0")},
                {"packageVersion", Value(pkg)},
                {"propertyId", Value("flag")},
                {"defaultValues", List{Value(true)}}}));
  }
  // Two more default rows "1" of package version 1: repeats of the first.
  server.sql(
      "INSERT INTO PRODUCT_PROPERTY_VALUE (productId, productVersion, packageVersion, "
      "propertyId, value, isDefault) VALUES ('p', '1.0', '1', 'flag', '1', 1), "
      "('p', '1.0', '1', 'flag', '1', 1);",
      db);
  const std::string count =
      "SELECT packageVersion, value, isDefault, count(*) FROM PRODUCT_PROPERTY_VALUE "
      "GROUP BY packageVersion, value, isDefault ORDER BY 1, 2, 3;";
  EXPECT_EQ(server.sql(count, db), "1\t0\t0\t1\n1\t1\t1\t3\n2\t0\t0\t1\n2\t1\t1\t1\n");

  const auto conf = dir / "mysql.conf";
  std::ofstream(conf) << "module = 'MySQL'\nconfig = "
                      << vemocommon::utils::json_encode(Value(support::mysql_options(db))) << "\n";
  support::IsolatedLogger log("vemo.general", vemocommon::logging::INFO);
  VEMO::Util::Task::cleanUpMySQL(conf.string());
  // The first of each key stays; both package versions keep theirs.
  EXPECT_EQ(server.sql(count, db), "1\t0\t0\t1\n1\t1\t1\t1\n2\t0\t0\t1\n2\t1\t1\t1\n");
  std::string text;
  for (const auto& line : log.capture->lines) text += line + "\n";
  EXPECT_EQ(text.find(support::MariaDB::kAdminPassword), std::string::npos) << text;
  EXPECT_NE(text.find("Connection to database '" + db + "'"), std::string::npos) << text;
  EXPECT_NE(text.find("Deleting PropertyValue id: "), std::string::npos) << text;

  // Through the whole cleanup's guard: rules that send base creation to MySQL run the step;
  // an unreadable configuration is a warning, not the end of the cleanup.
  const auto rules = dir / "dispatch.conf";
  std::ofstream(rules) << "backend_.* : mysql\n.* : mysql\n";
  support::IsolatedLogger guarded("vemo.general", vemocommon::logging::WARNING);
  EXPECT_NO_THROW(VEMO::Util::Task::_cleanUpMySQLWhenDispatched(rules.string(),
                                                                (dir / "missing.conf").string()));
  ASSERT_EQ(guarded.capture->lines.size(), 1u);
  EXPECT_NE(guarded.capture->lines[0].find("missing.conf"), std::string::npos)
      << guarded.capture->lines[0];
}

}  // namespace replication_mysql_test
