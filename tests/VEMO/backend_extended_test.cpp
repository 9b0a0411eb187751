// The forwarding layer over the memory store: what passes, what the layer keeps for itself,
// options and exit down the stack, and the walk to a dispatcher.
#include <gtest/gtest.h>

#include <memory>

#include "VEMO/Backend/Base/extended.hpp"
#include "support/error_of.hpp"
#include "support/memory_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::Backend;
using support::MemoryBackend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_encode;

// A layer with a method of its own that the wrapped backend also has.
class OwnLayer : public ExtendedBackend {
 public:
  OwnLayer(Backend* b, bool overwrite) : ExtendedBackend(b, overwrite) { _createInstanceMethods(); }
  const MethodTable& classMethods() const override { return table(); }
  static const MethodTable& table() {
    static const MethodTable t = [] {
      MethodTable m(Backend::methodTable());
      m.add<&OwnLayer::own>("backend_getSystemConfiguration");
      return m;
    }();
    return t;
  }
  Value own() { return Value("layer"); }
};

class Hidden : public MemoryBackend {
 public:
  const MethodTable& classMethods() const override { return table(); }
  static const MethodTable& table() {
    static const MethodTable t = [] {
      MethodTable m(ConfigDataBackend::methodTable());
      m.add<&Hidden::secret>("secret_method").add<&Hidden::secret>("_private");
      m.describe("secret_method", [](MethodDescription d) { return no_export(std::move(d)); });
      return m;
    }();
    return t;
  }
  Value secret() { return Value("secret"); }
};

std::vector<std::string> names_of(const List& interface) {
  std::vector<std::string> out;
  for (const Value& r : interface) out.push_back(r.as_map().at("name").text());
  return out;
}

TEST(ForwardingLayer, PublishesTheWrappedRecordsAndKeepsItsOwnMethods) {
  MemoryBackend store;
  ExtendedBackend one(&store);
  ExtendedBackend two(&one);
  const List plain = store.backend_getInterface();
  const List wrapped = two.backend_getInterface();
  EXPECT_EQ(names_of(plain), names_of(wrapped));
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (!plain[i].as_map().at("name").text().starts_with("backend_")) {
      EXPECT_EQ(json_encode(plain[i]), json_encode(wrapped[i]));
    }
  }
  EXPECT_EQ(json_encode(Value(two.backend_info())), R"({"vemoVersion":"4.3.10.8"})");
  // Defaults of the wrapped record: no arguments through two layers.
  store.seed(vemocommon::objects::VemoClient("c1.example.org"));
  EXPECT_EQ(node_list(two.call("host_getObjects")).size(), 1u);
  EXPECT_EQ(store.filtersOf("host").back().size(), 0u);
  EXPECT_EQ(two._getContext(), &one);

  OwnLayer keep(&store, true), replace(&store, false);
  EXPECT_EQ(keep.call("backend_getSystemConfiguration").value(), Value("layer"));
  EXPECT_TRUE(replace.call("backend_getSystemConfiguration").value().is_map());
}

TEST(ForwardingLayer, NoExportAndPrivateMethodsStayBelow) {
  Hidden store;
  ExtendedBackend layer(&store);
  EXPECT_EQ(store.call("secret_method").value(), Value("secret"));
  EXPECT_THROW(layer.call("secret_method"), vemocommon::AttributeError);
  EXPECT_THROW(layer.call("_private"), vemocommon::AttributeError);
  for (const auto& name : names_of(layer.backend_getInterface()))
    EXPECT_TRUE(name != "secret_method" && name != "_private") << name;
}

TEST(ForwardingLayer, OptionsExitAndTheDispatcherWalk) {
  MemoryBackend store;
  ExtendedBackend one(&store), two(&one);
  two.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
  EXPECT_FALSE(store.options().get("additionalReferentialIntegrityChecks").as_bool());
  EXPECT_EQ(json_encode(Value(two.backend_getOptions())),
            R"({"additionalReferentialIntegrityChecks":false})");
  EXPECT_EQ(two._get_backend_dispatcher(), nullptr);
  store.dispatcher = true;
  EXPECT_EQ(two._get_backend_dispatcher(), &store);
  ExtendedBackend empty(nullptr);
  EXPECT_NO_THROW(empty.backend_exit());
  EXPECT_NO_THROW(two.backend_exit());
}

TEST(ForwardingLayer, SignatureAndArgumentTexts) {
  MemoryBackend store;
  const auto [signature, args] =
      get_function_signature_and_args(store.findMethod("host_getObjects")->description());
  EXPECT_EQ(signature, "(attributes=[], **filter)");
  EXPECT_EQ(args, "attributes=attributes, **filter");
  const auto info =
      get_function_signature_and_args(store.findMethod("backend_info")->description());
  EXPECT_EQ(info.first, "()");
  EXPECT_EQ(info.second, "");
}

// A layer that records every method called through it: as the store's context it sees the
// look-ups and cascades of the storage contract in their order.
class Tracing : public ExtendedBackend {
 public:
  using ExtendedBackend::ExtendedBackend;
  Node _executeMethod(std::string_view name, const BoundCall& call) override {
    calls.emplace_back(name);
    return ExtendedBackend::_executeMethod(name, call);
  }
  std::vector<std::string> calls;
};

struct Traced {
  Traced() : layer(&store) { store._setContext(&layer); }
  MemoryBackend store;
  Tracing layer;
};

TEST(StorageCascades, ClientDeleteRunsTheSevenStepsInOrder) {
  Traced t;
  using namespace vemocommon::objects;
  t.store.seed(VemoClient("c1.example.org"));
  t.store.seed(LicenseContract("contract"));
  t.store.seed(RetailSoftwareLicense::named(Map{{"id", Value("lic")},
                                                {"licenseContractId", Value("contract")},
                                                {"boundToHost", Value("c1.example.org")}}));
  t.store.seed(ProductOnClient("p", "localboot", "c1.example.org"));
  t.layer.call("host_deleteObjects", {Node(VemoClient("c1.example.org"))});
  EXPECT_EQ(
      t.layer.calls,
      (std::vector<std::string>{
          "host_deleteObjects", "objectToGroup_getObjects", "objectToGroup_deleteObjects",
          "productOnClient_getObjects", "productOnClient_deleteObjects",
          "productPropertyState_getObjects", "productPropertyState_deleteObjects",
          "configState_getObjects", "configState_deleteObjects", "auditSoftwareOnClient_getObjects",
          "auditSoftwareOnClient_deleteObjects", "auditHardwareOnHost_getObjects",
          "auditHardwareOnHost_deleteObjects", "licenseOnClient_getObjects",
          "licenseOnClient_deleteObjects", "softwareLicense_getObjects",
          "softwareLicense_insertObject", "licenseContract_getObjects"}));
  EXPECT_TRUE(t.store.stored("host").empty());
  EXPECT_TRUE(t.store.stored("productOnClient").empty());
  EXPECT_TRUE(t.store.stored("softwareLicense").at(0).get("boundToHost").is_null());
}

TEST(StorageCascades, ProductGroupLinksGoWithTheLastVersionOnly) {
  Traced t;
  using namespace vemocommon::objects;
  t.store.seed(LocalbootProduct("p", "1.0", "1"));
  t.store.seed(LocalbootProduct("p", "2.0", "1"));
  t.store.seed(ObjectToGroup("ProductGroup", "g", "p"));
  t.store.seed(ProductOnClient("p", "localboot", "c1.example.org"));
  t.store.seed(ProductOnDepot("p", "localboot", "1.0", "1", "depot.example.org"));
  t.layer.call("product_deleteObjects", {Node(LocalbootProduct("p", "1.0", "1"))});
  EXPECT_EQ(t.store.stored("objectToGroup").size(), 1u);
  EXPECT_EQ(t.store.stored("productOnClient").size(), 1u);
  EXPECT_TRUE(t.store.stored("productOnDepot").empty());
  t.layer.call("product_deleteObjects", {Node(LocalbootProduct("p", "2.0", "1"))});
  EXPECT_TRUE(t.store.stored("objectToGroup").empty());
  EXPECT_TRUE(t.store.stored("productOnClient").empty());
}

TEST(StorageCascades, RefusalsAndWhatStaysDeleted) {
  Traced t;
  using namespace vemocommon::objects;
  t.store.seed(LicensePool("pool"));
  t.store.seed(RetailSoftwareLicense("lic", "contract"));
  t.store.seed(SoftwareLicenseToLicensePool("lic", "pool"));
  t.store.seed(LicenseOnClient("lic", "pool", "c1.example.org"));
  EXPECT_EQ(support::error_of<vemocommon::BackendReferentialIntegrityError>(
                [&] { t.layer.call("licensePool_deleteObjects", {Node(LicensePool("pool"))}); }),
            "Backend referential integrity error: Refusing to delete license pool(s) ['pool'], "
            "one ore more licenses/keys refer to pool: "
            "[<SoftwareLicenseToLicensePool(softwareLicenseId='lic', licensePoolId='pool')>]");
  EXPECT_TRUE(support::error_of<vemocommon::BackendReferentialIntegrityError>([&] {
                t.layer.call("softwareLicense_deleteObjects",
                             {Node(RetailSoftwareLicense("lic", "contract"))});
              })
                  .starts_with("Backend referential integrity error: Refusing to delete "
                               "softwareLicenseToLicensePool(s), one ore more licenses in use: "
                               "[<LicenseOnClient("));
  EXPECT_EQ(t.store.stored("licensePool").size(), 1u);
  // Nothing deleted a list of no licences.
  t.layer.calls.clear();
  t.layer.call("softwareLicense_deleteObjects", {Node(Value(List{}))});
  EXPECT_EQ(t.layer.calls, std::vector<std::string>{"softwareLicense_deleteObjects"});
}

vemocommon::objects::ProductOnClient poc(const char* status, const Value& packageVersion) {
  return vemocommon::objects::ProductOnClient::named(Map{{"productId", Value("p")},
                                                         {"productType", Value("LocalbootProduct")},
                                                         {"clientId", Value("c1.example.org")},
                                                         {"installationStatus", Value(status)},
                                                         {"productVersion", Value("1.0")},
                                                         {"packageVersion", packageVersion}});
}

TEST(StorageChecks, InsertRulesAlwaysAndUnderIntegrity) {
  using namespace vemocommon::objects;
  MemoryBackend store;
  store.call("productOnClient_insertObject", {Node(poc("not_installed", "1"))});
  EXPECT_TRUE(store.stored("productOnClient").at(0).get("productVersion").is_null());
  store.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
  EXPECT_EQ(support::error_of<vemocommon::BackendReferentialIntegrityError>([&] {
              store.call("productOnClient_insertObject", {Node(poc("installed", Value()))});
            }),
            "Backend referential integrity error: Cannot set installationStatus for product "
            "'p', client 'c1.example.org' to 'installed' without productVersion and "
            "packageVersion");
  // Integrity checks off: unknown config and product are taken.
  EXPECT_NO_THROW(
      store.call("configState_insertObject", {Node(ConfigState("nosuch", "c1.example.org"))}));
  EXPECT_NO_THROW(store.call("productProperty_insertObject",
                             {Node(UnicodeProductProperty("nosuch", "1.0", "1", "prop"))}));
  store.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(true)}}));
  EXPECT_EQ(support::error_of<vemocommon::BackendReferentialIntegrityError>([&] {
              store.call("configState_insertObject", {Node(ConfigState("other", "c.example.org"))});
            }),
            "Backend referential integrity error: Config with id 'other' not found");
  EXPECT_EQ(support::error_of<vemocommon::BackendReferentialIntegrityError>([&] {
              store.call("productProperty_insertObject",
                         {Node(UnicodeProductProperty("nosuch", "1.0", "1", "prop"))});
            }),
            "Backend referential integrity error: Product with id 'nosuch', productVersion '1.0', "
            "packageVersion '1' not found");
  auto noContract = std::make_shared<BaseObject>(RetailSoftwareLicense("l2", "c"));
  noContract->set_raw("licenseContractId", Value());
  EXPECT_EQ(support::error_of<vemocommon::BackendBadValueError>(
                [&] { store.call("softwareLicense_insertObject", {Node(noContract)}); }),
            "Backend bad value error: License contract missing");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] {
              store.call("auditHardwareOnHost_insertObject",
                         {Node(Value(Map{{"type", Value("AuditHardwareOnHost")},
                                         {"hardwareClass", Value("NOSUCH_CLASS")},
                                         {"hostId", Value("c.example.org")}}))});
            }),
            "Attributes for hardware class 'NOSUCH_CLASS' not found, please check hwaudit.conf");
}

}  // namespace

namespace {

TEST(StorageCascades, DepotsGroupsConfigsAndHardware) {
  using namespace vemocommon::objects;
  Traced t;
  t.store.seed(VemoDepotserver("depot2.example.org"));
  t.store.seed(ProductOnDepot("p", "localboot", "1.0", "1", "depot2.example.org"));
  t.store.seed(ProductOnClient("p", "localboot", "c1.example.org"));
  t.store.seed(HostGroup("g"));
  t.store.seed(ObjectToGroup("HostGroup", "g", "c1.example.org"));
  t.store.seed(ObjectToGroup("ProductGroup", "g", "p"));
  t.store.seed(UnicodeConfig("cfg"));
  t.store.seed(ConfigState("cfg", "c1.example.org"));
  t.layer.call("host_deleteObjects", {Node(VemoDepotserver("depot2.example.org"))});
  EXPECT_TRUE(t.store.stored("productOnDepot").empty());
  EXPECT_EQ(t.store.stored("productOnClient").size(), 1u);
  t.layer.call("group_deleteObjects", {Node(HostGroup("g"))});
  ASSERT_EQ(t.store.stored("objectToGroup").size(), 1u);
  EXPECT_EQ(t.store.stored("objectToGroup")[0].get("groupType").text(), "ProductGroup");
  t.layer.call("config_deleteObjects", {Node(UnicodeConfig("cfg"))});
  EXPECT_TRUE(t.store.stored("configState").empty());
  EXPECT_EQ(json_encode(t.layer.call("backend_getSystemConfiguration").value()),
            R"({"log":{"size_limit":5000000,"keep_rotated":0,"types":["bootimage",)"
            R"("clientconnect","instlog","vemoconfd","userlogin","winpe"]}})");
}

TEST(StorageChecks, ReferencesOfInserts) {
  using namespace vemocommon::objects;
  MemoryBackend store;
  struct Case {
    BaseObject object;
    std::string error;
  } cases[] = {
      {HostGroup::named(Map{{"id", Value("g2")}, {"parentGroupId", Value("x")}}),
       "Backend referential integrity error: Parent group 'x' of group 'g2' not found"},
      {ProductPropertyState("p", "prop", "c1.example.org"),
       "Backend referential integrity error: ProductProperty with id 'prop' for product 'p' "
       "not found"},
      {SoftwareLicenseToLicensePool("l", "pool"),
       "Backend referential integrity error: Software license with id 'l' not found"},
      {ProductDependency("p", "1.0", "1", "setup", "q"),
       "Backend bad value error: Either a required action or a required installation status "
       "must be given"},
  };
  for (const auto& c : cases) {
    const std::string prefix = c.object.getBackendMethodPrefix();
    EXPECT_EQ(support::error_of<vemocommon::VemoError>(
                  [&] { store.call(prefix + "_insertObject", {Node(c.object)}); }),
              c.error);
    EXPECT_TRUE(store.stored(prefix).empty()) << prefix;
  }
  store.seed(RetailSoftwareLicense("l", "contract"));
  EXPECT_EQ(support::error_of<vemocommon::VemoError>([&] {
              store.call("softwareLicenseToLicensePool_insertObject",
                         {Node(SoftwareLicenseToLicensePool("l", "pool"))});
            }),
            "Backend referential integrity error: License with id 'pool' not found");
  store.seed(LocalbootProduct("p", "1.0", "1"));
  EXPECT_EQ(support::error_of<vemocommon::VemoError>([&] {
              store.call("productOnDepot_updateObject",
                         {Node(ProductOnDepot("p", "localboot", "2.0", "1", "d.example.org"))});
            }),
            "Backend referential integrity error: Product with id 'p', productVersion '2.0', "
            "packageVersion '1' not found");
  // Defaults are filled on insert: a client gets its host key.
  store.call("host_insertObject",
             {Node(Value(Map{{"type", Value("VemoClient")}, {"id", Value("c9.example.org")}}))});
  EXPECT_EQ(store.stored("host").at(0).get("vemoHostKey").text().size(), 32u);
}

}  // namespace

namespace {

TEST(ForwardingLayer, TheFirstCallFixesTheInstanceMethods) {
  MemoryBackend store;
  ExtendedBackend layer(&store);
  layer._createInstanceMethods();  // while it is being built: allowed again
  layer.call("backend_info");
  EXPECT_THROW(layer._createInstanceMethods(), vemocommon::RuntimeError);
  EXPECT_EQ(layer.call("backend_info").value().display(), "{'vemoVersion': '4.3.10.8'}");
}

}  // namespace
