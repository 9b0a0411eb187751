// The API layer over each store of the table below: the per-type families from one table of
// cases, then the rules of config states, products on depots and products on clients over a
// small fixture of depots, a client and products.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Util/WIM/wim.hpp"
#include "support/api_stores.hpp"
#include "support/error_of.hpp"
#include "support/file_backend_tree.hpp"
#include "support/memory_backend.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/utils/json.hpp"

namespace api_layer_test {

using namespace VEMO::Backend;
using support::error_of;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::utils::json_encode;

// The stores the layer is tested over; each storage backend adds its maker to the table.
using support::Store;
std::vector<Store> stores() { return support::apiStores(); }

using support::kw;
using support::obj;
using support::texts;

const char* DEPOT_A = "depota.example.org";
const char* DEPOT_B = "depotb.example.org";
const char* CLIENT = "c1.example.org";

class ApiLayer : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    store = GetParam().make(keep);
    layer = std::make_unique<ExtendedConfigDataBackend>(store.get());
  }
  Node call(const std::string& method, CallArgs args = {}, CallKwargs kwargs = {}) {
    return layer->call(method, args, kwargs);
  }
  void insert(const std::string& prefix, const Value& object) {
    store->call(prefix + "_insertObject", {Node(object)});
  }
  std::vector<ObjectPtr> objects(const std::string& prefix, const Map& filter = {}) {
    return store->getObjectsOf(prefix, {}, filter);
  }
  std::vector<ObjectPtr> through(const std::string& prefix, const Map& filter = {}) {
    return layer->getObjectsOf(prefix, {}, filter);
  }
  void setOption(const char* name, bool on) {
    layer->backend_setOptions(Value(Map{{name, Value(on)}}));
  }
  // Depots A and B (master), a client of A, products pa and pb on A and B, a depot config
  // whose default is A.
  void depotFixture() {
    for (const char* depot : {DEPOT_A, DEPOT_B})
      insert("host", obj({{"type", Value("VemoDepotserver")},
                          {"id", Value(depot)},
                          {"isMasterDepot", Value(true)}}));
    insert("host", obj({{"type", Value("VemoClient")}, {"id", Value(CLIENT)}}));
    insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", Value("clientconfig.depot.id")},
                          {"defaultValues", texts({DEPOT_A})}}));
    for (const char* product : {"pa", "pb"}) {
      insert("product", obj({{"type", Value("LocalbootProduct")},
                             {"id", Value(product)},
                             {"productVersion", Value("1.0")},
                             {"packageVersion", Value("1")}}));
      for (const char* depot : {DEPOT_A, DEPOT_B})
        insert("productOnDepot", pod(product, "1.0", depot));
    }
  }
  static Value pod(const char* product, const char* version, const char* depot) {
    return obj({{"productId", Value(product)},
                {"productType", Value("LocalbootProduct")},
                {"productVersion", Value(version)},
                {"packageVersion", Value("1")},
                {"depotId", Value(depot)}});
  }
  std::shared_ptr<void> keep;
  std::unique_ptr<Backend> store;
  std::unique_ptr<ExtendedConfigDataBackend> layer;
};

INSTANTIATE_TEST_SUITE_P(Stores, ApiLayer, ::testing::ValuesIn(stores()),
                         [](const auto& info) { return info.param.name; });

// One type's family: what is created, its ident, what an update changes, the key delete.
struct FamilyCase {
  const char* prefix;
  Value object;
  const char* ident;
  const char* changed;  // nullptr: nothing but the ident to change
  Value value;
  const char* deleteMethod;
  List deleteKeys;
};

std::vector<FamilyCase> family_cases() {
  const Value sw = obj({{"name", Value("sw")},
                        {"version", Value("1")},
                        {"subVersion", Value("")},
                        {"language", Value("de")},
                        {"architecture", Value("x64")}});
  const auto with = [](Value base, const char* key, Value v) {
    base.as_map_mut().set(key, std::move(v));
    return base;
  };
  const List swKeys = {Value("sw"), Value("1"), Value(""), Value("de"), Value("x64")};
  List swPoolKeys = swKeys, swClientKeys = swKeys;
  swPoolKeys.push_back(Value("pool1"));
  swClientKeys.push_back(Value(CLIENT));
  return {
      {"host",
       obj({{"type", Value("VemoClient")}, {"id", Value("c2.example.org")}}),
       "c2.example.org",
       "description",
       Value("d"),
       nullptr,
       {}},
      {"config",
       obj({{"type", Value("UnicodeConfig")},
            {"id", Value("cfg2")},
            {"defaultValues", texts({"a"})}}),
       "cfg2",
       "description",
       Value("d"),
       "config_delete",
       {Value("cfg2")}},
      {"configState",
       obj({{"configId", Value("cfg")}, {"objectId", Value(CLIENT)}, {"values", texts({"x"})}}),
       "cfg;c1.example.org",
       "values",
       texts({"y"}),
       "configState_delete",
       {Value("cfg"), Value(CLIENT)}},
      {"product",
       obj({{"type", Value("LocalbootProduct")},
            {"id", Value("p2")},
            {"productVersion", Value("1.0")},
            {"packageVersion", Value("1")}}),
       "p2;1.0;1",
       "name",
       Value("n"),
       "product_delete",
       {Value("p2"), Value("1.0"), Value("1")}},
      {"productProperty",
       obj({{"type", Value("UnicodeProductProperty")},
            {"productId", Value("p1")},
            {"productVersion", Value("1.0")},
            {"packageVersion", Value("2")},
            {"propertyId", Value("prop")}}),
       "p1;1.0;2;prop",
       "description",
       Value("d"),
       "productProperty_delete",
       {Value("p1"), Value("1.0"), Value("2"), Value("prop")}},
      {"productDependency",
       obj({{"productId", Value("p1")},
            {"productVersion", Value("1.0")},
            {"packageVersion", Value("2")},
            {"productAction", Value("setup")},
            {"requiredProductId", Value("p3")},
            {"requiredAction", Value("setup")}}),
       "p1;1.0;2;setup;p3",
       "requirementType",
       Value("before"),
       "productDependency_delete",
       {Value("p1"), Value("1.0"), Value("2"), Value("setup"), Value("p3")}},
      {"productOnDepot",
       obj({{"productId", Value("p1")},
            {"productType", Value("LocalbootProduct")},
            {"productVersion", Value("1.0")},
            {"packageVersion", Value("2")},
            {"depotId", Value(DEPOT_A)}}),
       "p1;LocalbootProduct;1.0;2;depota.example.org",
       "locked",
       Value(true),
       "productOnDepot_delete",
       {Value("p1"), Value(DEPOT_A)}},
      {"productOnClient",
       obj({{"productId", Value("p1")},
            {"productType", Value("LocalbootProduct")},
            {"clientId", Value(CLIENT)},
            {"actionRequest", Value("setup")}}),
       "p1;LocalbootProduct;c1.example.org",
       "actionRequest",
       Value("uninstall"),
       "productOnClient_delete",
       {Value("p1"), Value(CLIENT)}},
      {"productPropertyState",
       obj({{"productId", Value("p1")},
            {"propertyId", Value("prop0")},
            {"objectId", Value(CLIENT)},
            {"values", texts({"a"})}}),
       "p1;prop0;c1.example.org",
       "values",
       texts({"b"}),
       "productPropertyState_delete",
       {Value("p1"), Value("prop0"), Value(CLIENT)}},
      {"group",
       obj({{"type", Value("HostGroup")}, {"id", Value("g2")}}),
       "g2",
       "notes",
       Value("n"),
       "group_delete",
       {Value("g2")}},
      {"objectToGroup",
       obj({{"groupType", Value("HostGroup")},
            {"groupId", Value("g1")},
            {"objectId", Value(CLIENT)}}),
       "HostGroup;g1;c1.example.org",
       nullptr,
       Value(),
       "objectToGroup_delete",
       {Value("HostGroup"), Value("g1"), Value(CLIENT)}},
      {"licenseContract",
       obj({{"id", Value("lc2")}}),
       "lc2",
       "notes",
       Value("n"),
       "licenseContract_delete",
       {Value("lc2")}},
      {"softwareLicense",
       obj({{"type", Value("RetailSoftwareLicense")},
            {"id", Value("sl2")},
            {"licenseContractId", Value("lc1")}}),
       "sl2;lc1",
       "maxInstallations",
       Value(int64_t{3}),
       "softwareLicense_delete",
       {Value("sl2")}},
      {"licensePool",
       obj({{"id", Value("pool2")}}),
       "pool2",
       "description",
       Value("d"),
       "licensePool_delete",
       {Value("pool2")}},
      {"softwareLicenseToLicensePool",
       obj({{"softwareLicenseId", Value("sl1")}, {"licensePoolId", Value("pool1")}}),
       "sl1;pool1",
       "licenseKey",
       Value("k"),
       "softwareLicenseToLicensePool_delete",
       {Value("sl1"), Value("pool1")}},
      // A licence in use belongs to a link of its own (a store with foreign keys needs it to
      // exist; the link of the case above is gone by then).
      {"licenseOnClient",
       obj({{"softwareLicenseId", Value("sl1")},
            {"licensePoolId", Value("pool3")},
            {"clientId", Value(CLIENT)}}),
       "sl1;pool3;c1.example.org",
       "notes",
       Value("n"),
       "licenseOnClient_delete",
       {Value("sl1"), Value("pool3"), Value(CLIENT)}},
      {"auditSoftware", sw, "sw;1;;de;x64", "windowsDisplayName", Value("W"),
       "auditSoftware_delete", swKeys},
      {"auditSoftwareToLicensePool", with(sw, "licensePoolId", Value("pool1")),
       "sw;1;;de;x64;pool1", nullptr, Value(), "auditSoftwareToLicensePool_delete", swPoolKeys},
      {"auditSoftwareOnClient", with(sw, "clientId", Value(CLIENT)), "sw;1;;de;x64;c1.example.org",
       "binaryName", Value("b.exe"), "auditSoftwareOnClient_delete", swClientKeys},
  };
}

TEST_P(ApiLayer, EveryFamilyCreatesReadsUpdatesAndDeletes) {
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value(CLIENT)}}));
  insert("host", obj({{"type", Value("VemoDepotserver")}, {"id", Value(DEPOT_A)}}));
  insert("config", obj({{"type", Value("UnicodeConfig")}, {"id", Value("cfg")}}));
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("p1")},
                         {"productVersion", Value("1.0")},
                         {"packageVersion", Value("2")}}));
  insert("productProperty", obj({{"type", Value("UnicodeProductProperty")},
                                 {"productId", Value("p1")},
                                 {"productVersion", Value("1.0")},
                                 {"packageVersion", Value("2")},
                                 {"propertyId", Value("prop0")}}));
  insert("group", obj({{"type", Value("HostGroup")}, {"id", Value("g1")}}));
  // The file backend keeps no licences: their families run over the other stores.
  const bool licences = GetParam().name != "File";
  if (licences) {
    insert("licenseContract", obj({{"id", Value("lc1")}}));
    insert("softwareLicense", obj({{"type", Value("RetailSoftwareLicense")},
                                   {"id", Value("sl1")},
                                   {"licenseContractId", Value("lc1")}}));
    insert("licensePool", obj({{"id", Value("pool1")}}));
    insert("licensePool", obj({{"id", Value("pool3")}}));
    insert("softwareLicenseToLicensePool",
           obj({{"softwareLicenseId", Value("sl1")}, {"licensePoolId", Value("pool3")}}));
  }
  setOption("returnObjectsOnUpdateAndCreate", true);

  for (const FamilyCase& c : family_cases()) {
    SCOPED_TRACE(c.prefix);
    const std::string p = c.prefix;
    if (!licences &&
        (p.find("icense") != std::string::npos || p.find("LicensePool") != std::string::npos))
      continue;
    // A single map stands for a list of one.
    const auto created = node_list(call(p + "_createObjects", {Node(c.object)}));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].object()->ident_text(), c.ident);

    const Value unicode = plain_value(call(p + "_getIdents"));
    EXPECT_NE(json_encode(unicode).find(std::string("\"") + c.ident + "\""), std::string::npos)
        << json_encode(unicode);
    for (const char* rt : {"list", "tuple", "dict", "hash"}) {
      const Value idents = plain_value(call(p + "_getIdents", {Node(Value(rt))}));
      bool found = false;
      for (const Value& i : idents.as_list()) {
        std::string joined;
        const bool isMap = i.is_map();
        EXPECT_EQ(isMap, rt[0] == 'd' || rt[0] == 'h') << rt;
        if (isMap) {
          for (const auto& [k, v] : i.as_map()) joined += (joined.empty() ? "" : ";") + v.text();
        } else {
          for (const Value& v : i.as_list()) joined += (joined.empty() ? "" : ";") + v.text();
        }
        found = found || joined == c.ident;
      }
      EXPECT_TRUE(found) << rt << " " << json_encode(idents);
    }

    if (c.changed) {
      Value changed = c.object;
      changed.as_map_mut().set(c.changed, c.value);
      const auto updated = node_list(call(p + "_updateObjects", {Node(Value(List{changed}))}));
      ASSERT_EQ(updated.size(), 1u);
      EXPECT_EQ(updated[0].object()->get(c.changed), c.value);
      bool stored = false;
      for (const auto& o : objects(p))
        stored = stored || (o->ident_text() == c.ident && o->get(c.changed) == c.value);
      EXPECT_TRUE(stored);
    }
    if (c.deleteMethod) {
      CallArgs keys;
      for (const Value& k : c.deleteKeys) keys.emplace_back(k);
      call(c.deleteMethod, keys);
      for (const auto& o : objects(p)) EXPECT_NE(o->ident_text(), c.ident);
    }
  }
}

TEST_P(ApiLayer, ReturnsTheStoredObjectsOnlyWhenAsked) {
  const Value clients(List{obj({{"type", Value("VemoClient")}, {"id", Value("a.example.org")}}),
                           obj({{"type", Value("VemoClient")}, {"id", Value("b.example.org")}})});
  EXPECT_TRUE(node_list(call("host_createObjects", {Node(clients)})).empty());
  setOption("returnObjectsOnUpdateAndCreate", true);
  const auto created = node_list(call("host_createObjects", {Node(clients)}));
  ASSERT_EQ(created.size(), 2u);
  for (const Node& n : created) {
    const std::string key = n.object()->get("vemoHostKey").text();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
  EXPECT_EQ(
      json_encode(plain_value(call("config_getIdents", {}, kw({{"returnType", Value("dict")}})))),
      "[]");
  insert("config", obj({{"type", Value("UnicodeConfig")}, {"id", Value("x")}}));
  EXPECT_EQ(
      json_encode(plain_value(call("config_getIdents", {}, kw({{"returnType", Value("dict")}})))),
      R"([{"id":"x"}])");
  // An unknown return type gives the text form, as the object model does.
  EXPECT_EQ(json_encode(plain_value(call("config_getIdents", {Node(Value("nosuch"))}))),
            R"(["x"])");
  // Typed creates take the class defaults for what is left out.
  const auto made = node_list(
      call("product_createLocalboot", {Node(Value("p1")), Node(Value("1.0")), Node(Value("2"))}));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].object()->getType(), "LocalbootProduct");
  EXPECT_EQ(json_encode(plain_value(call("product_getIdents"))), R"(["p1;1.0;2"])");
  // Hardware families return nothing, whatever the option.
  EXPECT_TRUE(node_list(call("auditHardware_createObjects", {Node(Value(List{}))})).empty());
}

TEST_P(ApiLayer, AListStopsAtItsFirstFailureAndIsForcedWhole) {
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("p1")},
                         {"productVersion", Value("1.0")},
                         {"packageVersion", Value("2")}}));
  const auto property = [](const char* product, const char* description) {
    return obj({{"type", Value("UnicodeProductProperty")},
                {"productId", Value(product)},
                {"productVersion", Value("1.0")},
                {"packageVersion", Value("2")},
                {"propertyId", Value("prop")},
                {"description", Value(description)}});
  };
  call("productProperty_createObjects", {Node(property("p1", "old"))});
  const std::string error = error_of<vemocommon::BackendReferentialIntegrityError>([&] {
    call("productProperty_updateObjects",
         {Node(Value(List{property("p1", "new"), property("nosuch", "x")}))});
  });
  EXPECT_NE(error.find("Product with id 'nosuch'"), std::string::npos) << error;
  ASSERT_EQ(objects("productProperty").size(), 1u);
  // A SQL store holds the call's writes in one transaction, which the failure rolls back; the
  // file store checks the whole list before its first write; a store that does neither keeps
  // what was written before the failing record.
  const bool oneTransaction = GetParam().name != "Memory";
  EXPECT_EQ(objects("productProperty")[0]->get("description"),
            Value(oneTransaction ? "old" : "new"));

  const std::string bad = error_of<vemocommon::ValueError>([&] {
    call("productProperty_createObjects",
         {Node(Value(List{property("p1", "newer"), Value(int64_t{5})}))});
  });
  EXPECT_NE(bad.find("is not a ProductProperty"), std::string::npos) << bad;
  EXPECT_EQ(objects("productProperty")[0]->get("description"),
            Value(oneTransaction ? "old" : "new"));
}

TEST_P(ApiLayer, ANullKeyWidensTheDelete) {
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value(CLIENT)}}));
  for (const char* id : {"a", "b"}) {
    insert("config", obj({{"type", Value("UnicodeConfig")}, {"id", Value(id)}}));
    insert("configState", obj({{"configId", Value(id)}, {"objectId", Value(CLIENT)}}));
  }
  call("config_delete", {Node(Value())});
  EXPECT_TRUE(objects("config").empty());
  EXPECT_TRUE(objects("configState").empty());
  // For group memberships an empty key widens too.
  for (const char* group : {"g1", "g2"}) {
    insert("group", obj({{"type", Value("HostGroup")}, {"id", Value(group)}}));
    insert("objectToGroup", obj({{"groupType", Value("HostGroup")},
                                 {"groupId", Value(group)},
                                 {"objectId", Value(CLIENT)}}));
  }
  call("objectToGroup_delete", {Node(Value("HostGroup")), Node(Value("")), Node(Value(CLIENT))});
  EXPECT_TRUE(objects("objectToGroup").empty());
}

TEST_P(ApiLayer, InterfaceAndTextForm) {
  EXPECT_EQ(layer->str(), "<ExtendedConfigDataBackend(configDataBackend=" + store->str() + ")>");
  std::vector<std::string> names;
  for (const Value& r : layer->backend_getInterface())
    names.push_back(r.as_map().at("name").text());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* wanted :
       {"backend_getOptions", "host_createObjects", "host_getObjects", "config_createBool",
        "configState_getClientToDepotserver", "productOnDepot_delete", "auditHardware_create",
        "softwareLicenseToLicensePool_delete", "productOnClient_generateSequence"})
    EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
  for (const auto& name : names) EXPECT_FALSE(name.starts_with("_")) << name;
  const Map options = layer->backend_getOptions();
  for (const auto& name : ExtendedConfigDataBackend::optionNames())
    EXPECT_EQ(options.at(name), Value(false)) << name;
}

TEST_P(ApiLayer, HardwareTablesComeFromTheDataBackend) {
  BackendArgs args = support::MemoryBackend::memoryArgs();
  args.options.set("auditHardwareConfigFile", Value(std::string(VEMO_SOURCE_DIR) +
                                                    "/tests/VEMO/data/hwaudit/vemohwaudit.conf"));
  support::MemoryBackend configured(args);
  ExtendedConfigDataBackend hw(&configured);
  using namespace vemocommon::objects;
  const auto table = hardware_attributes(get_object_type("AuditHardware"));
  const bool known = table->contains("COMPUTER_SYSTEM");
  setHardwareConfig(get_object_type("AuditHardware"), Value(List{}));
  setHardwareConfig(get_object_type("AuditHardwareOnHost"), Value(List{}));
  EXPECT_TRUE(known);
}

// ---- config states and depots

TEST_P(ApiLayer, GeneratedConfigStatesAndTheDefaultRule) {
  for (const char* host : {"h1.example.org", "h2.example.org", "h3.example.org"})
    insert("host", obj({{"type", Value("VemoClient")}, {"id", Value(host)}}));
  insert("config", obj({{"type", Value("UnicodeConfig")},
                        {"id", Value("cfg")},
                        {"defaultValues", texts({"d"})},
                        {"possibleValues", texts({"d", "e", "f"})}}));
  insert("config", obj({{"type", Value("UnicodeConfig")}, {"id", Value("empty")}}));
  insert("configState", obj({{"configId", Value("cfg")},
                             {"objectId", Value("h2.example.org")},
                             {"values", texts({"e"})}}));
  EXPECT_EQ(through("configState").size(), 1u);
  setOption("addConfigStateDefaults", true);
  const auto states = through("configState", Map{{"configId", Value("cfg")}});
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0]->get("objectId"), Value("h2.example.org"));
  EXPECT_FALSE(states[0]->isGeneratedDefault());
  for (int i : {1, 2}) {
    EXPECT_TRUE(states[i]->isGeneratedDefault());
    EXPECT_EQ(states[i]->get("values"), texts({"d"}));
  }
  // Hashes come from the store; idents include the generated ones.
  EXPECT_EQ(node_list(call("configState_getHashes")).size(), 1u);
  EXPECT_EQ(plain_value(call("configState_getIdents", {}, kw({{"configId", Value("cfg")}})))
                .as_list()
                .size(),
            3u);
  // An update of a state that exists only as a generated default stores it.
  call("configState_updateObjects", {Node(obj({{"configId", Value("cfg")},
                                               {"objectId", Value("h3.example.org")},
                                               {"values", texts({"f"})}}))});
  EXPECT_EQ(objects("configState", Map{{"objectId", Value("h3.example.org")}}).size(), 1u);
  setOption("addConfigStateDefaults", false);

  setOption("deleteConfigStateIfDefault", true);
  const auto state = [](const char* config, const char* host, Value values) {
    return obj({{"configId", Value(config)}, {"objectId", Value(host)}, {"values", values}});
  };
  call("configState_insertObject", {Node(state("cfg", "h1.example.org", texts({"d"})))});
  call("configState_insertObject", {Node(state("empty", "h1.example.org", Value(List{})))});
  EXPECT_EQ(objects("configState", Map{{"objectId", Value("h1.example.org")}}).size(), 1u);
  call("configState_updateObject", {Node(state("cfg", "h2.example.org", texts({"d"})))});
  EXPECT_TRUE(objects("configState", Map{{"objectId", Value("h2.example.org")}}).empty());
  EXPECT_FALSE(
      layer->_configStateMatchesDefault(Node(state("cfg", "h3.example.org", texts({"d", "d"})))));
}

TEST_P(ApiLayer, TheDepotOfAClientIsGuarded) {
  depotFixture();
  insert("host", obj({{"type", Value("VemoDepotserver")},
                      {"id", Value("slave.example.org")},
                      {"isMasterDepot", Value(false)}}));
  const auto assign = [&](Value values) {
    return error_of<vemocommon::ValueError>([&] {
      call("configState_create",
           {Node(Value("clientconfig.depot.id")), Node(Value(CLIENT)), Node(values)});
    });
  };
  EXPECT_NE(assign(texts({"slave.example.org"}))
                .find("Depot 'slave.example.org' does not exist or is not a master depot"),
            std::string::npos);
  EXPECT_NE(assign(texts({""})).find("No valid depot id given"), std::string::npos);
  EXPECT_TRUE(objects("configState").empty());
  EXPECT_EQ(assign(texts({DEPOT_B})), "<no error>");
  EXPECT_EQ(objects("configState").size(), 1u);
}

TEST_P(ApiLayer, ClientsMapToDepotsWithTheirAlternatives) {
  depotFixture();
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("c2.example.org")}}));
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("c3.example.org")}}));
  insert("host", obj({{"type", Value("VemoDepotserver")},
                      {"id", Value("depotc.example.org")},
                      {"isMasterDepot", Value(true)}}));
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("pa")},
                         {"productVersion", Value("2.0")},
                         {"packageVersion", Value("1")}}));
  insert("productOnDepot", pod("pa", "2.0", "depotc.example.org"));
  insert("configState", obj({{"configId", Value("clientconfig.depot.id")},
                             {"objectId", Value("c2.example.org")},
                             {"values", texts({"depotc.example.org"})}}));
  insert("configState", obj({{"configId", Value("clientconfig.depot.id")},
                             {"objectId", Value("c3.example.org")},
                             {"values", texts({""})}}));
  const auto mapping = [&](CallKwargs kwargs) {
    return json_encode(plain_value(call("configState_getClientToDepotserver", {}, kwargs)));
  };
  EXPECT_EQ(
      mapping({}),
      R"([{"depotId":"depotc.example.org","clientId":"c2.example.org","alternativeDepotIds":[]},)"
      R"({"depotId":"depota.example.org","clientId":"c1.example.org","alternativeDepotIds":[]}])");
  EXPECT_EQ(
      mapping(kw({{"masterOnly", Value(false)}, {"clientIds", Value(CLIENT)}})),
      R"([{"depotId":"depota.example.org","clientId":"c1.example.org","alternativeDepotIds":["depotb.example.org"]}])");
  EXPECT_EQ(
      mapping(kw({{"masterOnly", Value(false)}, {"clientIds", Value("c2.example.org")}})),
      R"([{"depotId":"depotc.example.org","clientId":"c2.example.org","alternativeDepotIds":[]}])");
  // Only the products asked for are compared.
  EXPECT_EQ(
      mapping(kw({{"masterOnly", Value(false)},
                  {"clientIds", Value("c2.example.org")},
                  {"productIds", texts({"pb"})}})),
      R"([{"depotId":"depotc.example.org","clientId":"c2.example.org","alternativeDepotIds":[]}])");
  EXPECT_EQ(mapping(kw({{"depotIds", Value("nosuch.example.org")}})), "[]");
  EXPECT_EQ(mapping(kw({{"clientIds", Value("nosuch.example.org")}})), "[]");
}

TEST_P(ApiLayer, MappingsLeaveTheSharedOptionAlone) {
  depotFixture();
  std::atomic<int> seen{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      try {
        for (int i = 0; i < 50; ++i)
          if (node_list(call("configState_getClientToDepotserver")).size() != 1u) failed = true;
      } catch (...) {
        failed = true;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (layer->backend_getOptions().at("addConfigStateDefaults").truthy()) ++seen;
        if (!through("configState").empty()) ++seen;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(seen, 0);
}

// ---- products on depots

TEST_P(ApiLayer, ADepotHoldsOneVersionOfAProduct) {
  depotFixture();
  insert("product", obj({{"type", Value("LocalbootProduct")},
                         {"id", Value("pa")},
                         {"productVersion", Value("2.0")},
                         {"packageVersion", Value("1")}}));
  call("productOnDepot_createObjects", {Node(pod("pa", "2.0", DEPOT_A))});
  const auto onA =
      objects("productOnDepot", Map{{"productId", Value("pa")}, {"depotId", Value(DEPOT_A)}});
  ASSERT_EQ(onA.size(), 1u);
  EXPECT_EQ(onA[0]->get("productVersion"), Value("2.0"));
  // An update of another version replaces too.
  call("productOnDepot_updateObjects", {Node(pod("pa", "1.0", DEPOT_A))});
  const auto back =
      objects("productOnDepot", Map{{"productId", Value("pa")}, {"depotId", Value(DEPOT_A)}});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->get("productVersion"), Value("1.0"));
}

TEST_P(ApiLayer, DeletingTheLastRecordOfAVersionDeletesTheVersion) {
  depotFixture();
  const auto productCount = [&](const char* id) {
    return objects("product", Map{{"id", Value(id)}}).size();
  };
  // B still holds pa 1.0-1: the product stays.
  call("productOnDepot_deleteObjects", {Node(pod("pa", "1.0", DEPOT_A))});
  EXPECT_EQ(productCount("pa"), 1u);
  call("productOnDepot_deleteObjects", {Node(pod("pa", "1.0", DEPOT_B))});
  EXPECT_EQ(productCount("pa"), 0u);
  // The delete by key leaves the product, whatever version it names.
  call("productOnDepot_delete", {Node(Value("pb")), Node(Value(DEPOT_A))});
  call("productOnDepot_delete", {Node(Value("pb")), Node(Value(DEPOT_B))});
  EXPECT_TRUE(objects("productOnDepot", Map{{"productId", Value("pb")}}).empty());
  EXPECT_EQ(productCount("pb"), 1u);
}

TEST_P(ApiLayer, PropertyStatesComeBackIntoThePossibleValues) {
  depotFixture();
  const auto property = [&](const char* type, const char* id, Value possible, bool editable) {
    return obj({{"type", Value(type)},
                {"productId", Value("pa")},
                {"productVersion", Value("1.0")},
                {"packageVersion", Value("1")},
                {"propertyId", Value(id)},
                {"possibleValues", possible},
                {"editable", Value(editable)}});
  };
  const Value lang = property("UnicodeProductProperty", "lang", texts({"de", "en"}), false);
  const Value flag =
      property("BoolProductProperty", "flag", Value(List{Value(true), Value(false)}), false);
  const Value free = property("UnicodeProductProperty", "free", texts({"de", "en"}), true);
  for (const Value& p : {lang, flag, free}) insert("productProperty", p);
  const auto state = [&](const char* prop, const char* object, Value values) {
    insert("productPropertyState", obj({{"productId", Value("pa")},
                                        {"propertyId", Value(prop)},
                                        {"objectId", Value(object)},
                                        {"values", values}}));
  };
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("c2.example.org")}}));
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("c3.example.org")}}));
  state("lang", CLIENT, texts({"EN", "fr"}));
  state("lang", "c2.example.org", texts({"fr"}));
  state("lang", "c3.example.org", texts({"de"}));
  state("free", CLIENT, texts({"fr"}));
  state("flag", CLIENT, texts({"true"}));
  for (const Value& p : {lang, flag, free}) call("_adjustProductPropertyStates", {Node(p)});
  const auto values = [&](const char* prop, const char* object) -> std::string {
    const auto found = objects("productPropertyState",
                               Map{{"propertyId", Value(prop)}, {"objectId", Value(object)}});
    return found.empty() ? "gone" : json_encode(found[0]->get("values"));
  };
  EXPECT_EQ(values("lang", CLIENT), R"(["en"])");
  EXPECT_EQ(values("lang", "c2.example.org"), "gone");
  EXPECT_EQ(values("lang", "c3.example.org"), R"(["de"])");
  EXPECT_EQ(values("flag", CLIENT), "[true]");
  EXPECT_EQ(values("free", CLIENT), R"(["fr"])");
}

// ---- products on clients and property states

TEST_P(ApiLayer, ProductsOfTheDepotReadAsNotInstalled) {
  depotFixture();
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("lost.example.org")}}));
  insert("configState", obj({{"configId", Value("clientconfig.depot.id")},
                             {"objectId", Value("lost.example.org")},
                             {"values", Value(List{})}}));
  insert("productOnClient", obj({{"productId", Value("pa")},
                                 {"productType", Value("LocalbootProduct")},
                                 {"clientId", Value(CLIENT)},
                                 {"installationStatus", Value("installed")},
                                 {"productVersion", Value("1.0")},
                                 {"packageVersion", Value("1")}}));
  EXPECT_EQ(through("productOnClient", Map{{"productId", Value("pb")}}).size(), 0u);
  setOption("addProductOnClientDefaults", true);
  struct Case {
    const char* name;
    Map filter;
    std::vector<std::string> expected;  // "product:status", generated ones marked "*"
  };
  const std::vector<Case> cases = {
      {"no filter", {}, {"pa:installed", "pb:not_installed*"}},
      {"installed", Map{{"installationStatus", Value("installed")}}, {"pa:installed"}},
      {"either",
       Map{{"installationStatus", texts({"installed", "not_installed"})}},
       {"pa:installed", "pb:not_installed*"}},
      {"setup", Map{{"actionRequest", Value("setup")}}, {}},
      {"product", Map{{"productId", Value("pb")}}, {"pb:not_installed*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& r : through("productOnClient", c.filter)) {
      got.push_back(r->get("productId").text() + ":" + r->get("installationStatus").text() +
                    (r->isGeneratedDefault() ? "*" : ""));
      if (r->isGeneratedDefault()) {
        EXPECT_EQ(r->get("actionRequest"), Value("none"));
      }
      EXPECT_EQ(r->get("clientId"), Value(CLIENT));
    }
    EXPECT_EQ(got, c.expected);
  }
  // With the whole filter when no default can pass.
  if (auto* memory = dynamic_cast<support::MemoryBackend*>(store.get())) {
    through("productOnClient", Map{{"actionRequest", Value("setup")}});
    EXPECT_EQ(json_encode(Value(memory->filtersOf("productOnClient").back())),
              R"({"actionRequest":"setup"})");
  }
  // The state attributes the defaults need come along.
  std::vector<std::string> attributes = {"productId"};
  const auto slim = layer->productOnClientObjects(attributes, {});
  EXPECT_EQ(attributes.size(), 5u);
  ASSERT_EQ(slim.size(), 2u);
  EXPECT_EQ(slim[0]->get("productVersion"), Value("1.0"));
}

TEST_P(ApiLayer, WritesFollowTheVersionRuleAndStampTheTime) {
  depotFixture();
  const auto poc = [](const char* status, Value version) {
    return obj({{"productId", Value("pa")},
                {"productType", Value("LocalbootProduct")},
                {"clientId", Value(CLIENT)},
                {"installationStatus", Value(status)},
                {"actionRequest", Value("setup")},
                {"productVersion", version},
                {"packageVersion", version.is_null() ? Value() : Value("1")},
                {"modificationTime", Value("2000-01-01 00:00:00")}});
  };
  call("productOnClient_createObjects", {Node(poc("installed", Value()))});
  auto stored = objects("productOnClient");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->get("productVersion"), Value("1.0"));
  EXPECT_NE(stored[0]->get("modificationTime"), Value("2000-01-01 00:00:00"));
  EXPECT_EQ(stored[0]->get("modificationTime").text().size(), 19u);

  // An update keeps what the argument leaves null; an insert takes every attribute.
  Value update = obj({{"productId", Value("pa")},
                      {"productType", Value("LocalbootProduct")},
                      {"clientId", Value(CLIENT)},
                      {"installationStatus", Value("not_installed")}});
  call("productOnClient_updateObjects", {Node(update)});
  stored = objects("productOnClient");
  EXPECT_EQ(stored[0]->get("actionRequest"), Value("setup"));
  EXPECT_EQ(stored[0]->get("productVersion"), Value());
  // (the store fills in the default of what the insert left null)
  call("productOnClient_insertObject", {Node(update)});
  EXPECT_EQ(objects("productOnClient")[0]->get("actionRequest"), Value("none"));

  // Installed without versions: the depot must hold the product.
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("c2.example.org")}}));
  insert("configState", obj({{"configId", Value("clientconfig.depot.id")},
                             {"objectId", Value("c2.example.org")},
                             {"values", Value(List{})}}));
  const auto installed = [&](const char* product, const char* client) {
    return error_of<vemocommon::BackendError>([&] {
      call("productOnClient_create", {Node(Value(product)), Node(Value("LocalbootProduct")),
                                      Node(Value(client)), Node(Value("installed"))});
    });
  };
  EXPECT_EQ(installed("zz", CLIENT),
            "Backend error: Cannot set productInstallationStatus 'installed' for product 'zz' on "
            "client 'c1.example.org': product/package version not set and product not found on "
            "depot 'depota.example.org'");
  EXPECT_NE(installed("pa", "c2.example.org")
                .find("product/package version not set and depot for client not found"),
            std::string::npos);
}

TEST_P(ApiLayer, PropertyStatesOfTheDepotStandForTheClient) {
  depotFixture();
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("c2.example.org")}}));
  insert("productProperty", obj({{"type", Value("UnicodeProductProperty")},
                                 {"productId", Value("pa")},
                                 {"productVersion", Value("1.0")},
                                 {"packageVersion", Value("1")},
                                 {"propertyId", Value("p")}}));
  const auto state = [&](const char* object, const char* value) {
    insert("productPropertyState", obj({{"productId", Value("pa")},
                                        {"propertyId", Value("p")},
                                        {"objectId", Value(object)},
                                        {"values", texts({value})}}));
  };
  state(DEPOT_A, "depot");
  state("c2.example.org", "own");
  setOption("addProductPropertyStateDefaults", true);
  std::vector<std::string> got;
  for (const auto& s : through("productPropertyState"))
    got.push_back(s->get("objectId").text() + "=" + s->get("values").as_list()[0].text());
  EXPECT_EQ(got, (std::vector<std::string>{"depota.example.org=depot", "c2.example.org=own",
                                           "c1.example.org=depot"}));
  call("productPropertyState_delete", {Node(Value("pa")), Node(Value("p")), Node(Value(DEPOT_A))});
  EXPECT_EQ(through("productPropertyState").size(), 1u);
}

TEST_P(ApiLayer, PerDepotProcessingSeesTheRequiredProducts) {
  depotFixture();
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("c2.example.org")}}));
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("lost.example.org")}}));
  insert("configState", obj({{"configId", Value("clientconfig.depot.id")},
                             {"objectId", Value("lost.example.org")},
                             {"values", Value(List{})}}));
  // pa needs pb, pb needs pa: a cycle ends.
  for (const auto& [from, to] : {std::pair{"pa", "pb"}, std::pair{"pb", "pa"}})
    insert("productDependency", obj({{"productId", Value(from)},
                                     {"productVersion", Value("1.0")},
                                     {"packageVersion", Value("1")},
                                     {"productAction", Value("setup")},
                                     {"requiredProductId", Value(to)},
                                     {"requiredAction", Value("setup")}}));
  List records;
  for (const char* client : {CLIENT, "c2.example.org", "lost.example.org"})
    records.push_back(obj({{"productId", Value("pa")},
                           {"productType", Value("LocalbootProduct")},
                           {"clientId", Value(client)}}));
  std::vector<std::string> calls;
  const auto result = layer->_productOnClient_processWithFunction(
      Node(Value(records)), [&](const auto& pocs, const auto& products, const auto& dependencies) {
        calls.push_back(pocs[0]->get("clientId").text() + ":" + std::to_string(products.size()) +
                        ":" + std::to_string(dependencies.size()));
        return pocs;
      });
  // Once per client; in which order the clients come is the store's (a file store's is its
  // folder's listing).
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"c1.example.org:2:2", "c2.example.org:2:2"}));
  EXPECT_EQ(result.size(), 2u);
}

// The number of reads a default read makes grows with the depots, not with the clients.
TEST(ApiLayerCallers, DefaultReadsCostPerDepot) {
  const auto reads = [](int clients, int depots) {
    support::MemoryBackend store;
    ExtendedConfigDataBackend layer(&store);
    store.call("config_insertObject", {Node(obj({{"type", Value("UnicodeConfig")},
                                                 {"id", Value("clientconfig.depot.id")},
                                                 {"defaultValues", texts({"d0.example.org"})}}))});
    for (int d = 0; d < depots; ++d) {
      const std::string depot = "d" + std::to_string(d) + ".example.org";
      store.seed(vemocommon::objects::VemoDepotserver(depot));
      store.seed(vemocommon::objects::ProductOnDepot("p", "LocalbootProduct", "1.0", "1", depot));
    }
    for (int c = 0; c < clients; ++c) {
      const std::string client = "c" + std::to_string(c) + ".example.org";
      store.seed(vemocommon::objects::VemoClient(client));
      store.seed(vemocommon::objects::ConfigState(
          "clientconfig.depot.id", client,
          List{Value("d" + std::to_string(c % depots) + ".example.org")}));
    }
    layer.backend_setOptions(Value(Map{{"addProductOnClientDefaults", Value(true)}}));
    const auto records = node_list(layer.call("productOnClient_getObjects"));
    EXPECT_EQ(records.size(), static_cast<std::size_t>(clients));
    std::size_t count = 0;
    for (const auto& type : objectTypes()) count += store.filtersOf(type.prefix).size();
    return count;
  };
  EXPECT_EQ(reads(3, 2), reads(40, 2));
  EXPECT_EQ(reads(40, 2) + 2, reads(40, 4));
}

// The image facts of a Windows product are written through whatever backend the caller holds.
TEST(ApiLayerCallers, ImageInformationWritesThroughTheLayer) {
  support::MemoryBackend store;
  store.seed(vemocommon::objects::ProductProperty("win10", "1.0", "1", "imagename", "",
                                                  texts({"old"}), texts({"old"})));
  ExtendedConfigDataBackend layer(&store);
  VEMO::Util::WIM::writeImageInformation(layer, Value("win10"), {"Img1", "Img2"});
  EXPECT_EQ(store.property("imagename").getPossibleValues().display(), "['Img1', 'Img2']");
  EXPECT_EQ(store.updatedIds("productProperty", "propertyId"),
            std::vector<std::string>{"imagename"});
}

}  // namespace api_layer_test
