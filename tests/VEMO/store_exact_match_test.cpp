// Values that the stores hold are no patterns: deletes of found records, cascades and the API
// layer's existence tests match them exactly, whatever "*" they contain; updates change the row
// they name; comparison filters compare numbers as the Part's engines agree. Over the stores of
// the API table (and over MySQL in tests/mysql).
#include <gtest/gtest.h>

#include <algorithm>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Util/Task/cleanup_backend.hpp"
#include "support/api_stores.hpp"
#include "support/error_of.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace store_exact_match_test {

using namespace VEMO::Backend;
using support::error_of;
using support::obj;
using support::texts;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

const char* const C1 = "c1.test.local";
const char* const C2 = "c2.test.local";

class Exact : public ::testing::TestWithParam<support::Store> {
 protected:
  void SetUp() override {
    store = GetParam().make(keep);
    layer = std::make_unique<ExtendedConfigDataBackend>(store.get());
  }
  bool sql() const { return GetParam().name == "SQLite" || GetParam().name == "MySQL"; }
  Node call(const std::string& method, CallArgs args = {}, CallKwargs kwargs = {}) {
    return layer->call(method, args, kwargs);
  }
  void insert(const std::string& prefix, const Value& object) {
    store->call(prefix + "_insertObject", {Node(object)});
  }
  // The stored records' idents (text form), sorted.
  std::vector<std::string> idents(const std::string& prefix, const Map& filter = {}) {
    std::vector<std::string> out;
    for (const auto& o : store->getObjectsOf(prefix, {}, filter))
      out.push_back(o->getIdent("unicode").text());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<void> keep;
  std::unique_ptr<Backend> store;
  std::unique_ptr<ExtendedConfigDataBackend> layer;
};

INSTANTIATE_TEST_SUITE_P(Stores, Exact,
                         ::testing::ValuesIn(support::apiStores(support::hwauditOptions())),
                         [](const auto& info) { return info.param.name; });

Value software(const char* name, const char* client = nullptr) {
  Map m{{"type", Value(client ? "AuditSoftwareOnClient" : "AuditSoftware")},
        {"name", Value(name)},
        {"version", Value("1.0")},
        {"subVersion", Value("")},
        {"language", Value("")},
        {"architecture", Value("x64")}};
  if (client) m.set("clientId", Value(client));
  return Value(std::move(m));
}

Value keyboard(const char* name, const char* host = nullptr) {
  Map m{{"type", Value(host ? "AuditHardwareOnHost" : "AuditHardware")},
        {"hardwareClass", Value("KEYBOARD")},
        {"name", Value(name)}};
  if (host) {
    m.set("hostId", Value(host));
    m.set("state", Value(int64_t{1}));
  }
  return Value(std::move(m));
}

// Each case fills a fresh store, deletes or writes what holds a "*", and names what is left.
TEST_P(Exact, AStarInAStoredValueIsTheCharacterItself) {
  struct Case {
    const char* name;
    std::function<void()> fill;
    std::function<void()> act;
    const char* prefix;
    std::vector<std::string> left;
  };
  const auto hosts = [&] {
    for (const char* c : {C1, C2})
      insert("host", obj({{"type", Value("VemoClient")}, {"id", Value(c)}}));
  };
  const auto config = [&](const char* id) {
    insert("config", obj({{"type", Value("UnicodeConfig")}, {"id", Value(id)}}));
    insert("configState", obj({{"configId", Value(id)}, {"objectId", Value(C1)}}));
  };
  const std::vector<Case> cases = {
      {"the cleanup deletes an unreferenced software record named * alone",
       [&] {
         hosts();
         insert("auditSoftware", software("*"));
         insert("auditSoftware", software("used"));
         insert("auditSoftwareOnClient", software("used", C1));
       },
       [&] { VEMO::Util::Task::cleanUpAuditSoftwares(*layer); },
       "auditSoftware",
       {"used;1.0;;;x64"}},
      {"the cleanup deletes a client's unknown software named * alone",
       [&] {
         hosts();
         insert("auditSoftware", software("used"));
         insert("auditSoftwareOnClient", software("used", C1));
         insert("auditSoftwareOnClient", software("*", C1));
         insert("auditSoftwareOnClient", software("used", C2));
       },
       [&] { VEMO::Util::Task::cleanUpAuditSoftwareOnClients(*layer); },
       "auditSoftwareOnClient",
       {"used;1.0;;;x64;c1.test.local", "used;1.0;;;x64;c2.test.local"}},
      {"deleting config site.* takes its own states only",
       [&] {
         hosts();
         config("site.*");
         config("site.a");
       },
       [&] {
         store->call("config_deleteObjects",
                     {Node(obj({{"type", Value("UnicodeConfig")}, {"id", Value("site.*")}}))});
       },
       "configState",
       {"site.a;c1.test.local"}},
      {"deleting device A* keeps device ABC",
       [&] {
         insert("auditHardware", keyboard("A*"));
         insert("auditHardware", keyboard("ABC"));
       },
       [&] { store->call("auditHardware_deleteObjects", {Node(keyboard("A*"))}); },
       "auditHardware",
       {"KEYBOARD;ABC"}},
      {"deleting device A* keeps the sightings of device ABC",
       [&] {
         hosts();
         insert("auditHardwareOnHost", keyboard("A*", C1));
         insert("auditHardwareOnHost", keyboard("ABC", C1));
       },
       [&] { store->call("auditHardware_deleteObjects", {Node(keyboard("A*"))}); },
       "auditHardwareOnHost",
       // Only the SQL stores take a device's sightings with it.
       sql() ? std::vector<std::string>{"c1.test.local;KEYBOARD;ABC"}
             : std::vector<std::string>{"c1.test.local;KEYBOARD;A*", "c1.test.local;KEYBOARD;ABC"}},
      {"inserting device =1 while device 1 is stored stores it",
       [&] { insert("auditHardware", keyboard("1")); },
       [&] { insert("auditHardware", keyboard("=1")); },
       "auditHardware",
       {"KEYBOARD;1", "KEYBOARD;=1"}},
      {"updating config site.* while only site.a exists creates site.*",
       [&] {
         hosts();
         config("site.a");
       },
       [&] {
         call("config_updateObjects",
              {Node(obj({{"type", Value("UnicodeConfig")}, {"id", Value("site.*")}}))});
       },
       "config",
       {"site.*", "site.a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fill();
    c.act();
    std::vector<std::string> left;
    for (const auto& o : store->getObjectsOf(c.prefix))
      left.push_back(o->getIdent("unicode").text());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    layer.reset();
    store.reset();
    keep.reset();
    SetUp();
  }
}

// A sighting whose per-host value holds a "*" is new, not the one whose value the "*" would
// match as a pattern: the inventory inserts it instead of stamping the other.
TEST_P(Exact, ASightingWithAStarInAHostValueIsInsertedBesideTheOther) {
  const auto system = [](const char* serial) {
    return obj({{"type", Value("AuditHardwareOnHost")},
                {"hostId", Value(C1)},
                {"hardwareClass", Value("COMPUTER_SYSTEM")},
                {"name", Value("pc")},
                {"serialNumber", Value(serial)},
                {"state", Value(int64_t{1})},
                {"lastseen", Value("2020-01-01 00:00:00")}});
  };
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value(C1)}}));
  insert("auditHardwareOnHost", system("S1"));
  call("auditHardwareOnHost_updateObjects", {Node(system("S*"))});
  std::map<std::string, std::string> seen;
  for (const auto& o : store->getObjectsOf("auditHardwareOnHost", {}, {}))
    seen[o->get("serialNumber").text()] = o->get("lastseen").text();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["S1"], "2020-01-01 00:00:00");
}

// ---- what the SQL stores alone do

std::vector<support::Store> sqlStores() {
  std::vector<support::Store> out;
  for (auto& s : support::apiStores(support::hwauditOptions()))
    if (s.name == "SQLite" || s.name == "MySQL") out.push_back(std::move(s));
  return out;
}

class SqlExact : public Exact {};

INSTANTIATE_TEST_SUITE_P(Stores, SqlExact, ::testing::ValuesIn(sqlStores()),
                         [](const auto& info) { return info.param.name; });

TEST_P(SqlExact, SoftwareMovedToAnotherPoolChangesItsRow) {
  for (const char* pool : {"p1", "p2"}) insert("licensePool", obj({{"id", Value(pool)}}));
  insert("auditSoftware", software("s"));
  Map assignment = software("s").as_map();
  assignment.set("type", Value("AuditSoftwareToLicensePool"));
  assignment.set("licensePoolId", Value("p1"));
  insert("auditSoftwareToLicensePool", Value(assignment));
  assignment.set("licensePoolId", Value("p2"));
  call("auditSoftwareToLicensePool_updateObjects", {Node(Value(assignment))});
  EXPECT_EQ(idents("auditSoftwareToLicensePool"), (std::vector<std::string>{"s;1.0;;;x64;p2"}));
}

TEST_P(SqlExact, APropertyStateOfAnObjectThatIsNoHostIsRefused) {
  insert("host", obj({{"type", Value("VemoDepotserver")}, {"id", Value("depot.test.local")}}));
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("p")},
                         {"productVersion", Value("1")},
                         {"packageVersion", Value("1")}}));
  insert("productProperty", obj({{"type", Value("UnicodeProductProperty")},
                                 {"productId", Value("p")},
                                 {"productVersion", Value("1")},
                                 {"packageVersion", Value("1")},
                                 {"propertyId", Value("x")}}));
  const auto state = [](const char* objectId) {
    return obj({{"productId", Value("p")},
                {"propertyId", Value("x")},
                {"objectId", Value(objectId)},
                {"values", texts({"v"})}});
  };
  // With the integrity option off too: the check is the store's own.
  store->backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
  EXPECT_EQ(error_of<vemocommon::BackendReferentialIntegrityError>(
                [&] { insert("productPropertyState", state("nohost.test.local")); }),
            "Backend referential integrity error: Object 'nohost.test.local' does not exist");
  insert("productPropertyState", state("depot.test.local"));
  EXPECT_EQ(idents("productPropertyState"), (std::vector<std::string>{"p;x;depot.test.local"}));
}

// ---- comparisons

// Every store gives what MariaDB gives: the version texts compared as numbers.
TEST_P(Exact, ComparisonFiltersCompareNumbers) {
  for (const char* version : {"10.0", "9.0", "1.0"})
    insert("product", obj({{"type", Value("LocalbootProduct")},
                           {"id", Value("p")},
                           {"productVersion", Value(version)},
                           {"packageVersion", Value("1")}}));
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {">= 9", {"p;10.0;1", "p;9.0;1"}},
      {"<9.5", {"p;1.0;1", "p;9.0;1"}},
      {"> 1", {"p;10.0;1", "p;9.0;1"}},
      {"<= 1", {"p;1.0;1"}},
      {"= 10", {"p;10.0;1"}},
  };
  for (const auto& [filter, expected] : cases)
    EXPECT_EQ(idents("product", Map{{"productVersion", Value(filter)}}), expected) << filter;
}

// ---- reads

TEST_P(Exact, SoftwareReadsBackWhetherItIsAnOperatingSystem) {
  Map os = software("os").as_map();
  os.set("isOperatingSystem", Value(true));
  insert("auditSoftware", Value(os));
  insert("auditSoftware", software("app"));
  std::map<std::string, Value> flags;
  for (const auto& o : store->getObjectsOf("auditSoftware"))
    flags[o->get("name").text()] = o->get("isOperatingSystem");
  EXPECT_EQ(flags, (std::map<std::string, Value>{{"app", Value(false)}, {"os", Value(true)}}));
}

}  // namespace store_exact_match_test
