// Calls of the API layer that write lists, over every store: a device is deleted by its ident
// alone, an update without a type changes the stored record in its own class, and on the SQL
// stores a list that fails at a later record leaves the store as it found it.
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "support/api_stores.hpp"
#include "support/error_of.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace store_calls_test {

using namespace VEMO::Backend;
using support::obj;
using support::texts;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

const char* const C1 = "c1.test.local";
const char* const C2 = "c2.test.local";

class StoreCalls : public ::testing::TestWithParam<support::Store> {
 protected:
  void SetUp() override {
    store = GetParam().make(keep);
    layer = std::make_unique<ExtendedConfigDataBackend>(store.get());
    for (const char* host : {C1, C2})
      insert("host", obj({{"type", Value("VemoClient")}, {"id", Value(host)}}));
  }
  bool is(const char* name) const { return GetParam().name == name; }
  bool sql() const { return is("SQLite") || is("MySQL"); }
  Node call(const std::string& method, const Value& argument) {
    return layer->call(method, {Node(argument)});
  }
  void insert(const std::string& prefix, const Value& object) {
    store->call(prefix + "_insertObject", {Node(object)});
  }
  std::vector<ObjectPtr> objects(const std::string& prefix, const Map& filter = {}) {
    return store->getObjectsOf(prefix, {}, filter);
  }
  // The stored records of some families, as text: one line per record.
  std::string snapshot(std::initializer_list<const char*> prefixes) {
    std::map<std::string, std::string> lines;
    for (const char* prefix : prefixes)
      for (const auto& o : objects(prefix)) {
        Map hash = o->to_hash();
        // A sighting's time stamps are the store's, not the caller's.
        hash.erase("firstseen");
        hash.erase("lastseen");
        lines[std::string(prefix) + " " + o->getType() + " " + o->ident_text()] =
            vemocommon::utils::json_encode(Value(std::move(hash)));
      }
    std::string out;
    for (const auto& [key, line] : lines) out += key + " " + line + "\n";
    return out;
  }
  std::shared_ptr<void> keep;
  std::unique_ptr<Backend> store;
  std::unique_ptr<ExtendedConfigDataBackend> layer;
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreCalls,
                         ::testing::ValuesIn(support::apiStores(support::hwauditOptions())),
                         [](const auto& info) { return info.param.name; });

Value computer(const char* host, bool seen = false) {
  return support::computer_sighting(host, seen);
}

// The device is found by its ident alone: the sighting's state and time stamps, which the
// caller leaves out, narrow nothing. The same device on another host stays.
TEST_P(StoreCalls, ADeviceDeletedByItsIdentIsGone) {
  insert("auditHardwareOnHost", computer(C1, true));
  insert("auditHardwareOnHost", computer(C2, true));
  ASSERT_EQ(objects("auditHardwareOnHost").size(), 2u);
  call("auditHardwareOnHost_deleteObjects", Value(List{computer(C1)}));
  const auto left = objects("auditHardwareOnHost");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->get("hostId"), Value(C2));
  // The device itself stays: only its sightings went.
  EXPECT_EQ(objects("auditHardware").size(), 1u);
}

// A client's update of its device (under a grant of attributes: an update that only changes
// stored records) races an administrator's delete of it: the device never comes back. Both
// calls answer success; the verdict counts the rounds that left the device stored.
TEST_P(StoreCalls, ADeviceDeletedWhileItsClientUpdatesItStaysDeleted) {
  // The file store's update of a device is held to this where it is changed itself.
  const int rounds = is("MySQL") ? 100 : 300;
  int back = 0;
  std::string errors;
  std::mutex errorsLock;
  const auto record = [&](const std::string& what) {
    std::lock_guard guard(errorsLock);
    if (errors.size() < 2000) errors += what + "\n";
  };
  for (int round = 0; round < rounds; ++round) {
    insert("auditHardwareOnHost", computer(C1, true));
    std::barrier start(2);
    std::thread admin([&] {
      start.arrive_and_wait();
      try {
        call("auditHardwareOnHost_deleteObjects", Value(List{computer(C1)}));
      } catch (const std::exception& e) {
        record(std::string("delete: ") + e.what());
      }
    });
    std::thread client([&] {
      start.arrive_and_wait();
      try {
        const Value list(List{computer(C1)});
        CallWrites writes("auditHardwareOnHost",
                          force_object_list(Node(list), "AuditHardwareOnHost"),
                          {.storedRecordsOnly = true});
        call("auditHardwareOnHost_updateObjects", list);
        writes.commit();
      } catch (const std::exception& e) {
        record(std::string("update: ") + e.what());
      }
    });
    admin.join();
    client.join();
    if (!objects("auditHardwareOnHost").empty()) {
      ++back;
      store->call("auditHardwareOnHost_deleteObjects", {Node(Value(List{computer(C1)}))});
    }
  }
  EXPECT_EQ(back, 0) << "of " << rounds << " rounds";
  EXPECT_EQ(errors, "");
}

// An update that may only change stored records makes none, through the generic update of a
// list and the layer's own update of a product state; without that scope each makes the record.
TEST_P(StoreCalls, AnUpdateOfStoredRecordsOnlyMakesNone) {
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("p")},
                         {"productVersion", Value("1")},
                         {"packageVersion", Value("1")}}));
  struct Case {
    const char* method;
    const char* prefix;
    Value object;
    Map filter;
    bool list;
  };
  const Value host = obj({{"type", Value("VemoClient")},
                          {"id", Value("new.test.local")},
                          {"description", Value("d")}});
  const Value state = obj({{"productId", Value("p")},
                           {"productType", Value("LocalbootProduct")},
                           {"clientId", Value(C1)},
                           {"actionRequest", Value("setup")}});
  const std::vector<Case> cases = {
      {"host_updateObjects", "host", host, Map{{"id", Value("new.test.local")}}, true},
      {"productOnClient_updateObject", "productOnClient", state, Map{{"clientId", Value(C1)}},
       false},
      {"productOnClient_updateObjects", "productOnClient", state, Map{{"clientId", Value(C1)}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const Value argument = c.list ? Value(List{c.object}) : c.object;
    {
      CallWrites writes(c.prefix,
                        force_object_list(Node(argument), findObjectType(c.prefix)->class_name),
                        {.storedRecordsOnly = true});
      call(c.method, argument);
      writes.commit();
    }
    EXPECT_TRUE(objects(c.prefix, c.filter).empty());
    call(c.method, argument);
    EXPECT_EQ(objects(c.prefix, c.filter).size(), 1u);
    store->call(std::string(c.prefix) + "_deleteObjects", {Node(Value(List{c.object}))});
  }
}

// An object without a type, or of the family's class, carries no class of its own: it updates
// the stored record, which keeps its class and every value the object leaves out. An object of
// a sibling class is refused with the object model's words.
TEST_P(StoreCalls, AnUpdateWithoutATypeKeepsTheStoredClass) {
  // The file store keeps no licences.
  const bool licences = !is("File");
  insert("config", obj({{"type", Value("UnicodeConfig")},
                        {"id", Value("site.x")},
                        {"description", Value("old")},
                        {"possibleValues", texts({"a", "b", "c"})},
                        {"defaultValues", texts({"a"})}}));
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("p")},
                         {"productVersion", Value("1")},
                         {"packageVersion", Value("1")},
                         {"description", Value("old")}}));
  insert("productProperty", obj({{"type", Value("UnicodeProductProperty")},
                                 {"productId", Value("p")},
                                 {"productVersion", Value("1")},
                                 {"packageVersion", Value("1")},
                                 {"propertyId", Value("prop")},
                                 {"description", Value("old")},
                                 {"possibleValues", texts({"x", "y"})},
                                 {"defaultValues", texts({"x"})}}));
  insert("group",
         obj({{"type", Value("HostGroup")}, {"id", Value("g")}, {"description", Value("old")}}));
  insert("host", obj({{"type", Value("VemoClient")},
                      {"id", Value("h.test.local")},
                      {"description", Value("old")}}));
  if (licences) {
    insert("licenseContract", obj({{"id", Value("lc")}}));
    insert("softwareLicense", obj({{"type", Value("RetailSoftwareLicense")},
                                   {"id", Value("sl")},
                                   {"licenseContractId", Value("lc")},
                                   {"maxInstallations", Value(int64_t{2})}}));
  }
  struct Family {
    const char* prefix;
    Map ident;
    const char* stored;
    const char* base;
    const char* sibling;
    const char* changed;  // the attribute the update sets
  };
  const std::vector<Family> families = {
      {"config", Map{{"id", Value("site.x")}}, "UnicodeConfig", "Config", "BoolConfig",
       "description"},
      {"product",
       Map{{"id", Value("p")}, {"productVersion", Value("1")}, {"packageVersion", Value("1")}},
       "LocalbootProduct", "Product", "NetbootProduct", "description"},
      {"productProperty",
       Map{{"productId", Value("p")},
           {"productVersion", Value("1")},
           {"packageVersion", Value("1")},
           {"propertyId", Value("prop")}},
       "UnicodeProductProperty", "ProductProperty", "BoolProductProperty", "description"},
      {"group", Map{{"id", Value("g")}}, "HostGroup", "Group", "ProductGroup", "description"},
      {"host", Map{{"id", Value("h.test.local")}}, "VemoClient", "Host", "VemoDepotserver",
       "description"},
      {"softwareLicense", Map{{"id", Value("sl")}, {"licenseContractId", Value("lc")}},
       "RetailSoftwareLicense", "SoftwareLicense", "VolumeSoftwareLicense", "maxInstallations"},
  };
  const auto stored = [&](const Family& f) {
    const auto found = objects(f.prefix, f.ident);
    return found.size() == 1 ? found[0] : nullptr;
  };
  for (const Family& f : families) {
    if (!licences && std::string(f.prefix) == "softwareLicense") continue;
    SCOPED_TRACE(f.prefix);
    // A number where the attribute is one, else a text that names the update.
    const bool number = std::string(f.changed) == "maxInstallations";
    int n = 0;
    for (const char* type : {static_cast<const char*>(nullptr), f.base}) {
      Map object = f.ident;
      if (type) object.set("type", Value(type));
      const Value value =
          number ? Value(int64_t{5 + n}) : Value("by " + std::string(type ? type : "no type"));
      ++n;
      object.set(f.changed, value);
      EXPECT_EQ(support::error_of<std::exception>([&] {
                  call(std::string(f.prefix) + "_updateObjects", Value(List{Value(object)}));
                }),
                "<no error>");
      const auto now = stored(f);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->getType(), f.stored);
      EXPECT_EQ(now->get(f.changed), value);
    }
    const std::string before = snapshot({f.prefix});
    Map object = f.ident;
    object.set("type", Value(f.sibling));
    object.set(f.changed, number ? Value(int64_t{9}) : Value("by a sibling"));
    EXPECT_EQ(
        support::error_of<std::exception>(
            [&] { call(std::string(f.prefix) + "_updateObjects", Value(List{Value(object)})); }),
        std::string("Cannot update instance of ") + f.stored + " with instance of " + f.sibling);
    EXPECT_EQ(snapshot({f.prefix}), before);
  }
  // The values the update left out stay.
  const auto config = objects("config", Map{{"id", Value("site.x")}});
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0]->get("possibleValues"), texts({"a", "b", "c"}));
  EXPECT_EQ(config[0]->get("defaultValues"), texts({"a"}));
}

// On a SQL store a call's writes are one transaction: a list that the store refuses at a later
// record leaves every earlier record of it as it was, and the store open to the next writer. The
// file store checks the whole list with its own checks before it writes the first record.
TEST_P(StoreCalls, AListThatFailsAtALaterRecordChangesNothing) {
  if (is("Memory")) GTEST_SKIP() << "a store without transactions keeps the earlier records";
  insert("host", obj({{"type", Value("VemoClient")},
                      {"id", Value("mac.test.local")},
                      {"hardwareAddress", Value("aa:bb:cc:dd:ee:ff")}}));
  insert("config", obj({{"type", Value("UnicodeConfig")},
                        {"id", Value("conf")},
                        {"possibleValues", texts({"a", "b"})},
                        {"defaultValues", texts({"a"})}}));
  insert("auditHardwareOnHost", computer(C2, true));
  struct Case {
    const char* name;
    const char* method;
    List objects;
    const char* error;  // a part of the error's text
    bool mysqlOnly = false;
    // The MySQL store keeps the inventory in tables without transactions (MyISAM): what a
    // call wrote there stays.
    bool inventory = false;
    // A check of the SQL stores alone.
    bool sqlOnly = false;
  };
  const auto host = [](const char* id, Value description, const char* mac = nullptr) {
    Map m{{"type", Value("VemoClient")}, {"id", Value(id)}, {"description", description}};
    if (mac) m.set("hardwareAddress", Value(mac));
    return Value(std::move(m));
  };
  const auto state = [](const char* config) {
    return obj({{"configId", Value(config)}, {"objectId", Value(C1)}, {"values", texts({"b"})}});
  };
  Map unknownClass = computer(C1).as_map();
  unknownClass.set("hardwareClass", Value("NOSUCH"));
  const std::vector<Case> cases = {
      // Strict mode refuses a text longer than its column.
      {"a description too long", "host_updateObjects",
       List{host(C1, Value("first")), host(C2, Value(std::string(70000, 'x')))}, "Data too long",
       true},
      {"a hardware address in use", "host_createObjects",
       List{host("n1.test.local", Value("made")),
            host("n2.test.local", Value("made"), "aa:bb:cc:dd:ee:ff")},
       "is already used by host", false, false, true},
      {"a state of no config", "configState_createObjects", List{state("conf"), state("nosuch")},
       "nosuch"},
      {"a sighting of no hardware class", "auditHardwareOnHost_createObjects",
       List{computer(C1, true), Value(unknownClass)}, "NOSUCH", false, true},
      {"a device deleted, then one of no class", "auditHardwareOnHost_deleteObjects",
       List{computer(C2), Value(unknownClass)}, "NOSUCH", false, true},
  };
  for (const Case& c : cases) {
    if ((c.mysqlOnly && !is("MySQL")) || (c.inventory && is("MySQL")) || (c.sqlOnly && !sql()))
      continue;
    SCOPED_TRACE(c.name);
    const auto families = {"host", "configState", "auditHardwareOnHost", "auditHardware"};
    const std::string before = snapshot(families);
    const std::string error =
        support::error_of<std::exception>([&] { call(c.method, Value(c.objects)); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(snapshot(families), before);
  }
  if (!sql()) return;
  // Nothing of the failed calls holds the database: another thread writes, and a list that
  // goes through is kept whole at the call's end, as another connection sees it.
  std::string error;
  std::thread other([&] {
    error = support::error_of<std::exception>([&] {
      call("host_createObjects",
           Value(List{host("t1.test.local", Value("t")), host("t2.test.local", Value("t"))}));
    });
  });
  other.join();
  EXPECT_EQ(error, "<no error>");
  EXPECT_EQ(
      objects("host", Map{{"id", Value(List{Value("t1.test.local"), Value("t2.test.local")})}})
          .size(),
      2u);
}

}  // namespace store_calls_test
