// The file store's share in what a call promises: an update keeps the class a record reads back
// as (configs and product properties keep theirs nowhere but in their values), a read of configs
// gives each record as one parse of config.ini holds it, an update that may not make records
// never makes a device, and a list of records that one of them fails writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/File/file_backend.hpp"
#include "support/api_stores.hpp"
#include "support/error_of.hpp"
#include "support/file_backend_tree.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/utils/json.hpp"

namespace file_store_calls_test {

using namespace VEMO::Backend;
using support::obj;
using support::texts;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace fs = std::filesystem;

const char* const CLIENT = "c1.example.org";

// Every file of the tree by its path below the tree, with its content.
using Tree = std::map<std::string, std::string>;

class FileStoreCalls : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new tree with the fixture's records.
  void fresh() {
    ::setenv("VEMO_HOST_ID", "srv.test.local", 1);
    store.reset();
    dir = std::make_unique<support::TempDir>("file_store_calls");
    store = support::fileBackendTree(dir->path(), support::hwauditOptions());
    // The object model takes the hardware classes from the configuration the store reads.
    using namespace vemocommon::objects;
    const Value config(store->auditHardware_getConfig(std::string("en_US")));
    setHardwareConfig(AuditHardware::info(), config);
    setHardwareConfig(AuditHardwareOnHost::info(), config);
    insert("host", obj({{"type", Value("VemoClient")}, {"id", Value(CLIENT)}}));
    insert("host", obj({{"type", Value("VemoDepotserver")}, {"id", Value("depot.example.org")}}));
    insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", Value("site.x")},
                          {"description", Value("d")},
                          {"possibleValues", texts({"a", "b", "c"})},
                          {"defaultValues", texts({"a"})}}));
    insert("config", obj({{"type", Value("BoolConfig")},
                          {"id", Value("flag")},
                          {"description", Value("d")},
                          {"defaultValues", Value(List{Value(true)})}}));
    insert("config", obj({{"type", Value("Config")}, {"id", Value("plain")}}));
    insert("product", obj({{"type", Value("LocalbootProduct")},
                           {"id", Value("p")},
                           {"productVersion", Value("1")},
                           {"packageVersion", Value("1")}}));
    insert("productProperty", obj({{"type", Value("UnicodeProductProperty")},
                                   {"productId", Value("p")},
                                   {"productVersion", Value("1")},
                                   {"packageVersion", Value("1")},
                                   {"propertyId", Value("prop")},
                                   {"description", Value("d")},
                                   {"possibleValues", texts({"x", "y"})},
                                   {"defaultValues", texts({"x"})},
                                   {"editable", Value(true)}}));
    insert("group",
           obj({{"type", Value("HostGroup")}, {"id", Value("g")}, {"description", Value("d")}}));
  }
  void TearDown() override {
    using namespace vemocommon::objects;
    setHardwareConfig(AuditHardware::info(), Value(List{}));
    setHardwareConfig(AuditHardwareOnHost::info(), Value(List{}));
  }
  void insert(const std::string& prefix, const Value& object) {
    store->call(prefix + "_insertObject", {Node(object)});
  }
  void update(const std::string& prefix, const Value& object) {
    store->call(prefix + "_updateObject", {Node(object)});
  }
  // The one stored record of the family with this ident text, as its dictionary form ("" for
  // none).
  std::string record(const std::string& prefix, const std::string& ident) {
    for (const auto& o : store->getObjectsOf(prefix, {}, {}))
      if (o->ident_text() == ident) return vemocommon::utils::json_encode(Value(o->to_hash()));
    return "";
  }
  Tree tree() const {
    Tree out;
    for (const auto& entry : fs::recursive_directory_iterator(dir->path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      out[fs::relative(entry.path(), dir->path()).string()] = text.str();
    }
    return out;
  }
  static std::string text_of(const Tree& tree) {
    std::string out;
    for (const auto& [path, content] : tree) out += "== " + path + "\n" + content;
    return out;
  }
  // A list of records written the way the API layer writes one: inside one call's scope, each
  // record by its own store call (an update list sends a record the store does not hold to a
  // make).
  void writeList(const std::string& prefix, const std::string& kind, const List& objects) {
    std::vector<vemocommon::objects::ObjectPtr> list;
    const auto& cls = findObjectType(prefix)->cls();
    for (const auto& o : objects) {
      Map m = o.as_map();
      const Value* type = m.find("type");
      const auto& own = type ? vemocommon::objects::get_object_type(type->text()) : cls;
      m.erase("type");
      list.push_back(std::make_shared<vemocommon::objects::BaseObject>(
          vemocommon::objects::BaseObject::fromHash(own, m)));
    }
    CallWrites scope(prefix, list);
    for (const auto& o : list) {
      std::string method = kind;
      if (kind == "update") {
        const Map ident = o->getIdent("dict").as_map();
        std::vector<std::string> names;
        for (const auto& [k, v] : ident) names.push_back(k.str());
        if (store->getExactObjectsOf(prefix, names, ident).empty()) method = "insert";
      }
      store->call(prefix + "_" + method + "Object", {Node(o)});
    }
    scope.commit();
  }

  std::unique_ptr<support::TempDir> dir;
  std::unique_ptr<FileBackend> store;
};

// A device of the fixture's hardware audit configuration, on the client.
Value device(const char* serial, int64_t state = 1) {
  return obj({{"type", Value("AuditHardwareOnHost")},
              {"hardwareClass", Value("COMPUTER_SYSTEM")},
              {"hostId", Value(CLIENT)},
              {"vendor", Value("V")},
              {"serialNumber", Value(serial)},
              {"state", Value(state)}});
}

// An update by an object of the stored record's class, of a class the stored one derives from
// (a typeless object is of the family's base class) or by one the record's values can hold
// keeps the record's class; another concrete class, or values that would make the record read
// back as another class, are refused as the object model refuses another class, writing
// nothing.
TEST_F(FileStoreCalls, AnUpdateKeepsTheClassTheRecordReadsBackAsOrIsRefused) {
  struct Case {
    const char* prefix;
    Value object;
    const char* ident;
    const char* error;         // empty: the update is taken
    const char* kept = "";     // the class the record reads back as afterwards
    Value possible = Value();  // its possible values afterwards, where they matter
  };
  const auto with = [](Value object, std::initializer_list<std::pair<const char*, Value>> items) {
    for (const auto& [k, v] : items) object.as_map_mut().set(k, v);
    return object;
  };
  const Value config = obj({{"id", Value("site.x")}, {"description", Value("pc")}});
  const Value boolean = obj({{"id", Value("flag")}, {"description", Value("pc")}});
  const Value plain = obj({{"id", Value("plain")}, {"description", Value("pc")}});
  const Value host = obj({{"id", Value(CLIENT)}, {"description", Value("pc")}});
  const Value depot = obj({{"id", Value("depot.example.org")}, {"description", Value("pc")}});
  const Value product = obj({{"id", Value("p")},
                             {"productVersion", Value("1")},
                             {"packageVersion", Value("1")},
                             {"description", Value("pc")}});
  const Value property = obj({{"productId", Value("p")},
                              {"productVersion", Value("1")},
                              {"packageVersion", Value("1")},
                              {"propertyId", Value("prop")},
                              {"description", Value("pc")}});
  const Value group = obj({{"id", Value("g")}, {"description", Value("pc")}});
  const Value none = Value(List{});
  const std::vector<Case> cases = {
      // configs: the class is what the values say
      {"config", config, "site.x", "", "UnicodeConfig", texts({"a", "b", "c"})},
      {"config", with(config, {{"possibleValues", none}}), "site.x", "", "UnicodeConfig",
       texts({"a"})},
      {"config", with(config, {{"type", Value("UnicodeConfig")}, {"possibleValues", none}}),
       "site.x", "", "UnicodeConfig", texts({"a"})},
      {"config", with(config, {{"possibleValues", none}, {"defaultValues", none}}), "site.x",
       "Cannot update instance of UnicodeConfig with instance of Config"},
      {"config", with(config, {{"type", Value("BoolConfig")}}), "site.x",
       "Cannot update instance of UnicodeConfig with instance of BoolConfig"},
      {"config", boolean, "flag", "", "BoolConfig", Value(List{Value(false), Value(true)})},
      {"config", with(boolean, {{"type", Value("UnicodeConfig")}}), "flag",
       "Cannot update instance of BoolConfig with instance of UnicodeConfig"},
      // a config stored without values tells no class: the update's values tell it
      {"config", with(plain, {{"possibleValues", texts({"q"})}}), "plain", "", "UnicodeConfig",
       texts({"q"})},
      {"config", with(plain, {{"type", Value("BoolConfig")}}), "plain", "", "BoolConfig",
       Value(List{Value(false), Value(true)})},
      // product properties: the same rule
      {"productProperty", property, "p;1;1;prop", "", "UnicodeProductProperty", texts({"x", "y"})},
      {"productProperty", with(property, {{"possibleValues", none}}), "p;1;1;prop", "",
       "UnicodeProductProperty", texts({"x"})},
      {"productProperty", with(property, {{"possibleValues", none}, {"defaultValues", none}}),
       "p;1;1;prop",
       "Cannot update instance of UnicodeProductProperty with instance of ProductProperty"},
      {"productProperty", with(property, {{"type", Value("BoolProductProperty")}}), "p;1;1;prop",
       "Cannot update instance of UnicodeProductProperty with instance of BoolProductProperty"},
      // the families whose classes keep their records apart
      {"host", host, CLIENT, "", "VemoClient"},
      {"host", with(host, {{"type", Value("VemoDepotserver")}}), CLIENT,
       "Cannot update instance of VemoClient with instance of VemoDepotserver"},
      {"host", depot, "depot.example.org", "", "VemoDepotserver"},
      {"host", with(depot, {{"type", Value("VemoClient")}}), "depot.example.org",
       "Cannot update instance of VemoDepotserver with instance of VemoClient"},
      {"product", product, "p;1;1", "", "LocalbootProduct"},
      {"product", with(product, {{"type", Value("NetbootProduct")}}), "p;1;1",
       "Cannot update instance of LocalbootProduct with instance of NetbootProduct"},
      {"group", group, "g", "", "HostGroup"},
      {"group", with(group, {{"type", Value("ProductGroup")}}), "g",
       "Cannot update instance of HostGroup with instance of ProductGroup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + vemocommon::utils::json_encode(c.object));
    fresh();
    const Tree before = tree();
    const std::string error =
        support::error_of<vemocommon::TypeError>([&] { update(c.prefix, c.object); });
    if (*c.error) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(text_of(tree()), text_of(before));
      continue;
    }
    EXPECT_EQ(error, "<no error>");
    const Value stored = vemocommon::utils::json_decode(record(c.prefix, c.ident));
    ASSERT_TRUE(stored.is_map()) << record(c.prefix, c.ident);
    EXPECT_EQ(stored.as_map().at("type").text(), c.kept);
    EXPECT_EQ(stored.as_map().at("description").text(), "pc");
    if (!c.possible.is_null()) {
      EXPECT_EQ(vemocommon::utils::json_encode(stored.as_map().at("possibleValues")),
                vemocommon::utils::json_encode(c.possible));
    }
  }
}

// A read takes each record from the parse that listed it: a config, group or product property
// deleted, or deleted and made again, right after the listing comes back as the listing's parse
// holds it, never as a record of an ident without its values nor with the values of a later make.
TEST_F(FileStoreCalls, AReadGivesEachRecordAsTheParseThatListedItHoldsIt) {
  struct Family {
    const char* prefix;
    std::function<Value(const char* description)> made;
    const char* ident;
  };
  const std::vector<Family> families = {
      {"config",
       [](const char* description) {
         return obj({{"type", Value("UnicodeConfig")},
                     {"id", Value("pb")},
                     {"description", Value(description)},
                     {"possibleValues", texts({"on", "off"})},
                     {"defaultValues", texts({"on"})}});
       },
       "pb"},
      {"group",
       [](const char* description) {
         return obj({{"type", Value("HostGroup")},
                     {"id", Value("pg")},
                     {"description", Value(description)}});
       },
       "pg"},
      {"productProperty",
       [](const char* description) {
         return obj({{"type", Value("UnicodeProductProperty")},
                     {"productId", Value("p")},
                     {"productVersion", Value("1")},
                     {"packageVersion", Value("1")},
                     {"propertyId", Value("pp")},
                     {"description", Value(description)},
                     {"possibleValues", texts({"on", "off"})},
                     {"defaultValues", texts({"on"})}});
       },
       "p;1;1;pp"},
  };
  const auto read = [&](const char* prefix, const char* ident) {
    for (const auto& o : store->getObjectsOf(prefix, {}, {}))
      if (o->ident_text() == ident) return vemocommon::utils::json_encode(Value(o->to_hash()));
    return std::string("<none>");
  };
  for (const Family& f : families)
    for (const bool makeAgain : {false, true}) {
      SCOPED_TRACE(std::string(f.prefix) + (makeAgain ? " deleted and made again" : " deleted"));
      fresh();
      insert(f.prefix, f.made("first"));
      const std::string listed = read(f.prefix, f.ident);
      ASSERT_NE(listed, "<none>");
      int seams = 0;
      FileBackend::listed() = [&] {
        if (seams++) return;
        store->call(std::string(f.prefix) + "_deleteObjects", {Node(Value(List{f.made("first")}))});
        if (makeAgain) insert(f.prefix, f.made("second"));
      };
      const std::string raced = read(f.prefix, f.ident);
      FileBackend::listed() = nullptr;
      EXPECT_EQ(raced, listed);
      EXPECT_GE(seams, 1);
      // The change itself is there for the next read.
      EXPECT_EQ(read(f.prefix, f.ident) == "<none>", !makeAgain);
    }
}

// Inside a call that may change stored records only, an update of a device that is not stored
// makes none and writes no inventory file; a stored device is still updated. Outside such a
// call the update makes the device, as the store always did.
TEST_F(FileStoreCalls, AnUpdateThatMayNotMakeRecordsMakesNoDevice) {
  const auto devices = [&] { return store->getObjectsOf("auditHardwareOnHost", {}, {}).size(); };
  const auto updateOnlyStored = [&](const List& records) {
    CallWrites scope("auditHardwareOnHost", {}, {.storedRecordsOnly = true});
    for (const auto& r : records) update("auditHardwareOnHost", r);
    scope.commit();
  };
  {
    const Tree before = tree();
    updateOnlyStored(List{device("S1", 0)});
    EXPECT_EQ(devices(), 0u);
    EXPECT_EQ(text_of(tree()), text_of(before));
  }
  insert("auditHardwareOnHost", device("S2", 1));
  updateOnlyStored(List{device("S2", 0), device("S1", 0)});
  const auto stored = store->getObjectsOf("auditHardwareOnHost", {}, {});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front()->get("serialNumber").text(), "S2");
  EXPECT_EQ(stored.front()->get("state").text(), "0");

  update("auditHardwareOnHost", device("S1", 0));
  EXPECT_EQ(devices(), 2u);
}

// Every family's update of a record that is not stored, inside a call that may change stored
// records only, leaves the tree as it was.
TEST_F(FileStoreCalls, AnUpdateOfARecordNotStoredChangesNoFileWhereMakingIsForbidden) {
  struct Case {
    const char* prefix;
    Value object;
  };
  const std::vector<Case> cases = {
      {"config", obj({{"type", Value("UnicodeConfig")},
                      {"id", Value("absent")},
                      {"possibleValues", texts({"q"})}})},
      {"configState",
       obj({{"configId", Value("site.x")}, {"objectId", Value(CLIENT)}, {"values", texts({"b"})}})},
      {"productProperty", obj({{"type", Value("UnicodeProductProperty")},
                               {"productId", Value("p")},
                               {"productVersion", Value("1")},
                               {"packageVersion", Value("1")},
                               {"propertyId", Value("absent")},
                               {"possibleValues", texts({"z"})}})},
      {"productOnClient", obj({{"productId", Value("p")},
                               {"productType", Value("LocalbootProduct")},
                               {"clientId", Value(CLIENT)},
                               {"actionRequest", Value("setup")}})},
      {"group", obj({{"type", Value("HostGroup")}, {"id", Value("absent")}})},
      {"objectToGroup", obj({{"groupType", Value("HostGroup")},
                             {"groupId", Value("g")},
                             {"objectId", Value(CLIENT)}})},
      {"auditHardwareOnHost", device("S9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const Tree before = tree();
    CallWrites scope(c.prefix, {}, {.storedRecordsOnly = true});
    update(c.prefix, c.object);
    scope.commit();
    EXPECT_EQ(text_of(tree()), text_of(before));
  }
}

// A list written in one call whose later record fails one of the store's own checks writes
// nothing: every record is checked before the first write. A list whose records depend on one
// another in order (a group made before its subgroup) goes through.
TEST_F(FileStoreCalls, AListThatALaterRecordFailsWritesNothing) {
  struct Case {
    const char* prefix;
    const char* kind;
    List objects;
    std::string error;  // its start
  };
  const Value state =
      obj({{"configId", Value("site.x")}, {"objectId", Value(CLIENT)}, {"values", texts({"b"})}});
  const Value client2 = obj({{"type", Value("VemoClient")}, {"id", Value("c2.example.org")}});
  const Value property = obj({{"productId", Value("p")},
                              {"productVersion", Value("1")},
                              {"packageVersion", Value("1")},
                              {"propertyId", Value("prop")},
                              {"description", Value("x")}});
  const std::vector<Case> cases = {
      {"configState",
       "insert",
       {state, obj({{"configId", Value("absent")},
                    {"objectId", Value(CLIENT)},
                    {"values", texts({"z"})}})},
       "Backend referential integrity error: Config with id 'absent' not found"},
      {"configState",
       "update",
       {state, obj({{"configId", Value("absent")},
                    {"objectId", Value(CLIENT)},
                    {"values", texts({"z"})}})},
       "Backend referential integrity error: Config with id 'absent' not found"},
      {"auditHardwareOnHost",
       "insert",
       {device("S1"), obj({{"type", Value("AuditHardwareOnHost")},
                           {"hardwareClass", Value("NO_SUCH_CLASS")},
                           {"hostId", Value(CLIENT)}})},
       "Attributes for hardware class 'NO_SUCH_CLASS' not found"},
      {"host",
       "insert",
       {client2, obj({{"type", Value("VemoConfigserver")}, {"id", Value("other.example.org")}})},
       "Backend unaccomplishable error: Filebackend can only handle this config server"},
      {"host",
       "insert",
       {client2, obj({{"id", Value("h.example.org")}})},
       "Backend unaccomplishable error: Cannot store instance of Host"},
      {"host",
       "update",
       {obj({{"type", Value("VemoClient")}, {"id", Value(CLIENT)}, {"description", Value("x")}}),
        obj({{"type", Value("VemoClient")},
             {"id", Value("depot.example.org")},
             {"description", Value("x")}})},
       "Cannot update instance of VemoDepotserver with instance of VemoClient"},
      {"config",
       "update",
       {obj({{"id", Value("plain")}, {"description", Value("x")}}),
        obj({{"id", Value("site.x")}, {"possibleValues", List{}}, {"defaultValues", List{}}})},
       "Cannot update instance of UnicodeConfig with instance of Config"},
      {"productProperty",
       "update",
       {property, obj({{"productId", Value("p")},
                       {"productVersion", Value("1")},
                       {"packageVersion", Value("1")},
                       {"propertyId", Value("prop")},
                       {"possibleValues", List{}},
                       {"defaultValues", List{}}})},
       "Cannot update instance of UnicodeProductProperty with instance of ProductProperty"},
      {"productPropertyState",
       "insert",
       {obj({{"productId", Value("p")},
             {"propertyId", Value("prop")},
             {"objectId", Value(CLIENT)},
             {"values", texts({"x"})}}),
        obj({{"productId", Value("p")},
             {"propertyId", Value("absent")},
             {"objectId", Value(CLIENT)},
             {"values", texts({"x"})}})},
       "Backend referential integrity error: ProductProperty with id 'absent'"},
      {"productDependency",
       "insert",
       {obj({{"productId", Value("p")},
             {"productVersion", Value("1")},
             {"packageVersion", Value("1")},
             {"productAction", Value("setup")},
             {"requiredProductId", Value("q")},
             {"requiredAction", Value("setup")}}),
        obj({{"productId", Value("p")},
             {"productVersion", Value("1")},
             {"packageVersion", Value("1")},
             {"productAction", Value("setup")},
             {"requiredProductId", Value("r")}})},
       "Backend bad value error: Either a required action or a required installation status"},
      {"group",
       "insert",
       {obj({{"type", Value("HostGroup")}, {"id", Value("top")}}),
        obj({{"type", Value("HostGroup")}, {"id", Value("sub")}, {"parentGroupId", Value("top")}}),
        obj({{"type", Value("HostGroup")},
             {"id", Value("lost")},
             {"parentGroupId", Value("nil")}})},
       "Backend referential integrity error: Parent group 'nil' of group 'lost' not found"},
      {"group",
       "insert",
       {obj({{"type", Value("HostGroup")}, {"id", Value("top")}}),
        obj({{"type", Value("HostGroup")}, {"id", Value("sub")}, {"parentGroupId", Value("top")}})},
       ""},
      {"objectToGroup",
       "insert",
       {obj({{"groupType", Value("HostGroup")},
             {"groupId", Value("g")},
             {"objectId", Value(CLIENT)}}),
        obj({{"groupType", Value("HostGroup")},
             {"groupId", Value("nosuch")},
             {"objectId", Value(CLIENT)}})},
       "Backend referential integrity error: HostGroup 'nosuch' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.kind + " " +
                 vemocommon::utils::json_encode(Value(c.objects)));
    fresh();
    const Tree before = tree();
    const std::string error =
        support::error_of<vemocommon::Error>([&] { writeList(c.prefix, c.kind, c.objects); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_NE(text_of(tree()), text_of(before));
      continue;
    }
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(text_of(tree()), text_of(before));
  }
}

// A call reads each folder of the tree once at most, however many of its records look for their
// files there: a call of fifty records lists the folders as often as one of five. Reads that
// name one file (a product version, a host) list no folder at all; a read that names none (the
// properties of a product in any version) lists the products folder once per call, and a file
// the call itself makes or removes is seen by its next read.
TEST_F(FileStoreCalls, ACallListsEachFolderOnceWhateverTheNumberOfItsRecords) {
  const int N = 50;
  const auto numbered = [](const char* stem, int i) { return Value(stem + std::to_string(i)); };
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("q")},
                         {"productVersion", Value("1")},
                         {"packageVersion", Value("1")}}));
  for (int i = 0; i < N; ++i) {
    insert("product", obj({{"type", Value("LocalbootProduct")},
                           {"id", numbered("p", i)},
                           {"productVersion", Value("1")},
                           {"packageVersion", Value("1")}}));
    insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", numbered("cfg", i)},
                          {"possibleValues", texts({"a", "b"})},
                          {"defaultValues", texts({"a"})}}));
    insert("configState", obj({{"configId", numbered("cfg", i)},
                               {"objectId", Value(CLIENT)},
                               {"values", texts({"a"})}}));
    insert("productProperty", obj({{"type", Value("UnicodeProductProperty")},
                                   {"productId", Value("q")},
                                   {"productVersion", Value("1")},
                                   {"packageVersion", Value("1")},
                                   {"propertyId", numbered("prop", i)},
                                   {"possibleValues", texts({"x", "y"})},
                                   {"defaultValues", texts({"x"})}}));
  }
  ExtendedConfigDataBackend layer(store.get());
  struct Case {
    const char* method;
    std::function<Value(int)> record;
  };
  const std::vector<Case> cases = {
      {"product_updateObjects",
       [&](int i) {
         return obj({{"type", Value("LocalbootProduct")},
                     {"id", numbered("p", i)},
                     {"productVersion", Value("1")},
                     {"packageVersion", Value("1")},
                     {"description", Value("updated")}});
       }},
      {"configState_updateObjects",
       [&](int i) {
         return obj({{"configId", numbered("cfg", i)},
                     {"objectId", Value(CLIENT)},
                     {"values", texts({"b"})}});
       }},
      {"productPropertyState_createObjects",
       [&](int i) {
         return obj({{"productId", Value("q")},
                     {"propertyId", numbered("prop", i)},
                     {"objectId", Value(CLIENT)},
                     {"values", texts({"y"})}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const auto listings = [&](int count) {
      List list;
      for (int i = 0; i < count; ++i) list.push_back(c.record(i));
      const int64_t before = FileBackend::folderListings();
      layer.call(c.method, {Node(Value(std::move(list)))});
      return FileBackend::folderListings() - before;
    };
    const int64_t few = listings(5);
    EXPECT_EQ(listings(N), few);
    EXPECT_LE(few, 3);
  }
  // Within one call a read that names no file lists the folder once, and sees at once what the
  // call itself makes there.
  const Map ofNew{{"productId", Value("new")}};
  CallWrites call("product", {});
  const int64_t before = FileBackend::folderListings();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(store->getObjectsOf("productProperty", {}, Map{{"productId", Value("q")}}).size(),
              std::size_t(N));
  EXPECT_TRUE(store->getObjectsOf("productProperty", {}, ofNew).empty());
  EXPECT_EQ(FileBackend::folderListings() - before, 1);
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("new")},
                         {"productVersion", Value("2")},
                         {"packageVersion", Value("1")}}));
  insert("productProperty", obj({{"type", Value("UnicodeProductProperty")},
                                 {"productId", Value("new")},
                                 {"productVersion", Value("2")},
                                 {"packageVersion", Value("1")},
                                 {"propertyId", Value("fresh")}}));
  EXPECT_EQ(store->getObjectsOf("productProperty", {}, ofNew).size(), 1u);
  store->call("product_deleteObjects", {Node(Value(List{obj({{"type", Value("LocalbootProduct")},
                                                             {"id", Value("new")},
                                                             {"productVersion", Value("2")},
                                                             {"packageVersion", Value("1")}})}))});
  EXPECT_TRUE(store->getObjectsOf("productProperty", {}, ofNew).empty());
  call.commit();
}

}  // namespace file_store_calls_test
