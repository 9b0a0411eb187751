// Calls of the API layer that write lists, over every store: a device is deleted by its ident
// alone, an update without a type changes the stored record in its own class with its values as
// that class forces them, a config or property made without values takes values later, a
// membership never makes its group, and on the SQL stores a list that fails at a later record
// leaves the store as it found it, and dhcpd.conf with it. A call whose stores took it back to
// break a deadlock runs again, a bounded number of times after short pauses drawn at random.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "VEMO/UI/ui.hpp"
#include "VEMO/Util/Task/ConfigureBackend/config_defaults.hpp"
#include "VEMO/Util/WIM/wim.hpp"
#include "support/api_stores.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/short_sleeps.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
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

// A device and its sighting are found by the ident that a read of them returns, in each of its
// forms, deleted by the list method with the ident as a record and by the delete by keys; the
// ident shows what the device lacks (here its description and its serial number) as an empty
// text. A device that differs in another attribute stays, and so does one that holds a
// description.
TEST_P(StoreCalls, ADeviceIsDeletedByTheIdentAReadReturns) {
  const auto device = [](const char* model, Value description) {
    Map m = computer(C1, true).as_map();
    m.erase("description");
    m.erase("serialNumber");
    m.set("model", Value(model));
    if (!description.is_null()) m.set("description", description);
    return Value(std::move(m));
  };
  struct Family {
    const char* prefix;
    const char* deleted;  // the family whose records the delete removes
  };
  const std::vector<Family> families = {{"auditHardwareOnHost", "auditHardwareOnHost"},
                                        {"auditHardware", "auditHardware"}};
  // The records left of the three devices: "model description", sorted.
  const auto left = [&](const char* prefix) {
    std::vector<std::string> out;
    for (const auto& o : objects(prefix))
      out.push_back(o->get("model").text() + " " + o->get("description").text());
    std::sort(out.begin(), out.end());
    std::string joined;
    for (const auto& o : out) joined += o + ";";
    return joined;
  };
  for (const Family& f : families)
    for (const char* form : {"dict", "hash", "list", "tuple", "unicode"})
      for (const bool byKeys : {false, true}) {
        SCOPED_TRACE(std::string(f.prefix) + " " + form + (byKeys ? " by keys" : " as a record"));
        for (const char* prefix : {"auditHardwareOnHost", "auditHardware"})
          for (const auto& o : objects(prefix))
            store->call(std::string(prefix) + "_deleteObjects",
                        {Node(Value(List{Value(o->to_hash())}))});
        insert("auditHardwareOnHost", device("m1", Value()));
        insert("auditHardwareOnHost", device("m2", Value()));
        insert("auditHardwareOnHost", device("m1", Value("held")));
        const std::string before = left(f.deleted);
        ASSERT_EQ(before, "m1 None;m1 held;m2 None;");
        // The ident of the first device as the read gives it, and its attribute names.
        const auto identOf = [&](const char* returnType) {
          const Node idents = layer->call(std::string(f.prefix) + "_getIdents", {},
                                          {{"returnType", Node(Value(returnType))},
                                           {"model", Node(Value("m1"))},
                                           {"description", Node(Value(List{Value()}))}});
          const auto list = node_list(idents);
          return list.size() == 1 ? plain_value(list.front()) : Value();
        };
        const Value names = identOf("dict");
        const Value ident = identOf(form);
        ASSERT_TRUE(names.is_map() && !ident.is_null());
        EXPECT_EQ(names.as_map().at("description"), Value(""));
        // Every form as the map of its names and values.
        List values;
        if (ident.is_map()) {
          for (const auto& [k, v] : ident.as_map()) values.push_back(v);
        } else if (ident.is_list()) {
          values = ident.as_list();
        } else {
          std::string text = ident.text();
          for (std::size_t at; (at = text.find(';')) != std::string::npos; text.erase(0, at + 1))
            values.push_back(Value(text.substr(0, at)));
          values.push_back(Value(text));
        }
        ASSERT_EQ(values.size(), names.as_map().size());
        Map record;
        std::size_t i = 0;
        for (const auto& [k, v] : names.as_map()) record.set(k, values[i++]);
        const std::string error = support::error_of<std::exception>([&] {
          if (!byKeys) {
            call(std::string(f.prefix) + "_deleteObjects", Value(List{Value(record)}));
            return;
          }
          CallKwargs kwargs;
          for (const auto& [k, v] : record) kwargs.emplace_back(k.str(), Node(v));
          layer->call(std::string(f.prefix) + "_delete", {}, kwargs);
        });
        EXPECT_EQ(error, "<no error>");
        const std::string now = left(f.deleted);
        EXPECT_EQ(now.find("m1 None;"), std::string::npos) << now;
        EXPECT_NE(now.find("m2 None;"), std::string::npos) << now;
        // A store that filters in memory takes an empty text of a filter for no condition.
        if (!byKeys || sql()) {
          EXPECT_NE(now.find("m1 held;"), std::string::npos) << now;
        }
      }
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

// The config defaults editor's operator: picks the config of one id from the list, types one
// value for it, then quits.
class TypingOperator : public VEMO::UI::UI {
 public:
  TypingOperator(std::string id, std::string typed)
      : id_(std::move(id)), typed_(std::move(typed)) {}
  std::optional<std::vector<std::string>> getSelection(const List& entries, bool, const Value&,
                                                       const VEMO::UI::DialogOptions&) override {
    if (picked_) return std::nullopt;
    for (const auto& e : entries) {
      const std::string name = e.as_map().find("name")->text();
      if (name.find(" " + id_ + " ") != std::string::npos) {
        picked_ = true;
        return std::vector<std::string>{name};
      }
    }
    return std::nullopt;
  }
  std::optional<std::string> getValue(const Value&, bool, const Value&,
                                      const VEMO::UI::DialogOptions&) override {
    return typed_;
  }

 private:
  std::string id_, typed_;
  bool picked_ = false;
};

// A config or product property made without values (a text config whose values are typed
// later, a netboot product's image names before its image was read) takes values later on
// every store: the config defaults editor's save, typed updates of configs and properties, and
// the image names a WIM file gives its product.
TEST_P(StoreCalls, ARecordMadeWithoutValuesTakesThemLater) {
  insert("config",
         obj({{"type", Value("UnicodeConfig")}, {"id", Value("free")}, {"editable", Value(true)}}));
  insert("config", obj({{"type", Value("UnicodeConfig")}, {"id", Value("typed")}}));
  const Map version{{"productVersion", Value("1.0")},
                    {"packageVersion", Value("1")},
                    {"productId", Value("win")}};
  insert("product", obj({{"type", Value("NetbootProduct")},
                         {"id", Value("win")},
                         {"productVersion", Value("1.0")},
                         {"packageVersion", Value("1")}}));
  for (const char* property : {"imagename", "bare"}) {
    Map made = version;
    made.set("type", Value("UnicodeProductProperty"));
    made.set("propertyId", Value(property));
    insert("productProperty", Value(std::move(made)));
  }
  const auto one = [&](const char* prefix, Map filter) -> Map {
    const auto found = objects(prefix, filter);
    return found.size() == 1 ? found[0]->to_hash() : Map{};
  };

  TypingOperator editor("free", "new");
  VEMO::Util::Task::ConfigureBackend::editConfigDefaults({.backend = layer.get(), .ui = &editor});
  Map property = version;
  property.set("type", Value("UnicodeProductProperty"));
  property.set("propertyId", Value("bare"));
  property.set("possibleValues", texts({"x", "y"}));
  property.set("defaultValues", texts({"x"}));
  EXPECT_EQ(support::error_of<std::exception>([&] {
              call("config_updateObjects", Value(List{obj({{"type", Value("UnicodeConfig")},
                                                           {"id", Value("typed")},
                                                           {"possibleValues", texts({"a", "b"})},
                                                           {"defaultValues", texts({"a"})}})}));
              call("productProperty_updateObjects", Value(List{Value(property)}));
              VEMO::Util::WIM::writeImageInformation(*layer, Value("win"), {"img1", "img2"});
            }),
            "<no error>");

  struct Expected {
    const char* prefix;
    const char* id;
    const char* type;
    Value possible;
    Value defaults;
  };
  for (const Expected& e : std::vector<Expected>{
           {"config", "free", "UnicodeConfig", texts({"new"}), texts({"new"})},
           {"config", "typed", "UnicodeConfig", texts({"a", "b"}), texts({"a"})},
           {"productProperty", "bare", "UnicodeProductProperty", texts({"x", "y"}), texts({"x"})},
           {"productProperty", "imagename", "UnicodeProductProperty", texts({"img1", "img2"}),
            texts({"img1"})}}) {
    SCOPED_TRACE(e.id);
    const Map stored =
        one(e.prefix, std::string(e.prefix) == "config"
                          ? Map{{"id", Value(e.id)}}
                          : Map{{"productId", Value("win")}, {"propertyId", Value(e.id)}});
    EXPECT_EQ(stored.get("type", Value()), Value(e.type));
    EXPECT_EQ(stored.get("possibleValues", Value()), e.possible);
    EXPECT_EQ(stored.get("defaultValues", Value()), e.defaults);
  }
}

// An update without a type takes the stored record's class, and with it the class's values:
// booleans given to a text config or property are stored as the texts that class makes of them,
// texts given to a boolean config as booleans.
TEST_P(StoreCalls, AnUpdateWithoutATypeGivesItsValuesAsTheStoredClassHasThem) {
  insert("config", obj({{"type", Value("UnicodeConfig")},
                        {"id", Value("text")},
                        {"possibleValues", texts({"a", "b"})},
                        {"defaultValues", texts({"a"})}}));
  insert("config", obj({{"type", Value("BoolConfig")},
                        {"id", Value("flag")},
                        {"defaultValues", Value(List{Value(false)})}}));
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("p")},
                         {"productVersion", Value("1")},
                         {"packageVersion", Value("1")}}));
  const Map version{
      {"productId", Value("p")}, {"productVersion", Value("1")}, {"packageVersion", Value("1")}};
  Map property = version;
  property.set("type", Value("UnicodeProductProperty"));
  property.set("propertyId", Value("prop"));
  property.set("possibleValues", texts({"x", "y"}));
  property.set("defaultValues", texts({"x"}));
  insert("productProperty", Value(property));
  const Value yesNo(List{Value(true), Value(false)});
  Map propertyUpdate = version;
  propertyUpdate.set("propertyId", Value("prop"));
  propertyUpdate.set("possibleValues", yesNo);
  propertyUpdate.set("defaultValues", Value(List{Value(false)}));
  struct Case {
    const char* prefix;
    Value update;  // without a type
    Map ident;
    const char* type;
    Value possible;
    Value defaults;
  };
  const std::vector<Case> cases = {
      {"config",
       obj({{"id", Value("text")},
            {"possibleValues", yesNo},
            {"defaultValues", Value(List{Value(true)})}}),
       Map{{"id", Value("text")}}, "UnicodeConfig", texts({"False", "True"}), texts({"True"})},
      {"config", obj({{"id", Value("flag")}, {"defaultValues", texts({"true"})}}),
       Map{{"id", Value("flag")}}, "BoolConfig", Value(List{Value(false), Value(true)}),
       Value(List{Value(true)})},
      {"productProperty", Value(propertyUpdate),
       Map{{"productId", Value("p")}, {"propertyId", Value("prop")}}, "UnicodeProductProperty",
       texts({"False", "True"}), texts({"False"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vemocommon::utils::json_encode(c.update));
    EXPECT_EQ(support::error_of<std::exception>(
                  [&] { call(std::string(c.prefix) + "_updateObjects", Value(List{c.update})); }),
              "<no error>");
    const auto found = objects(c.prefix, c.ident);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->getType(), c.type);
    EXPECT_EQ(vemocommon::utils::json_encode(found[0]->get("possibleValues")),
              vemocommon::utils::json_encode(c.possible));
    EXPECT_EQ(vemocommon::utils::json_encode(found[0]->get("defaultValues")),
              vemocommon::utils::json_encode(c.defaults));
  }
}

// A membership of a group that is not stored never makes the group: Memory and SQLite keep it
// alone, MySQL's foreign key refuses it, and the file store, which keeps a membership in its
// group, refuses it too and leaves its group files as they were.
TEST_P(StoreCalls, AMembershipNeverMakesItsGroup) {
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("p")},
                         {"productVersion", Value("1")},
                         {"packageVersion", Value("1")}}));
  const bool refused = is("File") || is("MySQL");
  for (const auto& [groupType, member] :
       {std::pair{"HostGroup", C1}, std::pair{"ProductGroup", "p"}}) {
    SCOPED_TRACE(groupType);
    const Value link = obj({{"groupType", Value(groupType)},
                            {"groupId", Value("nosuch")},
                            {"objectId", Value(member)}});
    const std::string error = support::error_of<std::exception>(
        [&] { call("objectToGroup_createObjects", Value(List{link})); });
    if (is("File"))
      EXPECT_EQ(error, "Backend referential integrity error: " + std::string(groupType) +
                           " 'nosuch' not found: the file backend keeps a membership in its "
                           "group, and a membership makes no group");
    else if (is("MySQL"))
      EXPECT_NE(error.find("foreign key constraint fails"), std::string::npos) << error;
    else
      EXPECT_EQ(error, "<no error>");
    EXPECT_TRUE(objects("group", Map{{"id", Value("nosuch")}}).empty());
    EXPECT_EQ(objects("objectToGroup", Map{{"groupType", Value(groupType)}}).size(),
              refused ? 0u : 1u);
  }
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

// ---- dhcpd.conf beside the store

const char* const SC_SERVER = "srv.test.local";
const char* const SC_DHCPD_CONF =
    "ddns-update-style none;\n"
    "use-host-decl-names on;\n"
    "subnet 10.0.0.0 netmask 255.255.255.0 {\n"
    "\tgroup {\n"
    "\t\tnext-server 10.0.0.1;\n"
    "\t\tfilename \"linux/pxelinux.0\";\n"
    "\t}\n"
    "}\n";

// What dhcpd.conf gives a host: its hardware and fixed address, or "-" for no entry.
std::string sc_entry(const std::string& conf, const std::string& name) {
  const auto at = conf.find("host " + name + " {");
  if (at == std::string::npos) return "-";
  const std::string block = conf.substr(at, conf.find('}', at) - at);
  const auto value = [&](const std::string& key) {
    const auto from = block.find(key);
    if (from == std::string::npos) return std::string("?");
    const auto start = from + key.size();
    return block.substr(start, block.find(';', start) - start);
  };
  return value("hardware ethernet ") + " " + value("fixed-address ");
}

// A manager over the store and the DHCP backend as a site dispatches them: host writes go to
// the store, then to the DHCP backend, which reads stored hosts through the manager.
class StoreCallsWithDhcp : public ::testing::TestWithParam<support::Store> {
 protected:
  void SetUp() override {
    vemocommon::utils::set_env("VEMO_HOST_ID", SC_SERVER);
    std::filesystem::create_directories(dir_ / "backends");
    support::write_file(conf(), SC_DHCPD_CONF);
    support::write_file(dir_ / "dispatch.conf", "host_.* : store, dhcpd\n.* : store\n");
    support::write_file(dir_ / "backends" / "store.conf", "module = 'CallsStore'\nconfig = {}\n");
    support::write_file(dir_ / "backends" / "dhcpd.conf",
                        "module = 'DHCPD'\nconfig = " +
                            vemocommon::utils::json_encode(
                                Value(Map{{"dhcpdConfigFile", Value(conf().string())},
                                          {"reloadConfigCommand", Value("/bin/true")},
                                          {"lockFile", Value((dir_ / "lock").string())}})) +
                            "\n");
    modules_.emplace("CallsStore", [this](const BackendArgs&) { return GetParam().make(keep_); });
    modules_.emplace("DHCPD", [](const BackendArgs& args) {
      DHCPDBackend::Seams seams;
      seams.resolve = [](const std::string& name) -> std::vector<std::string> {
        if (name == SC_SERVER) return {"10.0.0.1"};
        throw vemocommon::OSError("[Errno -2] Name or service not known");
      };
      return std::make_unique<DHCPDBackend>(args, seams);
    });
    ManagerArgs m;
    m.options = Map{{"dispatchConfigFile", Value((dir_ / "dispatch.conf").string())},
                    {"backendConfigDir", Value((dir_ / "backends").string())},
                    {"extensionConfigDir", Value("")},
                    {"extend", Value(true)},
                    {"hostControlBackend", Value(false)},
                    {"hostControlSafeBackend", Value(false)}};
    m.modules = &modules_;
    manager_ = std::make_unique<BackendManager>(m);
    call("config_createObjects", Value(List{obj({{"type", Value("UnicodeConfig")},
                                                 {"id", Value("clientconfig.depot.id")},
                                                 {"defaultValues", texts({SC_SERVER})}})}));
    call("host_createObjects",
         Value(List{client("c1.test.local", "00:11:22:33:44:01", "10.0.0.11"),
                    client("c2.test.local", "00:11:22:33:44:02", "10.0.0.12")}));
  }
  void TearDown() override {
    manager_.reset();
    vemocommon::utils::unset_env("VEMO_HOST_ID");
  }
  bool sql() const { return GetParam().name == "SQLite" || GetParam().name == "MySQL"; }
  std::filesystem::path conf() const { return dir_ / "dhcpd.conf"; }
  static Value client(const char* id, const char* mac, const char* ip) {
    Map m{{"type", Value("VemoClient")}, {"id", Value(id)}};
    if (mac) m.set("hardwareAddress", Value(mac));
    if (ip) m.set("ipAddress", Value(ip));
    return Value(std::move(m));
  }
  Node call(const std::string& method, const Value& argument) {
    return manager_->call(method, {Node(argument)});
  }
  // The stored host's addresses as its entry should hold them, "-" where none is stored.
  std::string stored(const std::string& id) {
    const auto found = manager_->getObjectsOf("host", {}, Map{{"id", Value(id)}});
    if (found.empty()) return "-";
    return found[0]->get("hardwareAddress").text() + " " + found[0]->get("ipAddress").text();
  }
  // Each host's entry holds its stored addresses, and dhcpd takes the file.
  void expectEntriesFollowTheStore(std::initializer_list<const char*> ids) {
    const std::string text = support::read_file(conf());
    for (const char* id : ids) {
      const std::string name = std::string(id).substr(0, std::string(id).find('.'));
      EXPECT_EQ(sc_entry(text, name), stored(id)) << id << "\n" << text;
    }
    const auto r = support::run({"/usr/sbin/dhcpd", "-t", "-cf", conf().string()}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err << text;
  }

  vemocommon::utils::ScopedClock clock_{
      std::make_shared<support::ShortSleeps>(std::chrono::milliseconds(10))};
  support::TempDir dir_{"calls_dhcpd"};
  std::shared_ptr<void> keep_;
  BackendModules modules_;
  std::unique_ptr<BackendManager> manager_;
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreCallsWithDhcp,
                         ::testing::ValuesIn(support::apiStores(support::hwauditOptions())),
                         [](const auto& info) { return info.param.name; });

// The administrator changes one address of a client at a time, with or without the client's
// class: its entry follows each change, and the address it gave up goes to a new client.
TEST_P(StoreCallsWithDhcp, AnEntryFollowsEveryStoredChangeOfEitherAddress) {
  expectEntriesFollowTheStore({"c1.test.local", "c2.test.local"});
  ASSERT_EQ(stored("c1.test.local"), "00:11:22:33:44:01 10.0.0.11");
  const std::vector<std::pair<const char*, Value>> steps = {
      {"the IP address alone", Value(Map{{"type", Value("VemoClient")},
                                         {"id", Value("c1.test.local")},
                                         {"ipAddress", Value("10.0.0.44")}})},
      {"the IP address, no class",
       Value(Map{{"id", Value("c1.test.local")}, {"ipAddress", Value("10.0.0.45")}})},
      {"the hardware address alone", Value(Map{{"type", Value("VemoClient")},
                                               {"id", Value("c1.test.local")},
                                               {"hardwareAddress", Value("00:11:22:33:44:99")}})},
      {"the hardware address, no class",
       Value(Map{{"id", Value("c2.test.local")}, {"hardwareAddress", Value("00:11:22:33:44:98")}})},
  };
  for (const auto& [name, update] : steps) {
    SCOPED_TRACE(name);
    call("host_updateObjects", Value(List{update}));
    expectEntriesFollowTheStore({"c1.test.local", "c2.test.local"});
  }
  EXPECT_EQ(stored("c1.test.local"), "00:11:22:33:44:99 10.0.0.45");
  // The address c1 had at first is free in dhcpd.conf as in the store.
  call("host_createObjects",
       Value(List{client("c3.test.local", "00:11:22:33:44:03", "10.0.0.11")}));
  expectEntriesFollowTheStore({"c1.test.local", "c2.test.local", "c3.test.local"});
  EXPECT_EQ(sc_entry(support::read_file(conf()), "c3"), "00:11:22:33:44:03 10.0.0.11");
}

// A list that a SQL store refuses at a later record is taken back whole; the entries written for
// its earlier records go back to what the store kept: a new host's goes, a changed one's returns.
TEST_P(StoreCallsWithDhcp, AnEntryFollowsWhatTheStoreKeptOfACallTakenBack) {
  if (!sql()) GTEST_SKIP() << "only the SQL stores take a call back";
  struct Case {
    const char* name;
    const char* method;
    List objects;
    const char* error;  // a part of the error's text
    bool mysqlOnly = false;
  };
  // c2's hardware address on another host.
  const Value refused = client("c4.test.local", "00:11:22:33:44:02", "10.0.0.14");
  Map tooLong = client("c4.test.local", "00:11:22:33:44:04", "10.0.0.14").as_map();
  tooLong.set("description", Value(std::string(70000, 'x')));
  const std::vector<Case> cases = {
      {"a new host, then a refused one", "host_createObjects",
       List{client("c3.test.local", "00:11:22:33:44:03", "10.0.0.13"), refused},
       "is already used by host"},
      {"a changed address, then a refused host", "host_updateObjects",
       List{client("c1.test.local", "00:11:22:33:44:31", "10.0.0.31"), refused},
       "is already used by host"},
      // Strict mode refuses a text longer than its column.
      {"a new host, then one with a description too long", "host_createObjects",
       List{client("c3.test.local", "00:11:22:33:44:03", "10.0.0.13"), Value(tooLong)},
       "Data too long", true},
  };
  for (const Case& c : cases) {
    if (c.mysqlOnly && GetParam().name != "MySQL") continue;
    SCOPED_TRACE(c.name);
    const std::string error =
        support::error_of<std::exception>([&] { call(c.method, Value(c.objects)); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    expectEntriesFollowTheStore(
        {"c1.test.local", "c2.test.local", "c3.test.local", "c4.test.local"});
  }
  EXPECT_EQ(stored("c1.test.local"), "00:11:22:33:44:01 10.0.0.11");
  EXPECT_EQ(stored("c3.test.local"), "-");
}

// ---- runs of a call

// A clock that notes each pause instead of sleeping it.
class ScPauses : public vemocommon::utils::Clock {
 public:
  void sleep_for(std::chrono::nanoseconds d) const override {
    std::lock_guard guard(lock_);
    pauses_.push_back(std::chrono::duration<double>(d).count());
  }
  std::vector<double> take() const {
    std::lock_guard guard(lock_);
    return std::exchange(pauses_, {});
  }

 private:
  mutable std::mutex lock_;
  mutable std::vector<double> pauses_;
};

// A call whose store took its writes back to break a deadlock runs again, as often as a store
// tries one statement, with a pause before each new run drawn between bounds; a call whose
// writes one store cannot undo runs once.
TEST(CallWritesRuns, ACallTakenBackForADeadlockRunsAgainAfterShortRandomPauses) {
  auto clock = std::make_shared<ScPauses>();
  vemocommon::utils::ScopedClock scoped(clock);
  struct Case {
    int deadlocks;  // runs that meet one before a run goes through
    bool undoes;    // whether the store can take its writes back
    int runs;
    bool fails;
  };
  const Case cases[] = {
      {0, true, 1, false},  {3, true, 4, false},  {9, true, 10, false},
      {10, true, 10, true}, {40, true, 10, true}, {2, false, 1, true},
  };
  std::vector<double> all;
  for (int round = 0; round < 3; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.deadlocks) + (c.undoes ? " undone" : " kept"));
      int runs = 0, store = 0;
      const std::string error = support::error_of<std::exception>([&] {
        const int result = CallWrites::run("host", {}, {}, [&] {
          CallWrites* call = CallWrites::current();
          call->join(
              &store, [](bool) {}, c.undoes);
          if (++runs <= c.deadlocks) {
            call->restart();
            throw vemocommon::BackendError("(1213) Deadlock found when trying to get lock");
          }
          return runs;
        });
        EXPECT_EQ(result, c.deadlocks + 1);
      });
      EXPECT_EQ(runs, c.runs);
      EXPECT_EQ(error != "<no error>", c.fails) << error;
      const auto pauses = clock->take();
      ASSERT_EQ(pauses.size(), static_cast<std::size_t>(c.runs - 1));
      for (std::size_t i = 0; i < pauses.size(); ++i) {
        EXPECT_GE(pauses[i], 0.01) << "before run " << i + 2;
        EXPECT_LE(pauses[i], std::min(0.05 * static_cast<double>(i + 1), 0.25))
            << "before run " << i + 2;
      }
      all.insert(all.end(), pauses.begin(), pauses.end());
    }
  // Drawn, not fixed: the pauses of the same runs in three rounds are hardly ever equal.
  std::sort(all.begin(), all.end());
  const auto distinct = std::unique(all.begin(), all.end()) - all.begin();
  EXPECT_GT(distinct, static_cast<long>(all.size()) * 9 / 10) << all.size();
}

// A follower finishes after every store: what it reads back is what the stores kept.
TEST(CallWritesRuns, FollowersFinishAfterTheStores) {
  struct Case {
    const char* name;
    bool commit;
    bool keepFails;  // the first store fails to keep its writes
    const char* order;
  };
  const Case cases[] = {
      {"kept", true, false, "a+ b+ f+ "},
      {"taken back", false, false, "b- a- f- "},
      {"failing to keep", true, true, "a+! b- f- "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string order;
    int a = 0, b = 0, f = 0;
    support::error_of<std::exception>([&] {
      CallWrites writes("host", {});
      writes.join(&a, [&](bool keep) {
        order += std::string("a") + (keep ? "+" : "-");
        if (keep && c.keepFails) {
          order += "! ";
          throw vemocommon::BackendError("commit failed");
        }
        order += " ";
      });
      // Followed before the second store joins: the order of joining does not decide.
      writes.follow(&f, [&](bool keep) { order += std::string("f") + (keep ? "+ " : "- "); });
      writes.follow(&f, [&](bool) { order += "twice "; });
      {
        CallWrites inner("host", {});
        inner.join(&b, [&](bool keep) { order += std::string("b") + (keep ? "+ " : "- "); });
        EXPECT_TRUE(inner.following(&f));
        inner.commit();
      }
      if (c.commit) writes.commit();
    });
    EXPECT_EQ(order, c.order);
  }
}

}  // namespace store_calls_test
