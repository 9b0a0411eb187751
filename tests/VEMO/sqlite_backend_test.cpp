// The SQL storage on SQLite files, read back from outside by the sqlite3 program and Python's
// sqlite3 module: the schema, the storage families, filters, raw queries, hardware tables, the
// handling of damaged, locked and unreadable files, and modification tracking.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "VEMO/Backend/Base/modification_tracking.hpp"
#include "VEMO/Backend/SQL/sql_backend.hpp"
#include "VEMO/Backend/SQLite/sqlite.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace fs = std::filesystem;

const std::string HWAUDIT = support::hwaudit_fixture();

BackendArgs argsFor(const fs::path& db) {
  BackendArgs args;
  args.options = Map{{"depotId", Value("depot.example.org")},
                     {"auditHardwareConfigFile", Value(HWAUDIT + "/vemohwaudit.conf")}};
  if (!db.empty()) args.options.set("database", Value(db.string()));
  return args;
}

Node obj(Map m) { return Node(Value(std::move(m))); }

void call(Backend& b, const std::string& method, Map object) {
  b.call(method, {obj(std::move(object))});
}

Map client(const std::string& id, Map extra = {}) {
  Map m{{"type", Value("VemoClient")}, {"id", Value(id)}};
  for (const auto& [k, v] : extra) m.set(k, v);
  return m;
}

std::vector<std::string> ids(const Node& objects) {
  std::vector<std::string> out;
  for (const auto& o : node_list(objects)) out.push_back(o.object()->get("id").text());
  std::sort(out.begin(), out.end());
  return out;
}

struct SQLiteFile : ::testing::Test {
  // Open to others: a user who is not root must reach the database to be refused by it.
  support::TempDir dir{"sqlite", support::Reach::everyone};
  fs::path db = dir / "vemo.db";
  std::string sqlite3(const std::string& sql) { return support::sqlite3(db, sql, dir.path()); }
  std::unique_ptr<SQLiteBackend> backend(const std::string& hw = HWAUDIT + "/vemohwaudit.conf") {
    return support::sqlite_storage(db, {}, hw);
  }
  // Python's sqlite3 module on the same file: the script gets `con` and prints its answer.
  std::string python(const std::string& script) {
    const auto r = support::run(
        {support::python(), "-c",
         "import sqlite3, json, sys\ncon = sqlite3.connect(sys.argv[1])\n" + script, db.string()},
        dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(SQLiteFile, BaseTablesSchemaVersionAndHostColumnsInOrder) {
  auto b = backend();
  EXPECT_EQ(sqlite3("select count(*) from sqlite_master where type = 'table' and name not like "
                    "'HARDWARE_%' and name != 'VEMO_SCHEMA';"),
            "23\n");
  EXPECT_EQ(sqlite3("select version, updateEnded is not null from VEMO_SCHEMA;"), "8|1\n");
  EXPECT_EQ(sqlite3("select group_concat(name, ',') from pragma_table_info('HOST');"),
            "hostId,type,description,notes,hardwareAddress,ipAddress,inventoryNumber,created,"
            "lastSeen,vemoHostKey,oneTimePassword,maxBandwidth,depotLocalUrl,depotRemoteUrl,"
            "depotWebdavUrl,repositoryLocalUrl,repositoryRemoteUrl,networkAddress,isMasterDepot,"
            "masterDepotId,workbenchLocalUrl,workbenchRemoteUrl\n");
  // Hardware tables of the structural classes; the virtual ones have none.
  EXPECT_EQ(sqlite3("select group_concat(name, ',') from (select name from sqlite_master where "
                    "name like 'HARDWARE_%' order by name);"),
            "HARDWARE_CONFIG_COMPUTER_SYSTEM,HARDWARE_CONFIG_KEYBOARD,"
            "HARDWARE_DEVICE_COMPUTER_SYSTEM,HARDWARE_DEVICE_KEYBOARD\n");
  EXPECT_EQ(sqlite3("select dflt_value from pragma_table_info('HARDWARE_CONFIG_KEYBOARD') where "
                    "name = 'firstseen';"),
            "'1970-01-01 00:00:01'\n");
  // A second creation keeps the data and the single version row.
  call(*b, "host_insertObject", client("c1.example.org"));
  b->backend_createBase();
  EXPECT_EQ(sqlite3("select count(*) from VEMO_SCHEMA; select hostId from HOST;"),
            "1\nc1.example.org\n");
}

TEST_F(SQLiteFile, RawQueriesReadOnlyWhateverTheText) {
  auto b = backend();
  call(*b, "host_insertObject", client("c1.example.org"));
  const Value rows = b->getData(Value("  SeLeCt 1 as one"));
  EXPECT_EQ(vemocommon::utils::json_encode(rows), R"([{"one":1}])");
  EXPECT_EQ(b->getRawData(Value("\n\tselect hostId from HOST;  ")).as_list().size(), 1u);
  const std::string refusal = "Only queries to SELECT/SHOW/PRAGMA data are allowed.";
  struct Case {
    const char* query;
    bool refusedByText;
  };
  const std::string before = sqlite3("select * from HOST; select count(*) from sqlite_master;");
  for (const Case& c :
       {Case{"delete from HOST", true}, Case{"select 1; delete from HOST", false},
        Case{"pragma query_only=0; delete from HOST", false},
        Case{"pragma writable_schema=1", false},
        Case{"select * from HOST where 1; drop table HOST", false},
        Case{"/* x */ update HOST set notes = 'x'", true},
        // The test looks at the start of the text only: no comment before it.
        Case{"-- why\nselect hostId from HOST", true}, Case{"/* x */ select 1", true}}) {
    std::string error;
    try {
      b->getData(Value(c.query));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.refusedByText) {
      EXPECT_EQ(error, refusal) << c.query;
    }
  }
  EXPECT_EQ(sqlite3("select * from HOST; select count(*) from sqlite_master;"), before);
  EXPECT_EQ(sqlite3("pragma integrity_check;"), "ok\n");
  // A pragma that only reads passes.
  EXPECT_EQ(b->getRawData(Value("pragma table_info(HOST)")).as_list().size(), 22u);
}

// Rows reach the caller one at a time, the cursor holding its own read-only connection (whose
// read holds off writers to the file until the cursor is done, as any open read of SQLite does).
TEST_F(SQLiteFile, RawRowsOneAtATime) {
  auto b = backend();
  for (const char* id : {"c1.example.org", "c2.example.org"})
    call(*b, "host_insertObject", client(id));
  auto rows = b->rawRows("select hostId, created from HOST order by hostId");
  EXPECT_EQ(rows->names(), (std::vector<std::string>{"hostId", "created"}));
  List row;
  ASSERT_TRUE(rows->next(row));
  EXPECT_EQ(row[0], Value("c1.example.org"));
  ASSERT_TRUE(rows->next(row));
  EXPECT_EQ(row[0], Value("c2.example.org"));
  EXPECT_TRUE(row[1].is_text()) << row[1].display();
  EXPECT_FALSE(rows->next(row));
  EXPECT_FALSE(rows->next(row));
  EXPECT_THROW(b->rawRows("delete from HOST"), vemocommon::ValueError);
}

// A helper's hook sees each connection its engine opens, not the ones it lends again.
TEST_F(SQLiteFile, EngineConnectHookOncePerNewConnection) {
  backend();
  struct Counting : SQLite {
    using SQLite::SQLite;
    void on_engine_connect(Connection&, bool branch) override {
      ++opened;
      EXPECT_FALSE(branch);
    }
    int opened = 0;
  };
  Counting helper(Map{{"database", Value(db.string())}});
  // The constructor's connection met the helper before it was a Counting.
  helper.disconnect();
  for (int i = 0; i < 2; ++i) {
    auto scope = helper.session();
    EXPECT_EQ(helper.getRow(scope.session(), "select count(*) from HOST"), List{Value(0)});
  }
  EXPECT_EQ(helper.opened, 1);
}

TEST_F(SQLiteFile, HostileHardwareColumnIsRefusedTheRestIsCreated) {
  const fs::path conf = dir / "hw.conf";
  support::write_file(
      conf,
      "VEMO_HARDWARE_CLASSES = [\n"
      " {'Class': {'Type': 'STRUCTURAL', 'Vemo': 'DISK'},\n"
      "  'Values': [{'Type': 'varchar(100)', 'Scope': 'g', 'Vemo': 'model'},\n"
      "             {'Type': 'int', 'Scope': 'g', 'Vemo': 'x); drop table HOST; --'},\n"
      "             {'Type': 'int) ; drop table HOST; --', 'Scope': 'i', 'Vemo': 'size'},\n"
      "             {'Type': 'bigint', 'Scope': 'i', 'Vemo': 'sectors'}]},\n"
      "]\n");
  support::IsolatedLogger log("vemo.general");
  auto b = backend(conf.string());
  EXPECT_EQ(sqlite3("select count(*) from sqlite_master where name = 'HOST';"), "1\n");
  EXPECT_EQ(sqlite3("select group_concat(name, ',') from pragma_table_info('HARDWARE_DEVICE_DISK');"
                    "select group_concat(name || ':' || type, ',') from "
                    "pragma_table_info('HARDWARE_CONFIG_DISK') where name = 'sectors' or name = "
                    "'size';"),
            "hardware_id,model\nsectors:bigint\n");
  std::string errors;
  for (const auto& line : log.capture->lines) errors += line + "\n";
  EXPECT_NE(errors.find("x); drop table HOST; --"), std::string::npos) << errors;
  EXPECT_NE(errors.find("'size'"), std::string::npos) << errors;
}

TEST(HardwareColumnWords, TypesAndNames) {
  for (const char* t : {"varchar(100)", "int", "double", "bigint", "TIMESTAMP", "decimal(10, 2)",
                        "int unsigned", "TINYINT"})
    EXPECT_TRUE(isHardwareColumnType(t)) << t;
  for (const char* t : {"", "int)", "varchar(100", "int; drop", "varchar(1)x", "in t", "text --",
                        "varchar(99999999)"})
    EXPECT_FALSE(isHardwareColumnType(t)) << t;
  for (const char* n : {"model", "serial_Number2", "x"}) EXPECT_TRUE(isHardwareColumnName(n)) << n;
  for (const char* n : {"", "a b", "a`b", "__f0", "é", "a-b"})
    EXPECT_FALSE(isHardwareColumnName(n)) << n;
}

// Filters: the condition the backend makes, run by Python's sqlite3 on the same file, selects
// the rows the backend returns.
TEST_F(SQLiteFile, FilterCasesAgreeWithPythonOnTheSameFile) {
  auto b = backend();
  const std::vector<std::string> hosts = {"c1.x.org",     "c1*.x.org", "c10.x.org", "a**b.x.org",
                                          "a*b.x.org",    "axb.x.org", "c_1.x.org", "c%1.x.org",
                                          "q'uote.x.org", "d1.x.org",  "d2.x.org",  "d3.x.org"};
  // Host ids are checked by the object model; descriptions carry the hostile texts.
  int n = 0;
  for (const auto& h : hosts) {
    call(*b, "host_insertObject",
         client("h" + std::to_string(n) + ".x.org",
                Map{{"description", Value(h)}, {"maxBandwidth", Value(n * 10)}}));
    ++n;
  }
  struct Case {
    std::string name;
    Value filter;
    std::vector<int> expected;  // host numbers
  };
  List eleven;
  for (const char* d :
       {"c1*.x.org", "d1.x.org", "d2.x.org", "d3.x.org", "e1", "e2", "e3", "e4", "e5", "e6", "e7"})
    eleven.push_back(Value(d));
  const std::vector<Case> cases = {
      {"wildcard", Value("c1*"), {0, 1, 2}},
      {"eleven texts are literal", Value(eleven), {1, 9, 10, 11}},
      {"escaped asterisk", Value("a**b.x.org"), {4}},
      {"asterisk is a wildcard", Value("a*b.x.org"), {3, 4, 5}},
      {"underscore and percent literal", Value("c_1*"), {6}},
      {"percent literal", Value("c%1*"), {7}},
      {"apostrophe", Value("q'uote.x.org"), {8}},
      {"literal asterisk inside a pattern", Value("c1***"), {1}},
  };
  for (const auto& c : cases) {
    const Node got = b->call("host_getObjects", {}, {{"description", Node(c.filter)}});
    std::vector<std::string> want;
    for (int i : c.expected) want.push_back("h" + std::to_string(i) + ".x.org");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids(got), want) << c.name;
    const BoundSQL where = b->_filterToSql(Map{{"description", c.filter}});
    const auto r = support::run(
        {support::python(), "-c",
         "import sqlite3, json, sys\ncon = sqlite3.connect(sys.argv[1])\n"
         "params = json.loads(sys.argv[3])\n"
         "print(','.join(sorted(r[0] for r in con.execute('select hostId from HOST where ' + "
         "sys.argv[2], params))))",
         db.string(), where.text, vemocommon::utils::json_encode(Value(where.params))},
        dir.path());
    std::string joined;
    for (const auto& w : want) joined += (joined.empty() ? "" : ",") + w;
    EXPECT_EQ(r.out, joined + "\n") << c.name << ": " << where.text << r.err;
    // No value stands in the text.
    if (c.filter.is_text()) {
      EXPECT_EQ(where.text.find(c.filter.as_text()), std::string::npos);
    }
  }
  // A comparison compares numbers: 9 < 10 although "9" > "10" as text.
  for (int priority : {9, 10, 50})
    call(*b, "product_insertObject",
         Map{{"type", Value("LocalbootProduct")},
             {"id", Value("p" + std::to_string(priority))},
             {"productVersion", Value("1.0")},
             {"packageVersion", Value("1")},
             {"priority", Value(priority)}});
  EXPECT_EQ(ids(b->call("product_getObjects", {}, {{"priority", Node(Value(">=10"))}})),
            (std::vector<std::string>{"p10", "p50"}));
  const BoundSQL cmp = b->_filterToSql(Map{{"productVersion", Value(">= 1.2")}});
  EXPECT_EQ(cmp.params.at_index(0).second, Value(1.2));
  EXPECT_EQ(b->_filterToSql(Map{{"a", Value(List{Value()})}}).text, "(`a` is NULL)");
  EXPECT_TRUE(b->_filterToSql(Map{{"a", Value()}, {"b", Value(List{})}}).empty());
  EXPECT_EQ(b->_filterToSql(Map{{"isMasterDepot", Value(true)}}).text, "(`isMasterDepot` = 1)");
}

TEST_F(SQLiteFile, ValuesAsPythonJsonAndTheHardwareAddressRule) {
  auto b = backend();
  call(*b, "host_insertObject", client("c1.example.org"));
  call(*b, "config_insertObject",
       Map{{"type", Value("UnicodeConfig")},
           {"id", Value("some.config")},
           {"possibleValues", Value(List{Value("a"), Value("ä"), Value("😀")})},
           {"multiValue", Value(true)},
           {"editable", Value(true)}});
  call(*b, "configState_insertObject",
       Map{{"type", Value("ConfigState")},
           {"configId", Value("some.config")},
           {"objectId", Value("c1.example.org")},
           {"values", Value(List{Value("a"), Value("ä"), Value("😀")})}});
  const std::string expected = python("print(json.dumps(['a', '\\u00e4', '\\U0001F600']))");
  EXPECT_EQ(sqlite3("select \"values\" from CONFIG_STATE;"), expected);
  const Node states = b->call("configState_getObjects", {});
  EXPECT_EQ(node_list(states).at(0).object()->get("values"),
            Value(List{Value("a"), Value("ä"), Value("😀")}));
  // The config's values round-trip through the side table.
  const Node configs = b->call("config_getObjects", {}, {{"defaultValues", Node(Value("zz"))}});
  EXPECT_TRUE(node_list(configs).empty());

  const Value mac("00:11:22:33:44:55");
  call(*b, "host_insertObject", client("c2.example.org", Map{{"hardwareAddress", mac}}));
  EXPECT_EQ(
      support::error_of<vemocommon::BackendBadValueError>([&] {
        call(*b, "host_insertObject", client("c3.example.org", Map{{"hardwareAddress", mac}}));
      }),
      "Backend bad value error: Hardware address '00:11:22:33:44:55' is already used by host "
      "'c2.example.org'");
  EXPECT_EQ(sqlite3("select hostId from HOST where hardwareAddress = '00:11:22:33:44:55';"),
            "c2.example.org\n");
  // Addresses beginning 00:00:00 may be shared.
  call(*b, "host_insertObject",
       client("c4.example.org", Map{{"hardwareAddress", Value("00:00:00:00:00:01")}}));
  call(*b, "host_insertObject",
       client("c5.example.org", Map{{"hardwareAddress", Value("00:00:00:00:00:01")}}));
  EXPECT_EQ(sqlite3("select count(*) from HOST where hardwareAddress like '00:00:00%';"), "2\n");
}

TEST_F(SQLiteFile, InsertReplacesUpdateKeepsNullsAndChangelogIsCut) {
  auto b = backend();
  call(*b, "host_insertObject",
       client("c1.example.org", Map{{"ipAddress", Value("10.0.0.1")}, {"notes", Value("n")}}));
  // Update with a null address keeps the stored one.
  call(*b, "host_updateObject", client("c1.example.org", Map{{"notes", Value("m")}}));
  EXPECT_EQ(sqlite3("select ipAddress, notes from HOST;"), "10.0.0.1|m\n");
  // Insert of an existing host replaces it: null becomes NULL.
  call(*b, "host_insertObject", client("c1.example.org"));
  EXPECT_EQ(sqlite3("select ipAddress is null from HOST;"), "1\n");

  std::string log(65533, 'a');
  log += "ä";  // two bytes across the 65534th
  call(*b, "product_insertObject",
       Map{{"type", Value("LocalbootProduct")},
           {"id", Value("p")},
           {"productVersion", Value("1.0")},
           {"packageVersion", Value("1")},
           {"changelog", Value(log)}});
  EXPECT_EQ(sqlite3("select length(CAST(changelog AS BLOB)) from PRODUCT;"), "65533\n");
}

TEST_F(SQLiteFile, WindowsSoftwareIdsGoWithTheLastVersion) {
  auto b = backend();
  auto product = [&](const char* version) {
    return Map{{"type", Value("LocalbootProduct")},
               {"id", Value("prod")},
               {"productVersion", Value(version)},
               {"packageVersion", Value("1")},
               {"windowsSoftwareIds", Value(List{Value("{A}"), Value("{B}")})}};
  };
  call(*b, "product_insertObject", product("1.0"));
  call(*b, "product_insertObject", product("2.0"));
  b->call("product_deleteObjects", {obj(product("1.0"))});
  EXPECT_EQ(sqlite3("select count(*) from WINDOWS_SOFTWARE_ID_TO_PRODUCT;"), "2\n");
  const Node read = b->call("product_getObjects", {Node(Value(List{Value("windowsSoftwareIds")}))});
  ASSERT_EQ(node_list(read).size(), 1u);
  EXPECT_EQ(node_list(read)[0].object()->get("windowsSoftwareIds").as_list().size(), 2u);
  b->call("product_deleteObjects", {obj(product("2.0"))});
  EXPECT_EQ(sqlite3("select count(*) from WINDOWS_SOFTWARE_ID_TO_PRODUCT;"), "0\n");
}

TEST_F(SQLiteFile, ARefusalRollsBackTheRowAndItsSideRows) {
  auto b = backend();
  // The second side row is refused after the row and the first side row were written.
  sqlite3(
      "create trigger refuse before insert on WINDOWS_SOFTWARE_ID_TO_PRODUCT when "
      "new.windowsSoftwareId = 'bad' begin select raise(abort, 'refused'); end;");
  EXPECT_ANY_THROW(call(*b, "product_insertObject",
                        Map{{"type", Value("LocalbootProduct")},
                            {"id", Value("p")},
                            {"productVersion", Value("1.0")},
                            {"packageVersion", Value("1")},
                            {"windowsSoftwareIds", Value(List{Value("ok"), Value("bad")})}}));
  EXPECT_EQ(sqlite3("select count(*) from PRODUCT; select count(*) from "
                    "WINDOWS_SOFTWARE_ID_TO_PRODUCT;"),
            "0\n0\n");
}

TEST_F(SQLiteFile, HardwareDevicesAndSightings) {
  auto b = backend();
  // The object model learns the classes from the configuration, as the manager teaches it.
  const Value config(b->auditHardware_getConfig(std::nullopt));
  for (const char* cls : {"AuditHardware", "AuditHardwareOnHost"})
    vemocommon::objects::setHardwareConfig(vemocommon::objects::get_object_type(cls), config);
  call(*b, "host_insertObject", client("c1.example.org"));
  Map sighting{{"type", Value("AuditHardwareOnHost")},
               {"hostId", Value("c1.example.org")},
               {"hardwareClass", Value("COMPUTER_SYSTEM")},
               {"name", Value("pc*1")},
               {"description", Value()},
               {"vendor", Value("V")},
               {"model", Value("M")},
               {"serialNumber", Value("S1")},
               {"systemType", Value("desk")},
               // Time stamps of its own: a sighting given none is stamped with the second of its
               // insert, and two inserts a second apart are two sightings by the storage's rule.
               {"firstseen", Value("2026-03-01 10:00:00")},
               {"lastseen", Value("2026-03-01 10:00:00")}};
  call(*b, "auditHardwareOnHost_insertObject", sighting);
  call(*b, "auditHardwareOnHost_insertObject", sighting);
  EXPECT_EQ(sqlite3("select count(*) from HARDWARE_DEVICE_COMPUTER_SYSTEM; select hostId, "
                    "serialNumber, state from HARDWARE_CONFIG_COMPUTER_SYSTEM;"),
            "1\nc1.example.org|S1|1\n");
  // A device whose name holds an asterisk is found literally.
  const Node found =
      b->call("auditHardwareOnHost_getObjects", {}, {{"hostId", Node(Value("c1.example.org"))}});
  ASSERT_EQ(node_list(found).size(), 1u);
  EXPECT_EQ(node_list(found)[0].object()->get("name"), Value("pc*1"));
  // Raw queries give time stamps as text.
  const Value raw = b->getRawData(Value("select firstseen from HARDWARE_CONFIG_COMPUTER_SYSTEM"));
  EXPECT_EQ(raw.as_list()[0].as_list()[0].as_text().size(), 19u);
  // Deleting the host removes its sightings, not the device.
  b->call("host_deleteObjects", {obj(client("c1.example.org"))});
  EXPECT_EQ(sqlite3("select count(*) from HARDWARE_CONFIG_COMPUTER_SYSTEM; select count(*) from "
                    "HARDWARE_DEVICE_COMPUTER_SYSTEM;"),
            "0\n1\n");
}

TEST_F(SQLiteFile, ProbePrintsEveryObjectAsItsDictionaryForm) {
  // The probe writes objects without building their maps and reuses the names of the first
  // object of a class; hardware sightings of one class carry different names per device class.
  auto b = backend();
  const Value config(b->auditHardware_getConfig(std::nullopt));
  for (const char* cls : {"AuditHardware", "AuditHardwareOnHost"})
    vemocommon::objects::setHardwareConfig(vemocommon::objects::get_object_type(cls), config);
  call(*b, "host_insertObject", client("c1.example.org", {{"description", Value("a \"b\"\n")}}));
  call(*b, "host_insertObject", client("c2.example.org"));
  const Map seen{{"hostId", Value("c1.example.org")},
                 {"firstseen", Value("2026-03-01 10:00:00")},
                 {"lastseen", Value("2026-03-01 10:00:00")}};
  Map system = seen, keyboard = seen;
  for (const auto& [k, v] : Map{{"type", Value("AuditHardwareOnHost")},
                                {"hardwareClass", Value("COMPUTER_SYSTEM")},
                                {"name", Value("pc1")},
                                {"vendor", Value("V")},
                                {"serialNumber", Value("S1")}})
    system.set(k, v);
  for (const auto& [k, v] : Map{{"type", Value("AuditHardwareOnHost")},
                                {"hardwareClass", Value("KEYBOARD")},
                                {"name", Value("de")}})
    keyboard.set(k, v);
  call(*b, "auditHardwareOnHost_insertObject", system);
  call(*b, "auditHardwareOnHost_insertObject", keyboard);
  const std::string options = "{\"database\":\"" + db.string() +
                              "\",\"auditHardwareConfigFile\":\"" + HWAUDIT +
                              "/vemohwaudit.conf\"}";
  for (const char* method : {"host_getObjects", "auditHardwareOnHost_getObjects"}) {
    List expected;
    for (const auto& o : node_list(b->call(method, {}))) expected.push_back(o.object()->to_hash());
    ASSERT_GE(expected.size(), 2u) << method;
    const auto r = support::run(
        {support::probe(), "backend", "call", "--module", "SQLite", "--config", options, method},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, vemocommon::utils::json_encode(Value(expected)) + "\n") << method;
  }
}

TEST_F(SQLiteFile, JunkFileIsSetAsideAndReplaced) {
  const std::string junk = "this is no database, only junk bytes " + std::string(4000, 'j');
  support::write_file(db, junk);
  auto b = backend();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("vemo.db.defective-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(support::read_file(aside[0]), junk);
  EXPECT_EQ(sqlite3("select version from VEMO_SCHEMA;"), "8\n");
}

// A configuration written with a MySQL character set opens on SQLite, which keeps UTF-8 anyway;
// the ignored value is noted once per helper.
TEST_F(SQLiteFile, AnyDatabaseCharsetOpensAndAnOtherThanUtf8IsNoted) {
  struct Case {
    const char* charset;
    bool noted;
  };
  for (const Case& c :
       {Case{"latin1", true}, Case{"UTF8MB4", true}, Case{"utf8", false}, Case{"UTF-8", false}}) {
    fs::remove(db);
    support::IsolatedLogger captured("vemo.general", vemocommon::logging::WARNING);
    auto b = support::sqlite_storage(db, Map{{"databaseCharset", Value(c.charset)}});
    call(*b, "host_insertObject", client("c1.example.org", Map{{"notes", Value("grüße")}}));
    EXPECT_EQ(sqlite3("select notes from HOST;"), "grüße\n") << c.charset;
    EXPECT_EQ(
        captured.capture->logged(std::string("database charset '") + c.charset + "' is ignored"),
        c.noted)
        << c.charset;
  }
}

TEST_F(SQLiteFile, LockedOrUnreadableFileIsNeverReplaced) {
  {
    auto b = backend();
    call(*b, "host_insertObject", client("c1.example.org"));
  }
  // Another process holds the database exclusively while the probe tries it.
  const auto r =
      support::run({support::python(), "-c",
                    "import sqlite3, sys, subprocess\ncon = sqlite3.connect(sys.argv[1], "
                    "isolation_level=None)\ncon.execute('begin exclusive')\n"
                    "rc = subprocess.call(sys.argv[2:])\nprint(rc)\n",
                    db.string(), support::probe(), "backend", "call", "--module", "SQLite",
                    "--config", "{\"database\":\"" + db.string() + "\"}", "host_getObjects"},
                   dir.path());
  EXPECT_NE(r.out, "0\n") << r.out << r.err;
  // The lock outlasted the busy time-out: an error the caller may try again later.
  EXPECT_NE(r.out.find("!BackendTemporaryError: Backend temporary error: database is locked\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(sqlite3("pragma integrity_check; select hostId from HOST;"), "ok\nc1.example.org\n");

  // Unreadable for a user who is not root.
  fs::permissions(db, fs::perms::none);
  fs::permissions(dir.path(), fs::perms::all);
  const auto denied =
      support::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", support::probe(),
                    "backend", "call", "--module", "SQLite", "--config",
                    "{\"database\":\"" + db.string() + "\"}", "backend_createBase"},
                   dir.path());
  EXPECT_NE(denied.status, 0);
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(sqlite3("pragma integrity_check; select hostId from HOST;"), "ok\nc1.example.org\n");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    aside += e.path().filename().string().find("defective") != std::string::npos;
  EXPECT_EQ(aside, 0);
}

TEST_F(SQLiteFile, LongInListIsBoundWhole) {
  auto b = backend();
  sqlite3(
      "with recursive n(i) as (select 0 union all select i + 1 from n where i < 19999) "
      "insert into HOST (hostId, type) select 'c' || i || '.x.org', 'VemoClient' from n;");
  // 20,000 ids, every other one stored: the IN list takes each of its values at its own place.
  List wanted;
  for (int i = 0; i < 40000; i += 2) wanted.push_back(Value("c" + std::to_string(i) + ".x.org"));
  const Node got = b->call("host_getObjects", {}, {{"id", Node(Value(wanted))}});
  std::vector<std::string> want;
  for (int i = 0; i < 20000; i += 2) want.push_back("c" + std::to_string(i) + ".x.org");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids(got), want);
}

TEST(SQLiteDriver, NamesOutsideTextsQuotedNamesAndCommentsAreBound) {
  auto conn = openSQLite(":memory:", false);
  auto s = conn->prepare(
      "select :a as \"c:a\", ':a'':b', :b, [x:a], `y:a`, :a /* :b */ -- :a\n, :_b1 from (select "
      "1 as [x:a], 2 as `y:a`);");
  s->bind("a", Value(7));
  s->bind("b", Value("two"));
  s->bind("_b1", Value());
  s->bind("unused", Value(1));
  ASSERT_TRUE(s->step());
  ASSERT_EQ(s->columnCount(), 7);
  EXPECT_EQ(s->columnName(0), "c:a");
  const List want{Value(7), Value(":a':b"), Value("two"), Value(1), Value(2), Value(7), Value()};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s->column(i), want[static_cast<std::size_t>(i)]) << i;
  EXPECT_FALSE(s->step());
}

TEST(SQLiteMemory, OneDatabasePerHelperSharedByItsThreads) {
  SQLiteBackend first(argsFor({}));
  first.backend_createBase();
  call(first, "host_insertObject", client("c1.example.org"));
  std::size_t seen = 0;
  std::thread([&] { seen = node_list(first.call("host_getObjects")).size(); }).join();
  EXPECT_EQ(seen, 1u);
  SQLiteBackend second(argsFor({}));
  second.backend_createBase();
  EXPECT_TRUE(node_list(second.call("host_getObjects")).empty());
}

TEST(SQLHelper, ScopesCountsAndMasking) {
  SQLite sql;
  {
    auto scope = sql.session();
    sql.execute(*scope,
                "create table T (`id` integer primary key, `a` text, `b` text, "
                "`vemoHostKey` text)");
    sql.insert(*scope, "T", Map{{"id", Value(1)}, {"a", Value("x")}, {"b", Value("y")}});
  }
  auto scope = sql.session();
  const BoundSQL one{"`id` = :__id", Map{{"__id", Value(1)}}};
  // Unchanged values still count as matched.
  EXPECT_EQ(sql.update(*scope, "T", one, Map{{"a", Value("x")}}), 1);
  EXPECT_EQ(sql.update(*scope, "T", one, Map{{"a", Value()}, {"b", Value("z")}}), 1);
  EXPECT_EQ(sql.getRow(*scope, "select a, b from T"), (List{Value("x"), Value("z")}));
  sql.update(*scope, "T", one, Map{{"a", Value()}}, true);
  EXPECT_EQ(sql.getRow(*scope, "select a from T"), (List{Value()}));
  EXPECT_EQ(
      support::error_of<vemocommon::BackendBadValueError>([&] { sql.insert(*scope, "T", Map{}); }),
      "Backend bad value error: No values given");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { sql.getSet(*scope, "delete from T"); }),
            "Only queries to SELECT/SHOW/PRAGMA data are allowed.");
  EXPECT_EQ(maskedValues(Map{{"vemoHostKey", Value("0123abcd")}, {"a", Value("b")}}).find("0123"),
            std::string::npos);
  // An error inside a scope leaves none of its changes.
  try {
    auto inner = sql.session();
    sql.execute(*inner, "insert into T (`id`, `a`) values (2, 'q')");
    sql.execute(*inner, "insert into T (`id`, `a`) values (2, 'dup')");
  } catch (const DatabaseError&) {
  }
  EXPECT_TRUE(sql.getRow(*scope, "select a from T where id = 2").empty());
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { sql.getTables(nullptr, false); }),
            "Session required to get tables, if allow_cached is False");
}

struct Recorder : BackendModificationListener {
  std::vector<std::string> events;
  bool fail = false;
  void objectInserted(ModificationTrackingBackend&, const Node&) override {
    events.push_back("inserted");
    if (fail) throw vemocommon::ValueError("listener fails");
  }
  void objectsDeleted(ModificationTrackingBackend&, const Node&) override {
    events.push_back("deleted");
  }
  void backendModified(ModificationTrackingBackend&) override { events.push_back("modified"); }
};

TEST_F(SQLiteFile, TrackingLayerAndTheTrackerTable) {
  auto b = backend();
  ModificationTrackingBackend tracking(b.get());
  Recorder first, second;
  first.fail = true;
  tracking.addBackendChangeListener(&first);
  tracking.addBackendChangeListener(&first);
  tracking.addBackendChangeListener(&second);
  SQLiteObjectBackendModificationTracker tracker(Map{{"database", Value(db.string())}});
  tracking.addBackendChangeListener(&tracker);

  call(tracking, "host_insertObject", client("c1.example.org"));
  call(tracking, "host_updateObject", client("c1.example.org", Map{{"notes", Value("n")}}));
  tracking.call("host_getObjects");
  tracking.call("host_deleteObjects", {obj(client("c1.example.org"))});
  EXPECT_EQ(first.events,
            (std::vector<std::string>{"inserted", "modified", "modified", "deleted", "modified"}));
  EXPECT_EQ(second.events, first.events);
  EXPECT_EQ(sqlite3("select command, objectClass, ident from OBJECT_MODIFICATION_TRACKER order "
                    "by id;"),
            "insert|VemoClient|c1.example.org\nupdate|VemoClient|c1.example.org\n"
            "delete|VemoClient|c1.example.org\n");
  // A failing insert tells nobody.
  first.events.clear();
  EXPECT_ANY_THROW(call(tracking, "host_insertObject",
                        client("c2.example.org", Map{{"hardwareAddress", Value("x")}})));
  EXPECT_TRUE(first.events.empty());

  // Clearing from a date removes the records at or after it.
  sqlite3("update OBJECT_MODIFICATION_TRACKER set date = '2020-01-0' || id || ' 00:00:00';");
  tracker.clearModifications(std::nullopt, Value("2020-01-02"));
  EXPECT_EQ(sqlite3("select command from OBJECT_MODIFICATION_TRACKER;"), "insert\n");
  EXPECT_EQ(tracker.getModifications(Value("2020-01-01")).size(), 1u);
  tracker.clearModifications(std::string("Other"));
  EXPECT_EQ(tracker.getModifications().size(), 1u);
  tracker.clearModifications();
  EXPECT_TRUE(tracker.getModifications().empty());

  SQLiteObjectBackendModificationTracker last(
      Map{{"database", Value(db.string())}, {"lastModificationOnly", Value(true)}});
  tracking.removeBackendChangeListener(&tracker);
  tracking.addBackendChangeListener(&last);
  call(tracking, "host_insertObject", client("c3.example.org"));
  tracking.call("host_deleteObjects", {obj(client("c3.example.org"))});
  EXPECT_EQ(sqlite3("select command from OBJECT_MODIFICATION_TRACKER;"), "delete\n");
}

}  // namespace

namespace {

TEST_F(SQLiteFile, ProbeTracksCallsAndShowsFilters) {
  const std::string config = "{\"database\":\"" + db.string() + "\"}";
  const auto created = support::run({support::probe(), "backend", "call", "--module", "SQLite",
                                     "--config", config, "backend_createBase"},
                                    dir.path());
  ASSERT_EQ(created.status, 0) << created.err;
  const auto r = support::run(
      {support::probe(), "backend", "script", "--module", "SQLite", "--config", config,
       "--tracking"},
      dir.path(),
      "{\"method\":\"host_insertObject\",\"params\":[{\"type\":\"VemoClient\",\"id\":\"c1.x.org\"}]"
      "}\n"
      "{\"method\":\"host_updateObject\",\"params\":[{\"type\":\"VemoClient\",\"id\":\"c1.x.org\","
      "\"notes\":\"n\"}]}\n"
      "{\"method\":\"host_getObjects\"}\n"
      "{\"method\":\"host_deleteObjects\",\"params\":[{\"type\":\"VemoClient\",\"id\":\"c1.x.org\"}"
      "]}"
      "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> events;
  for (const auto& line : vemocommon::utils::split(r.err, '\n'))
    if (line.starts_with("{\"event\""))
      events.push_back(vemocommon::utils::json_decode(line).as_map().at("event").text());
  EXPECT_EQ(events,
            (std::vector<std::string>{"objectInserted", "backendModified", "objectUpdated",
                                      "backendModified", "objectsDeleted", "backendModified"}));
  EXPECT_EQ(sqlite3("select count(*) from HOST;"), "0\n");

  const auto shown = support::run(
      {support::probe(), "backend", "sql-filter", "Host", "{\"id\":\"c1*\",\"notes\":\"a**b\"}"},
      dir.path());
  const Value v = vemocommon::utils::json_decode(shown.out);
  EXPECT_EQ(v.as_map().at("where").text(),
            "(`hostId` LIKE :__f0 ESCAPE '\\') and (`notes` = :__f1)");
  EXPECT_EQ(vemocommon::utils::json_encode(v.as_map().at("values")),
            R"({"__f0":"c1%","__f1":"a*b"})");
}

TEST_F(SQLiteFile, ThreadsInsertingOneNewObjectLeaveOneRow) {
  auto b = backend();
  call(*b, "host_insertObject", client("c1.example.org"));
  call(*b, "config_insertObject",
       Map{{"type", Value("UnicodeConfig")},
           {"id", Value("k")},
           {"multiValue", Value(false)},
           {"editable", Value(true)}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        call(*b, "configState_insertObject",
             Map{{"type", Value("ConfigState")},
                 {"configId", Value("k")},
                 {"objectId", Value("c1.example.org")},
                 {"values", Value(List{Value(i)})}});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sqlite3("select count(*) from CONFIG_STATE;"), "1\n");
}

}  // namespace
