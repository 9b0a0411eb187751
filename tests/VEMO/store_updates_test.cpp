// Updates of stored records over every store: an update never changes the class of a record,
// never makes a record, and leaves alone what it does not carry; no store keeps a record as a
// class that only stands for its subclasses. The file backend keeps no licence records: licence
// cases run over the stores that do.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/api_stores.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace store_updates_test {

using namespace VEMO::Backend;
using support::obj;
using support::texts;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

const char* const FAMILIES[] = {"host",
                                "config",
                                "configState",
                                "product",
                                "productProperty",
                                "productDependency",
                                "productOnClient",
                                "group",
                                "objectToGroup",
                                "licenseContract",
                                "softwareLicense",
                                "licensePool"};

// Every stored record of the families above, by family, class and ident, as its dictionary form.
using Snapshot = std::map<std::string, std::map<std::string, Map>>;

class StoreUpdates : public ::testing::TestWithParam<support::Store> {
 protected:
  void SetUp() override {
    store = GetParam().make(keep);
    insert("host", obj({{"type", Value("VemoClient")}, {"id", Value("c.example.org")}}));
    insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", Value("conf")},
                          {"description", Value("d")},
                          {"possibleValues", texts({"a", "b"})},
                          {"defaultValues", texts({"a"})}}));
    insert("configState", obj({{"configId", Value("conf")},
                               {"objectId", Value("c.example.org")},
                               {"values", texts({"b"})}}));
    insert("product", obj({{"type", Value("LocalbootProduct")},
                           {"id", Value("p")},
                           {"productVersion", Value("1")},
                           {"packageVersion", Value("1")},
                           {"description", Value("d")},
                           {"productClassIds", texts({"cls"})},
                           {"windowsSoftwareIds", texts({"w1"})}}));
    insert("productProperty", obj({{"type", Value("UnicodeProductProperty")},
                                   {"productId", Value("p")},
                                   {"productVersion", Value("1")},
                                   {"packageVersion", Value("1")},
                                   {"propertyId", Value("prop")},
                                   {"description", Value("d")},
                                   {"possibleValues", texts({"x", "y"})},
                                   {"defaultValues", texts({"x"})},
                                   {"editable", Value(true)}}));
    insert("productOnClient", obj({{"productId", Value("p")},
                                   {"productType", Value("LocalbootProduct")},
                                   {"clientId", Value("c.example.org")},
                                   {"installationStatus", Value("installed")},
                                   {"actionRequest", Value("none")},
                                   {"productVersion", Value("1")},
                                   {"packageVersion", Value("1")}}));
    insert("group",
           obj({{"type", Value("HostGroup")}, {"id", Value("g")}, {"description", Value("d")}}));
    insert("objectToGroup", obj({{"groupType", Value("HostGroup")},
                                 {"groupId", Value("g")},
                                 {"objectId", Value("c.example.org")}}));
    if (!licences()) return;
    insert("licenseContract", obj({{"id", Value("lc")}}));
    insert("softwareLicense", obj({{"type", Value("RetailSoftwareLicense")},
                                   {"id", Value("sl")},
                                   {"licenseContractId", Value("lc")},
                                   {"maxInstallations", Value(2)}}));
    insert("licensePool",
           obj({{"id", Value("pool")}, {"description", Value("d")}, {"productIds", texts({"p"})}}));
  }
  bool licences() const { return GetParam().name != "File"; }
  void insert(const std::string& prefix, const Value& object) {
    store->call(prefix + "_insertObject", {Node(object)});
  }
  void update(const std::string& prefix, const Value& object) {
    store->call(prefix + "_updateObject", {Node(object)});
  }
  // Reads every family: a record that a store cannot read back fails the read here.
  Snapshot snapshot() {
    Snapshot out;
    for (const char* prefix : FAMILIES) {
      auto& records = out[prefix];
      for (const auto& o : store->getObjectsOf(prefix, {}, {}))
        records[o->getType() + " " + o->ident_text()] = o->to_hash();
    }
    return out;
  }
  std::shared_ptr<void> keep;
  std::unique_ptr<Backend> store;
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreUpdates, ::testing::ValuesIn(support::apiStores()),
                         [](const auto& info) { return info.param.name; });

// The text of the error of kind E that `f` raises; any other error shows as not of that kind, so
// that one case of a table that fails otherwise does not end the others.
template <typename E, typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("another error: ") + e.what();
  }
  return "<no error>";
}

std::string text_of(const Snapshot& s) {
  std::string out;
  for (const auto& [family, records] : s)
    for (const auto& [ident, hash] : records)
      out += family + " " + ident + " " + vemocommon::utils::json_encode(Value(hash)) + "\n";
  return out;
}

// An object of a sibling class is no instance of the stored record's class: refused as the
// object model refuses it, before anything is written. (An object of the family's class, a map
// without "type", updates the record in its own class: store_calls_test.)
TEST_P(StoreUpdates, AnUpdateByAnObjectOfAnotherClassIsRefusedAndWritesNothing) {
  struct Case {
    const char* prefix;
    Value object;
    const char* stored;
    const char* given;
    bool licence = false;
  };
  const Value product_ident = obj({{"id", Value("p")},
                                   {"productVersion", Value("1")},
                                   {"packageVersion", Value("1")},
                                   {"description", Value("x")}});
  const auto with_type = [](Value object, const char* type) {
    object.as_map_mut().set("type", Value(type));
    return object;
  };
  const Value property = obj({{"productId", Value("p")},
                              {"productVersion", Value("1")},
                              {"packageVersion", Value("1")},
                              {"propertyId", Value("prop")},
                              {"description", Value("x")}});
  const Value license = obj(
      {{"id", Value("sl")}, {"licenseContractId", Value("lc")}, {"maxInstallations", Value(7)}});
  const Value group = obj({{"id", Value("g")}, {"description", Value("x")}});
  const Value host = obj({{"id", Value("c.example.org")}, {"description", Value("x")}});
  const Value config = obj({{"id", Value("conf")}, {"description", Value("x")}});
  const std::vector<Case> cases = {
      {"product", with_type(product_ident, "NetbootProduct"), "LocalbootProduct", "NetbootProduct"},
      {"productProperty", with_type(property, "BoolProductProperty"), "UnicodeProductProperty",
       "BoolProductProperty"},
      {"config", with_type(config, "BoolConfig"), "UnicodeConfig", "BoolConfig"},
      {"group", with_type(group, "ProductGroup"), "HostGroup", "ProductGroup"},
      {"host", with_type(host, "VemoDepotserver"), "VemoClient", "VemoDepotserver"},
      {"softwareLicense", with_type(license, "VolumeSoftwareLicense"), "RetailSoftwareLicense",
       "VolumeSoftwareLicense", true},
  };
  for (const Case& c : cases) {
    if (c.licence && !licences()) continue;
    SCOPED_TRACE(std::string(c.prefix) + " by " + c.given);
    const Snapshot before = snapshot();
    EXPECT_EQ(
        error_text<vemocommon::TypeError>([&] { update(c.prefix, c.object); }),
        std::string("Cannot update instance of ") + c.stored + " with instance of " + c.given);
    EXPECT_EQ(text_of(snapshot()), text_of(before));
  }
}

// A record that is not stored is not made by an update, whatever the family: nothing of it, nor
// of a record that shares side rows with it (Windows software ids belong to every version of a
// product), changes. A file store refuses an update of a host or product file that is missing
// with the system's not-found error.
TEST_P(StoreUpdates, AnUpdateOfARecordNotStoredMakesNoRecord) {
  struct Case {
    const char* prefix;
    Value object;
    bool licence = false;
  };
  const std::vector<Case> cases = {
      {"host", obj({{"type", Value("VemoClient")},
                    {"id", Value("absent.example.org")},
                    {"description", Value("x")}})},
      {"product", obj({{"type", Value("LocalbootProduct")},
                       {"id", Value("p")},
                       {"productVersion", Value("2")},
                       {"packageVersion", Value("2")},
                       {"windowsSoftwareIds", texts({"w9"})}})},
      {"productProperty", obj({{"type", Value("UnicodeProductProperty")},
                               {"productId", Value("p")},
                               {"productVersion", Value("1")},
                               {"packageVersion", Value("1")},
                               {"propertyId", Value("absent")},
                               {"possibleValues", texts({"z"})}})},
      {"productDependency", obj({{"productId", Value("p")},
                                 {"productVersion", Value("1")},
                                 {"packageVersion", Value("1")},
                                 {"productAction", Value("setup")},
                                 {"requiredProductId", Value("q")},
                                 {"requiredAction", Value("setup")}})},
      {"productOnClient", obj({{"productId", Value("q")},
                               {"productType", Value("LocalbootProduct")},
                               {"clientId", Value("c.example.org")},
                               {"actionRequest", Value("setup")}})},
      {"config", obj({{"type", Value("UnicodeConfig")},
                      {"id", Value("absent")},
                      {"possibleValues", texts({"q"})}})},
      {"configState", obj({{"configId", Value("absent")},
                           {"objectId", Value("c.example.org")},
                           {"values", texts({"z"})}})},
      {"group", obj({{"type", Value("HostGroup")}, {"id", Value("absent")}})},
      {"objectToGroup", obj({{"groupType", Value("HostGroup")},
                             {"groupId", Value("g")},
                             {"objectId", Value("absent.example.org")}})},
      {"licensePool", obj({{"id", Value("absent")}, {"productIds", texts({"p"})}}), true},
      {"softwareLicense",
       obj({{"type", Value("RetailSoftwareLicense")},
            {"id", Value("absent")},
            {"licenseContractId", Value("lc")}}),
       true},
  };
  for (const Case& c : cases) {
    if (c.licence && !licences()) continue;
    SCOPED_TRACE(c.prefix);
    const Snapshot before = snapshot();
    try {
      update(c.prefix, c.object);
    } catch (const vemocommon::FileNotFoundError& e) {
      const bool own_file = std::string(c.prefix) == "host" || std::string(c.prefix) == "product";
      EXPECT_TRUE(GetParam().name == "File" && own_file) << e.what();
    }
    EXPECT_EQ(text_of(snapshot()), text_of(before));
  }
}

// What an update leaves null stays as stored: lists kept in side rows or files included.
TEST_P(StoreUpdates, AnUpdateLeavesWhatItDoesNotCarry) {
  struct Case {
    const char* prefix;
    Value object;
    std::string record;  // the changed record's key in the snapshot
    bool licence = false;
  };
  const std::vector<Case> cases = {
      {"config",
       obj({{"type", Value("UnicodeConfig")}, {"id", Value("conf")}, {"description", Value("d2")}}),
       "UnicodeConfig conf"},
      {"product",
       obj({{"type", Value("LocalbootProduct")},
            {"id", Value("p")},
            {"productVersion", Value("1")},
            {"packageVersion", Value("1")},
            {"description", Value("d2")}}),
       "LocalbootProduct p;1;1"},
      {"productProperty",
       obj({{"type", Value("UnicodeProductProperty")},
            {"productId", Value("p")},
            {"productVersion", Value("1")},
            {"packageVersion", Value("1")},
            {"propertyId", Value("prop")},
            {"description", Value("d2")}}),
       "UnicodeProductProperty p;1;1;prop"},
      {"licensePool", obj({{"id", Value("pool")}, {"description", Value("d2")}}),
       "LicensePool pool", true},
      // A state's values left null: the record stays as it is.
      {"configState", obj({{"configId", Value("conf")}, {"objectId", Value("c.example.org")}}), ""},
  };
  for (const Case& c : cases) {
    if (c.licence && !licences()) continue;
    SCOPED_TRACE(c.prefix);
    Snapshot expected = snapshot();
    if (!c.record.empty()) {
      ASSERT_TRUE(expected[c.prefix].count(c.record)) << text_of(expected);
      expected[c.prefix][c.record].set("description", Value("d2"));
    }
    update(c.prefix, c.object);
    EXPECT_EQ(text_of(snapshot()), text_of(expected));
  }
}

// Host and Product stand only for their subclasses: a record of either could not hold what
// the family's records hold and would not read back. No store takes one.
TEST_P(StoreUpdates, AnObjectOfAClassKeptOnlyAsItsSubclassesIsNotStored) {
  struct Case {
    const char* prefix;
    Value object;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"product",
       obj({{"id", Value("p2")}, {"productVersion", Value("1")}, {"packageVersion", Value("1")}}),
       "Backend unaccomplishable error: Cannot store instance of Product, only of its subclasses "
       "LocalbootProduct, NetbootProduct"},
      {"host", obj({{"id", Value("h2.example.org")}}),
       "Backend unaccomplishable error: Cannot store instance of Host, only of its subclasses "
       "VemoClient, VemoDepotserver, VemoConfigserver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const Snapshot before = snapshot();
    EXPECT_EQ(
        error_text<vemocommon::BackendUnaccomplishableError>([&] { insert(c.prefix, c.object); }),
        c.message);
    EXPECT_EQ(text_of(snapshot()), text_of(before));
  }
}

}  // namespace store_updates_test
