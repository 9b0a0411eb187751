// The API layer's group and licence families, licence assignment, the inventory rules and the
// host creates and renames, over the stores of the API table. The file backend keeps no licence
// records: licence cases run over the stores that do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "support/api_stores.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/utils/json.hpp"

namespace families_test {

using namespace VEMO::Backend;
using support::error_of;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_encode;

using support::kw;
using support::obj;
using support::texts;

// Every record of every logger, at the highest level, for the test's span.
struct RootCapture {
  RootCapture() : handler(std::make_shared<support::CaptureHandler>()) {
    // Other tests leave loggers quieter or cut off from the root: every one is opened up.
    for (auto* l : vemocommon::logging::get_all_loggers()) {
      levels.push_back({l, l->level(), l->propagate()});
      l->set_level(vemocommon::logging::SECRET);
      l->set_propagate(true);
    }
    vemocommon::logging::logger().add_handler(handler);
  }
  ~RootCapture() {
    vemocommon::logging::logger().remove_handler(handler);
    for (const auto& [l, level, propagate] : levels) {
      l->set_level(level);
      l->set_propagate(propagate);
    }
  }
  bool has(const std::string& line) const {
    for (const auto& r : handler->records)
      if (r.get_message() == line) return true;
    return false;
  }
  std::shared_ptr<support::CaptureHandler> handler;
  std::vector<std::tuple<vemocommon::logging::VEMOLogger*, int, bool>> levels;
};

class Families : public ::testing::TestWithParam<support::Store> {
 protected:
  void SetUp() override {
    store = GetParam().make(keep);
    layer = std::make_unique<ExtendedConfigDataBackend>(store.get());
  }
  bool licences() const { return GetParam().name != "File"; }
  // A new store and layer, for tables that need one per case.
  void fresh() {
    layer.reset();
    store.reset();
    keep.reset();
    SetUp();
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
  void client(const char* id) {
    insert("host", obj({{"type", Value("VemoClient")}, {"id", Value(id)}}));
  }
  // Product p 1-1 on the depot, with an editable property `propertyId` (extra attributes given).
  void productOn(const char* depot, const char* propertyId, const Map& property = {}) {
    insert("product", obj({{"type", Value("LocalbootProduct")},
                           {"id", Value("p")},
                           {"productVersion", Value("1")},
                           {"packageVersion", Value("1")}}));
    insert("productOnDepot", obj({{"productId", Value("p")},
                                  {"productType", Value("LocalbootProduct")},
                                  {"productVersion", Value("1")},
                                  {"packageVersion", Value("1")},
                                  {"depotId", Value(depot)}}));
    Value prop = obj({{"type", Value("UnicodeProductProperty")},
                      {"productId", Value("p")},
                      {"productVersion", Value("1")},
                      {"packageVersion", Value("1")},
                      {"propertyId", Value(propertyId)},
                      {"editable", Value(true)}});
    for (const auto& [k, v] : property) prop.as_map_mut().set(k.str(), v);
    insert("productProperty", prop);
  }
  std::shared_ptr<void> keep;
  std::unique_ptr<Backend> store;
  std::unique_ptr<ExtendedConfigDataBackend> layer;
};

INSTANTIATE_TEST_SUITE_P(Stores, Families,
                         ::testing::ValuesIn(support::apiStores(support::hwauditOptions())),
                         [](const auto& info) { return info.param.name; });

// ---- groups and licences: the log texts

TEST_P(Families, CreateAndUpdateLogTheirFamilysTexts) {
  client("c1.example.org");
  struct Case {
    const char* prefix;
    Value object;
    const char* create;
    const char* update;
    const char* absent;
    bool licence;
  };
  const std::vector<Case> cases = {
      {"group", obj({{"type", Value("HostGroup")}, {"id", Value("g1")}}), "Creating group '%s'",
       "Updating group '%s'", "Group '%s' does not exist, creating", false},
      {"objectToGroup",
       obj({{"groupType", Value("HostGroup")},
            {"groupId", Value("g1")},
            {"objectId", Value("c1.example.org")}}),
       "Creating objectToGroup %s", "Updating objectToGroup %s",
       "ObjectToGroup %s does not exist, creating", false},
      {"licenseContract", obj({{"id", Value("lc1")}}), "Creating licenseContract %s",
       "Updating licenseContract '%s'", "LicenseContract %s does not exist, creating", true},
      {"softwareLicense",
       obj({{"type", Value("RetailSoftwareLicense")},
            {"id", Value("sl1")},
            {"licenseContractId", Value("lc1")}}),
       "Creating softwareLicense '%s'", "Updating softwareLicense '%s'",
       "ProducSoftwareLicenset %s does not exist, creating", true},
      {"licensePool", obj({{"id", Value("pool1")}}), "Creating licensePool '%s'",
       "Updating licensePool '%s'", "LicensePool %s does not exist, creating", true},
      {"softwareLicenseToLicensePool",
       obj({{"softwareLicenseId", Value("sl1")}, {"licensePoolId", Value("pool1")}}),
       "Creating softwareLicenseToLicensePool %s", "Updating %s",
       "SoftwareLicenseToLicensePool %s does not exist, creating", true},
      {"licenseOnClient",
       obj({{"softwareLicenseId", Value("sl1")},
            {"licensePoolId", Value("pool1")},
            {"clientId", Value("c1.example.org")}}),
       "Creating licenseOnClient %s", "Updating licenseOnClient %s",
       "LicenseOnClient %s does not exist, creating", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    if (c.licence && !licences()) continue;
    const auto text = [&](const char* pattern) {
      const auto object = force_object(Node(c.object), findObjectType(c.prefix)->class_name);
      std::string line = pattern;
      line.replace(line.find("%s"), 2, object->str());
      return line;
    };
    RootCapture log;
    // Absent first (the update inserts), then a create of what exists, then an update of it.
    call(std::string(c.prefix) + "_updateObjects", {Node(c.object)});
    EXPECT_TRUE(log.has(text(c.update)));
    EXPECT_TRUE(log.has(text(c.absent)));
    call(std::string(c.prefix) + "_createObjects", {Node(c.object)});
    EXPECT_TRUE(log.has(text(c.create)));
    EXPECT_EQ(objects(c.prefix).size(), 1u);
  }
}

// ---- licence assignment

class Licences : public Families {};
INSTANTIATE_TEST_SUITE_P(Stores, Licences, ::testing::ValuesIn([] {
                           auto all = support::apiStores(support::hwauditOptions());
                           std::erase_if(all, [](const auto& s) { return s.name == "File"; });
                           return all;
                         }()),
                         [](const auto& info) { return info.param.name; });

// One licence of a pool: its limit, the host it is bound to, its key in the pool, and the
// clients that already use it.
struct Licence {
  const char* id;
  int64_t max;
  const char* bound;
  const char* key;
  std::vector<const char*> usedBy;
};
struct ChoiceCase {
  const char* name;
  std::vector<Licence> pool;
  const char* client;
  const char* licence;            // the licence handed out, or nullptr when the call fails
  std::vector<const char*> keys;  // the keys it may carry ("" for none)
  const char* error;
};

TEST_P(Licences, TheChoiceFollowsTheOrder) {
  const std::vector<ChoiceCase> cases = {
      {"bound to the client wins over free ones, even when used up",
       {{"free", 0, nullptr, "K-FREE", {}},
        {"mine", 1, "a.example.org", "K-MINE", {"b.example.org"}}},
       "a.example.org",
       "mine",
       {"K-MINE"},
       nullptr},
      {"bound elsewhere is never given",
       {{"other", 0, "a.example.org", "K-O", {}}},
       "b.example.org",
       nullptr,
       {},
       "License missing error: No license available for pool 'pool' and client 'b.example.org', "
       "or all remaining licenses are bound to a different host."},
      {"the first free one in the store's order",
       {{"l1", 1, nullptr, "K1", {"x.example.org"}},
        {"l2", 2, nullptr, "K2", {"x.example.org"}},
        {"l3", 0, nullptr, "K3", {}}},
       "b.example.org",
       "l2",
       {"K2"},
       nullptr},
      {"no limit serves any number of clients",
       {{"site", 0, nullptr, "", {"x.example.org", "y.example.org", "z.example.org"}}},
       "b.example.org",
       "site",
       {""},
       nullptr},
      {"exhausted",
       {{"retail", 1, nullptr, "K-R", {"x.example.org"}}},
       "b.example.org",
       nullptr,
       {},
       "License missing error: No license available for pool 'pool' and client 'b.example.org', "
       "or all remaining licenses are bound to a different host."},
      {"a licence without a key takes one of the others' keys",
       {{"keyed1", 1, nullptr, "K-A", {"x.example.org"}},
        {"keyed2", 1, nullptr, "K-B", {"y.example.org"}},
        {"bare", 0, nullptr, "", {}}},
       "b.example.org",
       "bare",
       {"K-A", "K-B"},
       nullptr},
      {"an empty pool",
       {},
       "b.example.org",
       nullptr,
       {},
       "License missing error: No licenses in pool 'pool'"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const char* h :
         {"a.example.org", "b.example.org", "x.example.org", "y.example.org", "z.example.org"})
      client(h);
    insert("licenseContract", obj({{"id", Value("lc")}}));
    insert("licensePool", obj({{"id", Value("pool")}}));
    for (const Licence& l : c.pool) {
      insert("softwareLicense", obj({{"type", Value("VolumeSoftwareLicense")},
                                     {"id", Value(l.id)},
                                     {"licenseContractId", Value("lc")},
                                     {"maxInstallations", Value(l.max)},
                                     {"boundToHost", l.bound ? Value(l.bound) : Value()}}));
      insert("softwareLicenseToLicensePool", obj({{"softwareLicenseId", Value(l.id)},
                                                  {"licensePoolId", Value("pool")},
                                                  {"licenseKey", Value(l.key)}}));
      for (const char* user : l.usedBy)
        insert("licenseOnClient", obj({{"softwareLicenseId", Value(l.id)},
                                       {"licensePoolId", Value("pool")},
                                       {"clientId", Value(user)}}));
    }
    const std::size_t before = objects("licenseOnClient").size();
    ObjectPtr got;
    const std::string error = error_of<vemocommon::Error>([&] {
      got = call("licenseOnClient_getOrCreateObject", {Node(Value(c.client))},
                 kw({{"licensePoolId", Value("pool")}}))
                .object();
    });
    if (!c.licence) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(objects("licenseOnClient").size(), before);
      continue;
    }
    ASSERT_EQ(error, "<no error>");
    EXPECT_EQ(got->get("softwareLicenseId"), Value(c.licence));
    const std::string key = got->get("licenseKey").text();
    EXPECT_NE(std::find(c.keys.begin(), c.keys.end(), key), c.keys.end()) << key;
    const auto stored = objects("licenseOnClient", Map{{"clientId", Value(c.client)}});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->get("softwareLicenseId"), Value(c.licence));
    EXPECT_EQ(stored[0]->get("licenseKey").text(), key);
    // Asked again, the client keeps its licence and nothing is written.
    const auto again = call("licenseOnClient_getOrCreateObject", {Node(Value(c.client))},
                            kw({{"licensePoolId", Value("pool")}}))
                           .object();
    EXPECT_EQ(again->get("softwareLicenseId"), Value(c.licence));
    EXPECT_EQ(objects("licenseOnClient").size(), before + 1);
  }
}

TEST_P(Licences, ThePoolIsFoundByProductOrSoftwareId) {
  client("a.example.org");
  insert("licenseContract", obj({{"id", Value("lc")}}));
  for (const char* pool : {"p-office", "p-cad", "p-cad2"}) {
    insert("licensePool", obj({{"id", Value(pool)},
                               {"productIds", pool == std::string("p-office") ? texts({"office"})
                                                                              : texts({"cad"})}}));
    insert("softwareLicense", obj({{"type", Value("VolumeSoftwareLicense")},
                                   {"id", Value(std::string("sl-") + pool)},
                                   {"licenseContractId", Value("lc")},
                                   {"maxInstallations", Value(int64_t{0})}}));
    insert("softwareLicenseToLicensePool",
           obj({{"softwareLicenseId", Value(std::string("sl-") + pool)},
                {"licensePoolId", Value(pool)}}));
  }
  const auto sw = [&](const char* name, const char* wsid, const char* pool) {
    const Value s = obj({{"name", Value(name)},
                         {"version", Value("1")},
                         {"subVersion", Value("")},
                         {"language", Value("")},
                         {"architecture", Value("x64")},
                         {"windowsSoftwareId", Value(wsid)}});
    insert("auditSoftware", s);
    Value mapped = s;
    mapped.as_map_mut().erase("windowsSoftwareId");
    mapped.as_map_mut().set("licensePoolId", Value(pool));
    insert("auditSoftwareToLicensePool", mapped);
  };
  // The object model keeps software ids lower-cased; the look-up finds them either way.
  sw("word", "{W}", "p-office");
  sw("excel", "{w}", "p-office");
  sw("cad-a", "{C}", "p-cad");
  sw("cad-b", "{C}", "p-cad2");
  const auto pool_of = [&](CallKwargs by) {
    std::string pool;
    const std::string error = error_of<vemocommon::Error>([&] {
      pool = call("licenseOnClient_getOrCreateObject", {Node(Value("a.example.org"))}, by)
                 .object()
                 ->get("licensePoolId")
                 .text();
    });
    return error == "<no error>" ? pool : error;
  };
  EXPECT_EQ(pool_of(kw({{"productId", Value("office")}})), "p-office");
  EXPECT_EQ(pool_of(kw({{"windowsSoftwareId", Value("{W}")}})), "p-office");
  EXPECT_EQ(pool_of(kw({{"productId", Value("cad")}})),
            "License configuration error: Multiple license pools for product id 'cad', "
            "windowsSoftwareId 'None' found: ['p-cad', 'p-cad2']");
  EXPECT_EQ(pool_of(kw({{"windowsSoftwareId", Value("{C}")}})),
            "License configuration error: Multiple license pools for product id 'None', "
            "windowsSoftwareId '{C}' found: ['p-cad', 'p-cad2']");
  EXPECT_EQ(pool_of(kw({{"productId", Value("nosuch")}})),
            "License configuration error: No license pool for product id 'nosuch', "
            "windowsSoftwareId 'None' found");
  EXPECT_EQ(pool_of(kw({{"licensePoolId", Value("p-none")}})),
            "License configuration error: License pool 'p-none' not found");
  EXPECT_EQ(pool_of({}), "You have to specify one of: licensePoolId, productId, windowsSoftwareId");
}

TEST_P(Licences, KeysNeverReachTheLog) {
  for (const char* h : {"a.example.org", "b.example.org", "c.example.org"}) client(h);
  insert("licenseContract", obj({{"id", Value("lc")}}));
  insert("licensePool", obj({{"id", Value("pool")}}));
  const std::vector<std::tuple<const char*, const char*, const char*>> pool = {
      {"bound", "a.example.org", "KEY-BOUND-1"},
      {"keyed", nullptr, "KEY-FREE-2"},
      {"bare", nullptr, ""}};
  for (const auto& [id, bound, key] : pool) {
    insert("softwareLicense", obj({{"type", Value("RetailSoftwareLicense")},
                                   {"id", Value(id)},
                                   {"licenseContractId", Value("lc")},
                                   {"maxInstallations", Value(int64_t{1})},
                                   {"boundToHost", bound ? Value(bound) : Value()}}));
    insert("softwareLicenseToLicensePool", obj({{"softwareLicenseId", Value(id)},
                                                {"licensePoolId", Value("pool")},
                                                {"licenseKey", Value(key)}}));
  }
  RootCapture log;
  std::set<std::string> handed;
  // Bound, free with its own key, free without one (a random other key), then again.
  for (const char* h : {"a.example.org", "b.example.org", "c.example.org", "c.example.org"})
    handed.insert(call("licenseOnClient_getOrCreateObject", {Node(Value(h))},
                       kw({{"licensePoolId", Value("pool")}}))
                      .object()
                      ->get("licenseKey")
                      .text());
  EXPECT_EQ(handed.count("KEY-BOUND-1"), 1u);
  EXPECT_EQ(handed.count("KEY-FREE-2"), 1u);
  EXPECT_TRUE(log.has("Randomly choosing license key"));
  EXPECT_TRUE(log.has("Using license bound to host: " +
                      objects("softwareLicense", Map{{"id", Value("bound")}})[0]->str()));
  ASSERT_FALSE(log.handler->lines.empty());
  for (const auto& line : log.handler->lines) {
    EXPECT_EQ(line.find("KEY-"), std::string::npos) << line;
  }
}

TEST_P(Licences, APoolOfOneRacedBySixteenClientsHandsOutOne) {
  insert("licenseContract", obj({{"id", Value("lc")}}));
  insert("licensePool", obj({{"id", Value("pool")}}));
  insert("softwareLicense", obj({{"type", Value("RetailSoftwareLicense")},
                                 {"id", Value("only")},
                                 {"licenseContractId", Value("lc")},
                                 {"maxInstallations", Value(int64_t{1})}}));
  insert("softwareLicenseToLicensePool", obj({{"softwareLicenseId", Value("only")},
                                              {"licensePoolId", Value("pool")},
                                              {"licenseKey", Value("KEY-123")}}));
  constexpr int CLIENTS = 16;
  for (int i = 0; i < CLIENTS; ++i) client(("c" + std::to_string(i) + ".example.org").c_str());
  std::atomic<int> ready{0}, won{0}, missing{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < CLIENTS) std::this_thread::yield();
      try {
        layer->call("licenseOnClient_getOrCreateObject",
                    {Node(Value("c" + std::to_string(i) + ".example.org"))},
                    kw({{"licensePoolId", Value("pool")}}));
        ++won;
      } catch (const vemocommon::LicenseMissingError&) {
        ++missing;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(missing.load(), CLIENTS - 1);
  EXPECT_EQ(objects("licenseOnClient").size(), 1u);
}

// An update changes what it sets: the values of a config or product property state that it
// leaves null stay as they are stored.
TEST_P(Families, AnUpdateKeepsStateValuesItLeavesNull) {
  client("h.example.org");
  insert("host", obj({{"type", Value("VemoDepotserver")}, {"id", Value("depot.example.org")}}));
  productOn("depot.example.org", "prop");
  insert("config", obj({{"type", Value("UnicodeConfig")}, {"id", Value("conf")}}));
  insert("configState", obj({{"configId", Value("conf")},
                             {"objectId", Value("h.example.org")},
                             {"values", texts({"a"})}}));
  insert("productPropertyState", obj({{"productId", Value("p")},
                                      {"propertyId", Value("prop")},
                                      {"objectId", Value("h.example.org")},
                                      {"values", texts({"a"})}}));
  store->call("configState_updateObject", {Node(obj({{"configId", Value("conf")},
                                                     {"objectId", Value("h.example.org")},
                                                     {"values", Value()}}))});
  store->call("productPropertyState_updateObject", {Node(obj({{"productId", Value("p")},
                                                              {"propertyId", Value("prop")},
                                                              {"objectId", Value("h.example.org")},
                                                              {"values", Value()}}))});
  for (const char* prefix : {"configState", "productPropertyState"}) {
    const auto states = objects(prefix);
    ASSERT_EQ(states.size(), 1u) << prefix;
    EXPECT_EQ(states[0]->get("values"), texts({"a"})) << prefix;
  }
}

// ---- inventory

// A device of host h: the model and serial tell devices apart, the serial may be null.
Value device(const char* model, const Value& serial, int64_t state) {
  return obj({{"hostId", Value("h.example.org")},
              {"hardwareClass", Value("COMPUTER_SYSTEM")},
              {"name", Value("pc")},
              {"vendor", Value("acme")},
              {"model", Value(model)},
              {"serialNumber", serial},
              {"systemType", Value()},
              {"firstseen", Value("2020-01-01 00:00:00")},
              {"lastseen", Value("2020-01-02 00:00:00")},
              {"state", Value(state)}});
}

TEST_P(Families, HardwareSeenAgainIsStampedAndNullsMatchOnlyNulls) {
  client("h.example.org");
  insert("auditHardwareOnHost", device("m1", Value(), 0));
  insert("auditHardwareOnHost", device("m1", Value("S-1"), 0));
  insert("auditHardwareOnHost", device("m2", Value(), 0));
  // A new inventory: the device with a null serial is seen again, one new device appears.
  EXPECT_TRUE(
      node_list(call("auditHardwareOnHost_updateObjects",
                     {Node(Value(List{device("m1", Value(), 0), device("m3", Value(), 0)}))}))
          .empty());
  const auto all = objects("auditHardwareOnHost");
  EXPECT_EQ(all.size(), 4u);
  for (const auto& d : all) {
    const std::string model = d->get("model").text();
    const bool nullSerial = d->get("serialNumber").is_null();
    SCOPED_TRACE(model + (nullSerial ? " null" : " serial"));
    if (model == "m1" && nullSerial) {
      EXPECT_EQ(d->get("state"), Value(int64_t{1}));
      EXPECT_NE(d->get("lastseen").text(), "2020-01-02 00:00:00");
    } else {
      // Not seen again, or inserted as given.
      EXPECT_EQ(d->get("state"), Value(int64_t{0}));
    }
    if (model == "m2" || (model == "m1" && !nullSerial)) {
      EXPECT_EQ(d->get("lastseen").text(), "2020-01-02 00:00:00");
    }
  }
}

// Obsoleting: the layer's own rule, or the data backend's when it offers one (MySQL removes
// the host's rows instead, and takes a null argument as nothing to do).
TEST_P(Families, ObsoleteHardwareKeepsWhenItWasLastSeen) {
  const bool own = store->findMethod("auditHardwareOnHost_setObsolete") != nullptr;
  for (const char* h : {"h.example.org", "other.example.org"}) client(h);
  insert("auditHardwareOnHost", device("m1", Value(), 1));
  insert("auditHardwareOnHost", device("m2", Value("S-2"), 1));
  Value elsewhere = device("m1", Value(), 1);
  elsewhere.as_map_mut().set("hostId", Value("other.example.org"));
  insert("auditHardwareOnHost", elsewhere);
  call("auditHardwareOnHost_setObsolete", {Node(Value("h.example.org"))});
  const auto mine = objects("auditHardwareOnHost", Map{{"hostId", Value("h.example.org")}});
  if (own) {
    EXPECT_TRUE(mine.empty());
  } else {
    EXPECT_EQ(mine.size(), 2u);
    for (const auto& d : mine) {
      EXPECT_EQ(d->get("state"), Value(int64_t{0})) << d->str();
      EXPECT_EQ(d->get("lastseen").text(), "2020-01-02 00:00:00");
    }
  }
  const auto theirs = objects("auditHardwareOnHost", Map{{"hostId", Value("other.example.org")}});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]->get("state"), Value(int64_t{1}));
}

TEST_P(Families, ObsoleteSoftwareIsDeletedPerClientOrEverywhere) {
  const bool own = store->findMethod("auditSoftwareOnClient_setObsolete") != nullptr;
  for (const char* h : {"a.example.org", "b.example.org"}) {
    client(h);
    for (const char* name : {"s1", "s2"})
      insert("auditSoftwareOnClient", obj({{"name", Value(name)},
                                           {"version", Value("1")},
                                           {"subVersion", Value("")},
                                           {"language", Value("")},
                                           {"architecture", Value("x64")},
                                           {"clientId", Value(h)}}));
  }
  call("auditSoftwareOnClient_setObsolete", {Node(Value("a.example.org"))});
  EXPECT_TRUE(objects("auditSoftwareOnClient", Map{{"clientId", Value("a.example.org")}}).empty());
  EXPECT_EQ(objects("auditSoftwareOnClient").size(), 2u);
  call("auditSoftwareOnClient_setObsolete", {Node(Value())});
  EXPECT_EQ(objects("auditSoftwareOnClient").size(), own ? 2u : 0u);
}

// ---- hosts

TEST_P(Families, TypedHostCreatesAndDeleteOfAll) {
  setenv("VEMO_HOST_ID", "srv.test.local", 1);
  call("host_createVemoClient", {Node(Value("c.example.org"))},
       kw({{"hardwareAddress", Value("00:11:22:33:44:55")}, {"description", Value("d")}}));
  call("host_createVemoDepotserver", {Node(Value("d.example.org"))},
       kw({{"depotRemoteUrl", Value("smb://d/vemo_depot")}, {"isMasterDepot", Value(true)}}));
  // The file backend keeps only its own server as config server.
  call("host_createVemoConfigserver", {Node(Value("srv.test.local"))});
  std::map<std::string, std::string> types;
  for (const auto& h : objects("host")) types[h->get("id").text()] = h->getType();
  EXPECT_EQ(types["c.example.org"], "VemoClient");
  EXPECT_EQ(types["d.example.org"], "VemoDepotserver");
  EXPECT_EQ(types["srv.test.local"], "VemoConfigserver");
  EXPECT_EQ(objects("host", Map{{"id", Value("c.example.org")}})[0]->get("hardwareAddress"),
            Value("00:11:22:33:44:55"));
  call("host_delete", {Node(Value("d.example.org"))});
  EXPECT_EQ(objects("host").size(), types.size() - 1);
  if (GetParam().name != "File") {  // the file backend cannot delete its own server's record
    call("host_delete", {Node(Value())});
    EXPECT_TRUE(objects("host").empty());
  }
}

TEST_P(Families, ARenamedClientTakesAllItsRecordsAlong) {
  const char* OLD = "old.test.local";
  const char* NEW = "new.test.local";
  insert("host", obj({{"type", Value("VemoDepotserver")},
                      {"id", Value("depot.test.local")},
                      {"isMasterDepot", Value(true)}}));
  insert("host", obj({{"type", Value("VemoClient")},
                      {"id", Value(OLD)},
                      {"hardwareAddress", Value("00:aa:bb:cc:dd:ee")},
                      {"vemoHostKey", Value("0123456789abcdef0123456789abcdef")}}));
  for (const char* g : {"g1", "g2"}) {
    insert("group", obj({{"type", Value("HostGroup")}, {"id", Value(g)}}));
    insert(
        "objectToGroup",
        obj({{"groupType", Value("HostGroup")}, {"groupId", Value(g)}, {"objectId", Value(OLD)}}));
  }
  productOn("depot.test.local", "prop");
  insert("config", obj({{"type", Value("UnicodeConfig")},
                        {"id", Value("clientconfig.depot.id")},
                        {"defaultValues", texts({"depot.test.local"})}}));
  insert("config", obj({{"type", Value("UnicodeConfig")}, {"id", Value("cfg")}}));
  insert("productOnClient", obj({{"productId", Value("p")},
                                 {"productType", Value("LocalbootProduct")},
                                 {"clientId", Value(OLD)},
                                 {"installationStatus", Value("installed")},
                                 {"productVersion", Value("1")},
                                 {"packageVersion", Value("1")},
                                 {"modificationTime", Value("2020-01-01 00:00:00")}}));
  insert("productPropertyState", obj({{"productId", Value("p")},
                                      {"propertyId", Value("prop")},
                                      {"objectId", Value(OLD)},
                                      {"values", texts({"v"})}}));
  insert("configState",
         obj({{"configId", Value("cfg")}, {"objectId", Value(OLD)}, {"values", texts({"x"})}}));
  insert("auditSoftwareOnClient", obj({{"name", Value("s")},
                                       {"version", Value("1")},
                                       {"subVersion", Value("")},
                                       {"language", Value("")},
                                       {"architecture", Value("x64")},
                                       {"clientId", Value(OLD)}}));
  insert("auditHardwareOnHost", obj({{"hostId", Value(OLD)},
                                     {"hardwareClass", Value("KEYBOARD")},
                                     {"name", Value("kbd")},
                                     {"state", Value(int64_t{1})}}));
  if (licences()) {
    insert("licenseContract", obj({{"id", Value("lc")}}));
    insert("licensePool", obj({{"id", Value("pool")}}));
    insert("softwareLicense", obj({{"type", Value("RetailSoftwareLicense")},
                                   {"id", Value("sl")},
                                   {"licenseContractId", Value("lc")},
                                   {"boundToHost", Value(OLD)}}));
    insert("softwareLicenseToLicensePool", obj({{"softwareLicenseId", Value("sl")},
                                                {"licensePoolId", Value("pool")},
                                                {"licenseKey", Value("K")}}));
    insert("licenseOnClient", obj({{"softwareLicenseId", Value("sl")},
                                   {"licensePoolId", Value("pool")},
                                   {"clientId", Value(OLD)}}));
  }
  // Refusals come first and change nothing.
  EXPECT_EQ(error_of<vemocommon::Error>([&] {
              call("host_renameVemoClient", {Node(Value(OLD)), Node(Value("depot.test.local"))});
            }),
            "Backend error: Cannot rename: host 'depot.test.local' already exists");
  EXPECT_EQ(error_of<vemocommon::Error>([&] {
              call("host_renameVemoClient", {Node(Value("no.test.local")), Node(Value(NEW))});
            }),
            "Backend missing data error: Cannot rename: client 'no.test.local' not found");
  EXPECT_EQ(error_of<vemocommon::Error>([&] {
              call("host_renameVemoClient", {Node(Value("depot.test.local")), Node(Value(NEW))});
            }),
            "Backend missing data error: Cannot rename: client 'depot.test.local' not found");
  EXPECT_THROW(call("host_renameVemoClient", {Node(Value(OLD)), Node(Value("not a host"))}),
               vemocommon::ValueError);
  EXPECT_EQ(objects("host", Map{{"id", Value(OLD)}}).size(), 1u);

  call("host_renameVemoClient", {Node(Value(OLD)), Node(Value(NEW))});

  const auto renamed = objects("host", Map{{"id", Value(NEW)}});
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]->get("hardwareAddress"), Value("00:aa:bb:cc:dd:ee"));
  EXPECT_EQ(renamed[0]->get("vemoHostKey"), Value("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(objects("host", Map{{"id", Value(OLD)}}).empty());
  struct Expect {
    const char* prefix;
    const char* attribute;
    std::size_t count;
  };
  std::vector<Expect> expected = {
      {"objectToGroup", "objectId", 2},         {"productOnClient", "clientId", 1},
      {"productPropertyState", "objectId", 1},  {"configState", "objectId", 1},
      {"auditSoftwareOnClient", "clientId", 1}, {"auditHardwareOnHost", "hostId", 1}};
  if (licences()) {
    expected.push_back({"licenseOnClient", "clientId", 1});
    expected.push_back({"softwareLicense", "boundToHost", 1});
  }
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.prefix);
    EXPECT_EQ(objects(e.prefix, Map{{e.attribute, Value(NEW)}}).size(), e.count);
    EXPECT_TRUE(objects(e.prefix, Map{{e.attribute, Value(OLD)}}).empty());
  }
  const auto poc = objects("productOnClient");
  ASSERT_EQ(poc.size(), 1u);
  EXPECT_NE(poc[0]->get("modificationTime").text(), "2020-01-01 00:00:00");
}

TEST_P(Families, ARenamedDepotRewritesValuesUrlsAndMasters) {
  const char* OLD = "depot1.test.local";
  const char* NEW = "store2.test.local";
  insert("host", obj({{"type", Value("VemoDepotserver")},
                      {"id", Value(OLD)},
                      {"isMasterDepot", Value(true)},
                      {"hardwareAddress", Value("00:11:22:33:44:55")},
                      {"depotLocalUrl", Value("file:///var/lib/vemo/depot1.test.local")},
                      {"depotRemoteUrl", Value("smb://depot1.test.local/vemo_depot")},
                      {"repositoryRemoteUrl", Value("webdavs://depot1:4447/repository")},
                      {"repositoryLocalUrl", Value("file:///var/lib/vemo/depot1")}}));
  insert("host", obj({{"type", Value("VemoDepotserver")},
                      {"id", Value("slave.test.local")},
                      {"isMasterDepot", Value(false)},
                      {"masterDepotId", Value(OLD)}}));
  insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("c.test.local")}}));
  productOn(OLD, "where",
            Map{{"possibleValues", texts({"a", OLD, "b"})}, {"defaultValues", texts({OLD})}});
  insert("productPropertyState", obj({{"productId", Value("p")},
                                      {"propertyId", Value("where")},
                                      {"objectId", Value(OLD)},
                                      {"values", texts({OLD, "a"})}}));
  insert("config", obj({{"type", Value("UnicodeConfig")},
                        {"id", Value("clientconfig.depot.id")},
                        {"possibleValues", texts({OLD})},
                        {"defaultValues", texts({OLD})}}));
  insert("config", obj({{"type", Value("UnicodeConfig")},
                        {"id", Value("clientconfig.configserver.url")},
                        {"defaultValues", texts({"https://depot1.test.local:4447/rpc"})}}));
  insert("configState", obj({{"configId", Value("clientconfig.depot.id")},
                             {"objectId", Value("c.test.local")},
                             {"values", texts({OLD})}}));
  insert("group", obj({{"type", Value("HostGroup")}, {"id", Value("g")}}));
  insert(
      "objectToGroup",
      obj({{"groupType", Value("HostGroup")}, {"groupId", Value("g")}, {"objectId", Value(OLD)}}));
  insert("auditHardwareOnHost", obj({{"hostId", Value(OLD)},
                                     {"hardwareClass", Value("KEYBOARD")},
                                     {"name", Value("kbd")},
                                     {"state", Value(int64_t{1})}}));

  EXPECT_EQ(error_of<vemocommon::Error>([&] {
              call("host_renameVemoDepotserver", {Node(Value(OLD)), Node(Value("c.test.local"))});
            }),
            "Backend error: Cannot rename: host 'c.test.local' already exists");
  EXPECT_EQ(error_of<vemocommon::Error>([&] {
              call("host_renameVemoDepotserver", {Node(Value("c.test.local")), Node(Value(NEW))});
            }),
            "Backend missing data error: Cannot rename: depot 'c.test.local' not found");

  call("host_renameVemoDepotserver", {Node(Value(OLD)), Node(Value(NEW))});

  const auto depot = objects("host", Map{{"id", Value(NEW)}});
  ASSERT_EQ(depot.size(), 1u);
  EXPECT_TRUE(objects("host", Map{{"id", Value(OLD)}}).empty());
  EXPECT_EQ(depot[0]->get("hardwareAddress"), Value("00:11:22:33:44:55"));
  EXPECT_EQ(depot[0]->get("depotRemoteUrl"), Value("smb://store2.test.local/vemo_depot"));
  EXPECT_EQ(depot[0]->get("repositoryRemoteUrl"), Value("webdavs://store2:4447/repository"));
  EXPECT_EQ(depot[0]->get("depotLocalUrl"), Value("file:///var/lib/vemo/depot1.test.local"));
  EXPECT_EQ(depot[0]->get("repositoryLocalUrl"), Value("file:///var/lib/vemo/depot1"));
  EXPECT_EQ(objects("productOnDepot", Map{{"depotId", Value(NEW)}}).size(), 1u);
  EXPECT_TRUE(objects("productOnDepot", Map{{"depotId", Value(OLD)}}).empty());
  const auto property = objects("productProperty")[0];
  EXPECT_EQ(json_encode(property->get("possibleValues")), R"(["a","b","store2.test.local"])");
  EXPECT_EQ(json_encode(property->get("defaultValues")), R"(["store2.test.local"])");
  const auto pps = objects("productPropertyState");
  ASSERT_EQ(pps.size(), 1u);
  EXPECT_EQ(pps[0]->get("objectId"), Value(NEW));
  EXPECT_EQ(json_encode(pps[0]->get("values")), R"(["a","store2.test.local"])");
  for (const auto& c : objects("config")) {
    SCOPED_TRACE(c->get("id").text());
    EXPECT_EQ(json_encode(c->get("defaultValues")).find("depot1"), std::string::npos);
  }
  const auto state = objects("configState", Map{{"objectId", Value("c.test.local")}});
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(json_encode(state[0]->get("values")), R"(["store2.test.local"])");
  EXPECT_EQ(objects("host", Map{{"id", Value("slave.test.local")}})[0]->get("masterDepotId"),
            Value(NEW));
  // What the rename does not carry over: group memberships and inventory of the depot.
  EXPECT_TRUE(objects("objectToGroup").empty());
  EXPECT_TRUE(objects("auditHardwareOnHost").empty());

  // A new id that holds the old one: what one step renamed is not renamed again by the next.
  const char* LONGER = "newstore2.test.local";
  call("host_renameVemoDepotserver", {Node(Value(NEW)), Node(Value(LONGER))});
  const auto renamed = objects("host", Map{{"id", Value(LONGER)}});
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]->get("depotRemoteUrl"), Value("smb://newstore2.test.local/vemo_depot"));
  EXPECT_EQ(renamed[0]->get("repositoryRemoteUrl"), Value("webdavs://newstore2:4447/repository"));
  for (const auto& c : objects("config")) {
    SCOPED_TRACE(c->get("id").text());
    const std::string defaults = json_encode(c->get("defaultValues"));
    EXPECT_EQ(defaults.find("newnew"), std::string::npos) << defaults;
    EXPECT_NE(defaults.find(LONGER), std::string::npos) << defaults;
  }
  EXPECT_EQ(json_encode(
                objects("configState", Map{{"objectId", Value("c.test.local")}})[0]->get("values")),
            R"(["newstore2.test.local"])");
}

}  // namespace families_test
