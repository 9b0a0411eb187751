// What only the MySQL storage does, on the test program's MariaDB server and read back with the
// `mariadb` client: the base with its engines and schema version, the product and property
// reads of rows and side rows in two queries, matched rows of an update, bulk obsoleting of
// audit data, raw queries, deadlocks and the connection options.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "VEMO/Backend/Base/modification_tracking.hpp"
#include "VEMO/Backend/MySQL/mysql.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/mariadb.hpp"
#include "support/mysql_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/utils/json.hpp"

namespace mysql_storage_test {

using namespace VEMO::Backend;
using support::MariaDB;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

Node mobj(Map m) { return Node(Value(std::move(m))); }

struct MySQLStore : ::testing::Test {
  MariaDB& server = MariaDB::shared();
  std::string db = server.fresh_database("storage");
  std::unique_ptr<MySQLBackend> backend = support::mysql_storage(db);
  std::string sql(const std::string& statements) { return server.sql(statements, db); }
  void insert(const std::string& prefix, Map object) {
    backend->call(prefix + "_insertObject", {mobj(std::move(object))});
  }
  std::vector<ObjectPtr> objects(const std::string& prefix,
                                 std::vector<std::string> attributes = {}, const Map& filter = {}) {
    return backend->getObjectsOf(prefix, attributes, filter);
  }
  void product(const std::string& id, const std::string& version = "1.0") {
    insert("product", Map{{"type", Value("LocalbootProduct")},
                          {"id", Value(id)},
                          {"productVersion", Value(version)},
                          {"packageVersion", Value("1")}});
  }
  std::string dump() {
    const auto r =
        support::run({"/usr/bin/mysqldump", "--no-defaults", "--socket=" + server.socket().string(),
                      std::string("--user=") + MariaDB::kAdminUser,
                      std::string("--password=") + MariaDB::kAdminPassword, "--skip-dump-date", db},
                     server.dir());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(MySQLStore, BaseTablesEnginesAndSchemaVersion) {
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                "AND TABLE_NAME NOT LIKE 'HARDWARE\\_%' AND TABLE_NAME != 'VEMO_SCHEMA';"),
            "23\n");
  EXPECT_EQ(sql("SELECT version, updateEnded IS NOT NULL FROM VEMO_SCHEMA;"), "8\t1\n");
  // The audit tables are MyISAM, the rest transactional; all utf8 with utf8_general_ci.
  EXPECT_EQ(
      sql("SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME) FROM information_schema.TABLES "
          "WHERE TABLE_SCHEMA = DATABASE() AND ENGINE = 'MyISAM';"),
      "HARDWARE_CONFIG_COMPUTER_SYSTEM,HARDWARE_CONFIG_KEYBOARD,"
      "HARDWARE_DEVICE_COMPUTER_SYSTEM,HARDWARE_DEVICE_KEYBOARD,SOFTWARE,SOFTWARE_CONFIG\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                "AND (ENGINE NOT IN ('MyISAM', 'InnoDB') OR TABLE_COLLATION != "
                "'utf8mb3_general_ci');"),
            "0\n");
  // SOFTWARE_CONFIG's own form: a BIGINT id, time stamps that default to the current time.
  EXPECT_EQ(sql("SELECT COLUMN_NAME, COLUMN_TYPE, EXTRA, COLUMN_DEFAULT FROM "
                "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
                "'SOFTWARE_CONFIG' AND COLUMN_NAME IN ('config_id', 'lastseen', 'lastUsed') "
                "ORDER BY COLUMN_NAME;"),
            "config_id\tbigint(20)\tauto_increment\tNULL\n"
            "lastseen\ttimestamp\t\tcurrent_timestamp()\n"
            "lastUsed\ttimestamp\t\tcurrent_timestamp()\n");
  // Every index of the base, made with its table, on the columns in their order.
  EXPECT_EQ(
      sql("SELECT GROUP_CONCAT(x ORDER BY x SEPARATOR ' ') FROM (SELECT CONCAT(TABLE_NAME, '.', "
          "INDEX_NAME, '(', GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX), ')') x FROM "
          "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND INDEX_NAME LIKE "
          "'index\\\\_%' GROUP BY TABLE_NAME, INDEX_NAME) s;"),
      "CONFIG.index_config_type(type) CONFIG_STATE.index_config_state_configId(configId) "
      "CONFIG_STATE.index_config_state_objectId(objectId) "
      "GROUP.index_group_parentGroupId(parentGroupId) HOST.index_host_type(type) "
      "LICENSE_CONTRACT.index_license_contract_type(type) "
      "LICENSE_ON_CLIENT.index_license_on_client_clientId(clientId) "
      "LICENSE_POOL.index_license_pool_type(type) "
      "OBJECT_TO_GROUP.index_object_to_group_objectId(objectId) "
      "PRODUCT.index_productId(productId) PRODUCT.index_product_type(type) "
      "PRODUCT_ON_DEPOT.index_product_on_depot_productType(productType) "
      "PRODUCT_PROPERTY.index_product_property_type(type) "
      "PRODUCT_PROPERTY_STATE.index_product_property_state_objectId(objectId) "
      "PRODUCT_PROPERTY_VALUE.index_product_property_value(productId,propertyId,productVersion,"
      "packageVersion) SOFTWARE.index_software_type(type) "
      "SOFTWARE.index_software_windowsSoftwareId(windowsSoftwareId) "
      "SOFTWARE_CONFIG.index_software_config_clientId(clientId) "
      "SOFTWARE_CONFIG.index_software_config_nvsla(name,version,subVersion,language,"
      "architecture) SOFTWARE_LICENSE.index_software_license_boundToHost(boundToHost) "
      "SOFTWARE_LICENSE.index_software_license_type(type) "
      "WINDOWS_SOFTWARE_ID_TO_PRODUCT.index_windows_software_id_to_product_productId(productId)"
      "\n");
  // A second creation changes nothing.
  insert("host", Map{{"type", Value("VemoClient")}, {"id", Value("c1.example.org")}});
  const std::string before = dump();
  backend->backend_createBase();
  EXPECT_EQ(dump(), before);
}

TEST_F(MySQLStore, SideRowsComeBackWholeWhateverTheyHold) {
  product("p1", "1.0");
  product("p1", "2.0");
  product("p2");
  product("none");
  // A value with the separator of a joined list, and a list far beyond the server's limit of
  // one joined text.
  List ids{Value("x\ny")};
  for (int i = 0; i < 20000; ++i) {
    std::string id = "software-" + std::to_string(i);
    id.resize(60, '.');
    ids.push_back(Value(id));
  }
  insert("product", Map{{"type", Value("LocalbootProduct")},
                        {"id", Value("p1")},
                        {"productVersion", Value("1.0")},
                        {"packageVersion", Value("1")},
                        {"windowsSoftwareIds", Value(ids)}});
  insert("product", Map{{"type", Value("LocalbootProduct")},
                        {"id", Value("p2")},
                        {"productVersion", Value("1.0")},
                        {"packageVersion", Value("1")},
                        {"windowsSoftwareIds", Value(List{Value("only")})}});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM WINDOWS_SOFTWARE_ID_TO_PRODUCT;"), "20002\n");
  std::map<std::string, std::size_t> counts;
  bool whole = false;
  for (const auto& p : objects("product")) {
    const List got = p->get("windowsSoftwareIds").as_list();
    counts[p->get("id").text() + "/" + p->get("productVersion").text()] = got.size();
    if (p->get("id").text() == "p1") {
      std::set<std::string> seen;
      for (const auto& v : got) seen.insert(v.text());
      whole = seen.contains("x\ny") && seen.contains(ids[20000].text());
    }
    EXPECT_EQ(p->get("productClassIds").as_list().size(), 0u);
  }
  EXPECT_TRUE(whole);
  EXPECT_EQ(counts, (std::map<std::string, std::size_t>{
                        {"p1/1.0", 20001}, {"p1/2.0", 20001}, {"p2/1.0", 1}, {"none/1.0", 0}}));
  // A filter that selects both versions of a product: each gets every id once.
  const auto versions = objects("product", {}, Map{{"id", Value("p1")}});
  ASSERT_EQ(versions.size(), 2u);
  for (const auto& p : versions) EXPECT_EQ(p->get("windowsSoftwareIds").as_list().size(), 20001u);
  // Asked for alone with the id, and left out when other attributes are asked for.
  const auto some = objects("product", {"id", "windowsSoftwareIds"}, Map{{"id", Value("p2")}});
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(vemocommon::utils::json_encode(some[0]->get("windowsSoftwareIds")), R"(["only"])");
  const auto named = objects("product", {"name"}, Map{{"id", Value("p2")}});
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0]->get("windowsSoftwareIds").as_list().size(), 0u);
  // A filter on the list attribute itself matches no column.
  EXPECT_TRUE(objects("product", {}, Map{{"windowsSoftwareIds", Value("only")}}).empty());
}

TEST_F(MySQLStore, PropertyValuesAndDefaultsPerVersion) {
  product("p1", "1.0");
  product("p1", "2.0");
  auto property = [&](const char* version, const char* id, List possible, List defaults) {
    insert("productProperty", Map{{"type", Value("UnicodeProductProperty")},
                                  {"productId", Value("p1")},
                                  {"productVersion", Value(version)},
                                  {"packageVersion", Value("1")},
                                  {"propertyId", Value(id)},
                                  {"possibleValues", Value(possible)},
                                  {"defaultValues", Value(defaults)}});
  };
  property("1.0", "lines", List{Value("a\nb"), Value("c")}, List{Value("c")});
  property("2.0", "lines", List{Value("d")}, List{Value("d")});
  property("1.0", "empty", List{Value("")}, List{Value("")});
  std::map<std::string, std::string> got;
  for (const auto& p : objects("productProperty"))
    got[p->get("productVersion").text() + "/" + p->get("propertyId").text()] =
        vemocommon::utils::json_encode(p->get("possibleValues")) + " " +
        vemocommon::utils::json_encode(p->get("defaultValues"));
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"1.0/lines", R"(["a\nb","c"] ["c"])"},
                                                     {"2.0/lines", R"(["d"] ["d"])"},
                                                     {"1.0/empty", R"([""] [""])"}}));
  const auto filtered = objects("productProperty", {"propertyId", "defaultValues"},
                                Map{{"productVersion", Value("2.0")}});
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(vemocommon::utils::json_encode(filtered[0]->get("defaultValues")), R"(["d"])");
}

TEST_F(MySQLStore, AnUpdateThatChangesNoColumnStillReplacesTheValues) {
  insert("config", Map{{"type", Value("UnicodeConfig")},
                       {"id", Value("cfg")},
                       {"description", Value("same")},
                       {"possibleValues", Value(List{Value("a"), Value("b")})},
                       {"defaultValues", Value(List{Value("a")})}});
  backend->call("config_updateObject", {mobj(Map{{"type", Value("UnicodeConfig")},
                                                 {"id", Value("cfg")},
                                                 {"description", Value("same")},
                                                 {"possibleValues", Value(List{Value("c")})},
                                                 {"defaultValues", Value(List{Value("c")})}})});
  EXPECT_EQ(sql("SELECT GROUP_CONCAT(value ORDER BY value), SUM(isDefault) FROM CONFIG_VALUE;"),
            "c\t1\n");
}

TEST_F(MySQLStore, ALongInListIsBoundWhole) {
  std::string rows;
  for (int i = 0; i < 5000; ++i)
    rows += (i ? ",('c" : "('c") + std::to_string(i) + ".x.org','VemoClient')";
  sql("INSERT INTO HOST (hostId, type) VALUES " + rows + ";");
  // 5,000 ids, every other one stored: each value of the IN list lands at its own place.
  List wanted;
  for (int i = 0; i < 10000; i += 2) wanted.push_back(Value("c" + std::to_string(i) + ".x.org"));
  std::vector<std::string> got;
  for (const auto& o : objects("host", {"id"}, Map{{"id", Value(wanted)}}))
    got.push_back(o->get("id").text());
  std::vector<std::string> want;
  for (int i = 0; i < 5000; i += 2) want.push_back("c" + std::to_string(i) + ".x.org");
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(MySQLStore, ObsoletingRemovesTheHostRowsOfTheGivenHostsOnly) {
  // The object model learns the classes from the configuration, as the manager teaches it.
  const Value config(backend->auditHardware_getConfig(std::nullopt));
  for (const char* cls : {"AuditHardware", "AuditHardwareOnHost"})
    vemocommon::objects::setHardwareConfig(vemocommon::objects::get_object_type(cls), config);
  for (const char* h : {"c1.example.org", "c2.example.org"})
    insert("host", Map{{"type", Value("VemoClient")}, {"id", Value(h)}});
  for (const char* h : {"c1.example.org", "c2.example.org"}) {
    insert("auditHardwareOnHost", Map{{"type", Value("AuditHardwareOnHost")},
                                      {"hardwareClass", Value("COMPUTER_SYSTEM")},
                                      {"hostId", Value(h)},
                                      {"name", Value("box")},
                                      {"serialNumber", Value(std::string("s-") + h)}});
    insert("auditHardwareOnHost", Map{{"type", Value("AuditHardwareOnHost")},
                                      {"hardwareClass", Value("KEYBOARD")},
                                      {"hostId", Value(h)},
                                      {"name", Value("kbd")}});
    insert("auditSoftwareOnClient", Map{{"type", Value("AuditSoftwareOnClient")},
                                        {"name", Value("app")},
                                        {"version", Value("1")},
                                        {"subVersion", Value("")},
                                        {"language", Value("")},
                                        {"architecture", Value("x64")},
                                        {"clientId", Value(h)}});
  }
  const std::string counts =
      "SELECT (SELECT COUNT(*) FROM HARDWARE_CONFIG_COMPUTER_SYSTEM), (SELECT COUNT(*) FROM "
      "HARDWARE_CONFIG_KEYBOARD), (SELECT COUNT(*) FROM HARDWARE_DEVICE_COMPUTER_SYSTEM) + "
      "(SELECT COUNT(*) FROM HARDWARE_DEVICE_KEYBOARD), (SELECT COUNT(*) FROM SOFTWARE_CONFIG);";
  const std::string before = sql(counts);
  EXPECT_EQ(before.substr(0, 4), "2\t2\t");
  // Nothing, and an empty list, delete nothing.
  backend->call("auditHardwareOnHost_setObsolete", {Node(Value(List{}))});
  backend->call("auditSoftwareOnClient_setObsolete", {});
  EXPECT_EQ(sql(counts), before);
  backend->call("auditHardwareOnHost_setObsolete", {Node(Value("c1.example.org"))});
  backend->call("auditSoftwareOnClient_setObsolete", {Node(Value(List{Value("c1.example.org")}))});
  EXPECT_EQ(sql("SELECT hostId FROM HARDWARE_CONFIG_COMPUTER_SYSTEM UNION ALL SELECT hostId FROM "
                "HARDWARE_CONFIG_KEYBOARD UNION ALL SELECT clientId FROM SOFTWARE_CONFIG;"),
            "c2.example.org\nc2.example.org\nc2.example.org\n");
  // The device rows stay.
  EXPECT_EQ(sql(counts).substr(4), before.substr(4, before.rfind('\t') - 4) + "\t1\n");
}

TEST_F(MySQLStore, RawQueriesReadOnly) {
  insert("host", Map{{"type", Value("VemoClient")}, {"id", Value("c1.example.org")}});
  EXPECT_EQ(
      vemocommon::utils::json_encode(backend->getData(Value("SELECT hostId, 1 AS one FROM HOST"))),
      R"([{"hostId":"c1.example.org","one":1}])");
  for (const char* refused : {"DELETE FROM HOST", "SELECT 1; DELETE FROM HOST",
                              "select * from HOST into outfile '/tmp/vemo-raw-query'",
                              "SELECT hostId INTO @h FROM HOST"}) {
    EXPECT_ANY_THROW(backend->getData(Value(refused))) << refused;
  }
  // What the server runs as code is code, whatever looks like a comment: executable comments,
  // and "--" not followed by a blank (one minus minus one).
  const std::string out = (server.dir() / "raw-out").string();
  for (const std::string& refused :
       {"select 'x' /*!into outfile '" + out + "' */",
        "select 'x' /*!50000 into outfile '" + out + "' */",
        "select 'x' /*M!100000 into outfile '" + out + "' */",
        "select 1 --1 into outfile '" + out + "'\n", "select 1 #\n into outfile '" + out + "'"}) {
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { backend->getData(Value(refused)); }),
              "Only queries to SELECT/SHOW/PRAGMA data are allowed.")
        << refused;
    EXPECT_FALSE(std::filesystem::exists(out)) << refused;
    std::filesystem::remove(out);
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM HOST;"), "1\n");
}

// The server's sql_mode, set back to what it was when the test ends.
struct GlobalSqlMode {
  MariaDB& server;
  std::string before = first_line(server.sql("SELECT @@GLOBAL.sql_mode;"));
  ~GlobalSqlMode() { set(before); }
  void set(const std::string& mode) { server.sql("SET GLOBAL sql_mode = '" + mode + "';"); }
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
};

// A raw query is judged as the server will read it, whatever sql_mode the server runs with: no
// statement writes a file or reads one of the database host, and what is allowed reads its
// texts as written. Every statement runs under every server mode, each on a fresh connection.
TEST_F(MySQLStore, RawQueriesNeitherWriteNorReadFilesUnderAnyServerMode) {
  insert("host", Map{{"type", Value("VemoClient")}, {"id", Value("c1.example.org")}});
  const std::string out = (server.dir() / "raw-mode-out").string();
  const std::string in = (server.dir() / "host-file").string();
  support::write_file(in, "a file of the database host\n");
  std::filesystem::permissions(in, std::filesystem::perms::all);
  const std::string refused = "refused: Only queries to SELECT/SHOW/PRAGMA data are allowed.";
  const struct {
    std::string statement;
    std::string outcome;
  } rows[] = {
      // A backslash that the server may or may not take as an escape, a double quote around a
      // text or around a name.
      {"select 'a\\' into outfile '" + out + "' -- '", refused},
      {"select 1 as \"a\\\" into outfile '" + out + "' -- \"", refused},
      {"select 1 as `a\\` into outfile '" + out + "' -- `", refused},
      // Reading a file of the database host, however the call is spelt.
      {"select load_file('" + in + "')", refused},
      {"SELECT LoAd_FiLe /* a comment */ ('" + in + "')", refused},
      {"select `load_file` -- a comment\n\t('" + in + "') as x", refused},
      {"select load_file/*!*/('" + in + "')", refused},
      {"select /*!load_file*/('" + in + "')", refused},
      // Numbers that end before a word without a blank between them.
      {"select 1e1into outfile '" + out + "'", refused},
      {"select .5e-1into outfile '" + out + "'", refused},
      {"select 1.5E+1INTO outfile '" + out + "'", refused},
      // Comments: one whose content depends on the server's version, "--" before the control
      // character DEL, a "*/" that closes nothing before a comment opens.
      {"select 1 /*!999999 ' */ into outfile '" + out + "' -- '", refused},
      {"select 1 --\x7f '\n into outfile '" + out + "' -- '", refused},
      {"select 2*/* 'x */ 3 into outfile '" + out + "' -- '", refused},
      // What reads rows only: texts read as written, INTO and LOAD_FILE as texts and names.
      {"select 'a\\'b' as x, 'c''d' as y", R"([{"x":"a'b","y":"c'd"}])"},
      {"select \"q\" as x, `load_file` from (select 2 as `load_file`) t",
       R"([{"x":"q","load_file":2}])"},
      {"select 'into outfile' as x, 1 as `into`, hostId as load_file from HOST",
       R"([{"x":"into outfile","into":1,"load_file":"c1.example.org"}])"},
      {"select 'load_file(' as x, 1e1 as y, 0x41 + 0 as z",
       R"([{"x":"load_file(","y":10.0,"z":65}])"},
  };
  auto outcome = [&](const std::string& statement) -> std::string {
    try {
      return vemocommon::utils::json_encode(backend->getData(Value(statement)));
    } catch (const vemocommon::ValueError& e) {
      return std::string("refused: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  GlobalSqlMode mode{server};
  for (const char* m : {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES", "ANSI,NO_BACKSLASH_ESCAPES",
                        "ORACLE", "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO"}) {
    mode.set(m);
    for (const auto& row : rows) {
      EXPECT_EQ(outcome(row.statement), row.outcome) << m << ": " << row.statement;
      EXPECT_FALSE(std::filesystem::exists(out)) << m << ": " << row.statement;
      std::filesystem::remove(out);
    }
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM HOST;"), "1\n");
}

// A deadlock after an earlier write of the same transaction: the server rolled the whole
// transaction back, so the write is not tried alone again; the error reaches the caller and
// nothing of the transaction stays.
TEST_F(MySQLStore, ADeadlockAfterAnEarlierWriteFailsTheWholeTransaction) {
  for (const char* h : {"a.example.org", "b.example.org"})
    insert("host", Map{{"type", Value("VemoClient")}, {"id", Value(h)}});
  sql("CREATE TABLE ballast (n INT) ENGINE=InnoDB;");
  MySQL& helper = backend->mysql();
  // The other session writes more, so the server picks ours as the victim.
  auto other = helper.connect();
  other->begin();
  for (int i = 0; i < 50; ++i) other->prepare("INSERT INTO ballast VALUES (1)")->step();
  other->prepare("UPDATE HOST SET description = 'other' WHERE hostId = 'b.example.org'")->step();
  std::string failure;
  {
    auto scope = helper.session();
    Session& session = scope.session();
    auto id = [](const char* h) { return BoundSQL{"`hostId` = :h", Map{{"h", Value(h)}}}; };
    helper.update(session, "HOST", id("a.example.org"), Map{{"description", Value("ours")}});
    std::atomic<bool> done{false};
    std::thread blocker([&] {
      other->prepare("UPDATE HOST SET description = 'other' WHERE hostId = 'a.example.org'")
          ->step();
      done = true;
    });
    // The other session waits for our row before ours asks for its row.
    for (int i = 0; i < 600 && server.sql("SELECT COUNT(*) FROM information_schema.INNODB_TRX "
                                          "WHERE trx_state = 'LOCK WAIT';") != "1\n";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    failure = support::error_of<std::exception>([&] {
      helper.update(session, "HOST", id("b.example.org"), Map{{"description", Value("ours")}});
    });
    blocker.join();
    EXPECT_TRUE(done);
    session.rollback();
  }
  other->commit();
  EXPECT_NE(failure.find("Deadlock"), std::string::npos) << failure;
  EXPECT_EQ(sql("SELECT hostId, description FROM HOST ORDER BY hostId;"),
            "a.example.org\tother\nb.example.org\tother\n");
}

TEST_F(MySQLStore, TheTrackerRecordsIntoItsTable) {
  ModificationTrackingBackend tracking(backend.get());
  MySQLBackendObjectModificationTracker tracker(support::mysql_options(db));
  tracking.addBackendChangeListener(&tracker);
  tracking.call("host_insertObject",
                {mobj(Map{{"type", Value("VemoClient")}, {"id", Value("c1.example.org")}})});
  tracking.call("host_deleteObjects",
                {mobj(Map{{"type", Value("VemoClient")}, {"id", Value("c1.example.org")}})});
  EXPECT_EQ(sql("SELECT command, objectClass, ident FROM OBJECT_MODIFICATION_TRACKER ORDER BY "
                "id;"),
            "insert\tVemoClient\tc1.example.org\ndelete\tVemoClient\tc1.example.org\n");
  EXPECT_EQ(tracker.getModifications().size(), 2u);
  tracker.clearModifications();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM OBJECT_MODIFICATION_TRACKER;"), "0\n");
}

// A connection the server dropped: in the middle of a transaction the next statement fails and
// nothing of it stays; a pooled one is replaced before it is handed out again.
TEST_F(MySQLStore, DroppedConnectionsFailTheirWorkAndAreReplaced) {
  MySQL& helper = backend->mysql();
  const auto id = [&](Session& s) {
    return helper.getRow(s, "SELECT CONNECTION_ID()")[0].as_int();
  };
  const std::string failure = support::error_of<std::exception>([&] {
    auto scope = helper.session();
    helper.insert(scope.session(), "HOST",
                  Map{{"hostId", Value("a.example.org")}, {"type", Value("VemoClient")}});
    server.sql("KILL CONNECTION " + std::to_string(id(scope.session())) + ";");
    helper.insert(scope.session(), "HOST",
                  Map{{"hostId", Value("b.example.org")}, {"type", Value("VemoClient")}});
  });
  EXPECT_NE(failure, "<no error>");
  int64_t before = 0;
  {
    auto scope = helper.session();
    before = id(scope.session());
  }
  server.sql("KILL CONNECTION " + std::to_string(before) + ";");
  auto scope = helper.session();
  EXPECT_NE(id(scope.session()), before);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM HOST;"), "0\n");
}

// The state letter of a process ("T" while it is stopped), as /proc shows it.
char mysql_process_state(pid_t pid) {
  const std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A server that stops answering (frozen with SIGSTOP): a call fails within the read time-out
// with the lost connection's error, the pool lets that connection go, and once the server goes
// on the same backend works again.
TEST_F(MySQLStore, AFrozenServerFailsACallWithinTheReadTimeOutAndIsUsedAgainAfter) {
  auto frozen = support::mysql_storage(db, Map{{"readTimeout", Value(2)}});
  EXPECT_EQ(frozen->mysql().readTimeout(), 2u);
  EXPECT_EQ(backend->mysql().readTimeout(), 120u);
  EXPECT_EQ(backend->mysql().writeTimeout(), 60u);
  frozen->call("host_insertObject",
               {mobj(Map{{"type", Value("VemoClient")}, {"id", Value("c1.example.org")}})});
  const pid_t pid = static_cast<pid_t>(std::stol(support::read_file(server.dir() / "pid")));
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(support::eventually([&] { return mysql_process_state(pid) == 'T'; }));
    // The first round finds the pooled connection fresh and sends at once; the second finds
    // it idle for longer than the pool trusts and asks the server first.
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // A call that does not come back is failed by the bound below, not waited for forever:
    // past it the server goes on.
    std::promise<void> returned;
    std::jthread bound([&, done = returned.get_future()] {
      if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        ::kill(pid, SIGCONT);
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string error =
        support::error_of<std::exception>([&] { frozen->getObjectsOf("host", {}, {}); });
    const auto took = std::chrono::steady_clock::now() - start;
    returned.set_value();
    EXPECT_NE(error.find("(2013)"), std::string::npos) << error;
    EXPECT_NE(error.find("within 2 s"), std::string::npos) << error;
    // Before the bound resumes the server: a loaded machine may take its time to say so.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(support::eventually([&] { return mysql_process_state(pid) != 'T'; }));
    const auto hosts = frozen->getObjectsOf("host", {}, {});
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->get("id"), Value("c1.example.org"));
  }
}

// Every connection's session: the server's sql_mode without the three flags the storage cannot
// work with, wherever they stand in the list, and the other settings beside it.
TEST_F(MySQLStore, SessionSettingsOnEveryConnection) {
  const std::string global = server.sql("SELECT @@GLOBAL.sql_mode;");
  struct Restore {
    MariaDB& server;
    std::string mode;
    ~Restore() { server.sql("SET GLOBAL sql_mode = '" + mode + "';"); }
  } restore{server, global.substr(0, global.find('\n'))};
  const struct {
    const char* server;
    const char* session;
  } cases[] = {
      {"ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
       "ERROR_FOR_DIVISION_BY_ZERO",
       "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO"},
      {"NO_ZERO_DATE,NO_ZERO_IN_DATE,ONLY_FULL_GROUP_BY", ""},
      {"STRICT_ALL_TABLES,NO_ZERO_DATE", "STRICT_ALL_TABLES"},
      {"NO_ZERO_IN_DATE,NO_ENGINE_SUBSTITUTION", "NO_ENGINE_SUBSTITUTION"},
      {"", ""},
      // Texts and names read as the storage writes them, and no mode name that would bring a
      // removed flag back when the list is written.
      {"NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES,ANSI_QUOTES", "STRICT_TRANS_TABLES"},
      {"ANSI", "REAL_AS_FLOAT,PIPES_AS_CONCAT,IGNORE_SPACE"},
      {"ORACLE",
       "PIPES_AS_CONCAT,IGNORE_SPACE,NO_KEY_OPTIONS,NO_TABLE_OPTIONS,NO_FIELD_OPTIONS,"
       "NO_AUTO_CREATE_USER,SIMULTANEOUS_ASSIGNMENT"},
      {"TRADITIONAL",
       "STRICT_TRANS_TABLES,STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,"
       "NO_ENGINE_SUBSTITUTION"},
  };
  for (const auto& c : cases) {
    server.sql(std::string("SET GLOBAL sql_mode = '") + c.server + "';");
    auto conn = backend->mysql().connect();
    conn->begin();
    auto s = conn->prepare(
        "SELECT @@SESSION.sql_mode, @@SESSION.group_concat_max_len, "
        "@@SESSION.lock_wait_timeout, @@SESSION.autocommit");
    ASSERT_TRUE(s->step()) << c.server;
    EXPECT_EQ(s->column(0).text(), c.session) << c.server;
    EXPECT_EQ(s->column(1).as_int(), 1000000) << c.server;
    EXPECT_EQ(s->column(2).as_int(), 60) << c.server;
    EXPECT_EQ(s->column(3).as_int(), 0) << c.server;
  }
}

// The tables as the server lists them: base tables only, upper-cased names, each with its
// columns in their order, the same as SHOW COLUMNS gives table by table.
TEST_F(MySQLStore, TablesAndTheirColumnsAsTheServerListsThem) {
  sql("CREATE TABLE `MixedCase` (`b` INT, `a` INT, `Zeta` TEXT); "
      "CREATE VIEW `HOST_VIEW` AS SELECT `hostId` FROM `HOST`;");
  MySQL& helper = backend->mysql();
  auto scope = helper.session();
  const TableMap tables = helper.getTables(&scope.session());
  TableMap expected;
  std::string names = sql("SHOW FULL TABLES WHERE Table_type = 'BASE TABLE';");
  for (std::size_t start = 0, end; (end = names.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = names.substr(start, end - start);
    const std::string name = line.substr(0, line.find('\t'));
    std::string upper = name;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string columns = sql("SHOW COLUMNS FROM `" + name + "`;");
    for (std::size_t a = 0, b; (b = columns.find('\n', a)) != std::string::npos; a = b + 1)
      expected[upper].push_back(columns.substr(a, columns.find('\t', a) - a));
  }
  EXPECT_EQ(tables, expected);
  EXPECT_FALSE(tables.contains("HOST_VIEW"));
  ASSERT_TRUE(tables.contains("MIXEDCASE"));
  EXPECT_EQ(tables.at("MIXEDCASE"), (std::vector<std::string>{"b", "a", "Zeta"}));
  EXPECT_GT(tables.size(), 20u);
}

TEST(RetryOnDeadlock, TriesTenTimesOnlyForDeadlocks) {
  struct Case {
    int deadlocks;        // failures with the word before success
    const char* failure;  // the text of those failures
    int tries;            // calls made
    bool propagates;
  } cases[] = {
      {0, "", 1, false},
      {9, "(1213) Deadlock found when trying to get lock", 10, false},
      {10, "(1213) Deadlock found when trying to get lock", 10, true},
      {3, "a DEADLOCK in capitals", 4, false},
      {1, "(1205) Lock wait timeout exceeded", 1, true},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const std::string error = support::error_of<std::exception>([&] {
      retry_on_deadlock([&] {
        if (++calls <= c.deadlocks) throw vemocommon::BackendError(c.failure);
      });
    });
    EXPECT_EQ(calls, c.tries) << c.failure;
    EXPECT_EQ(error != "<no error>", c.propagates) << c.failure << ": " << error;
  }
}

}  // namespace mysql_storage_test
