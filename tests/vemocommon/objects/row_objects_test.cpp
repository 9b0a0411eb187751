// Objects made straight from table rows: every row gives what fromHash gives for the map of the
// same names and values (the same object or the same error), including rows that repeat, or
// nearly repeat, the values of earlier rows.
#include <typeinfo>

#include "object_test_support.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/row_objects.hpp"
#include "vemocommon/types/value_arena.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemocommon::objects::testing {
namespace {

using RowObjectsTest = ObjectTest;

// The object's dictionary form as exact JSON, or the error as "<type>: <text>".
template <typename F>
std::string outcome(F&& make) {
  try {
    return utils::json_encode(Value(make().to_hash()));
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}

// Runs the rows through one RowObjects and each through fromHash, and compares.
void expect_like_from_hash(const std::string& cls, const std::vector<std::string>& columns,
                           const std::vector<List>& rows) {
  RowObjects maker(get_object_type(cls), columns);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Map map;
    for (std::size_t i = 0; i < columns.size(); ++i) map.set(columns[i], rows[r][i]);
    const std::string expected =
        outcome([&] { return BaseObject::fromHash(get_object_type(cls), map); });
    List values = rows[r];
    const std::string got = outcome([&] { return maker.make(values); });
    EXPECT_EQ(got, expected) << cls << " row " << r;
  }
}

TEST_F(RowObjectsTest, RowsGiveWhatFromHashGives) {
  const Value null;
  struct Case {
    std::string cls;
    std::vector<std::string> columns;
    std::vector<List> rows;
  };
  const std::vector<Case> cases = {
      // The type column picks the class per row; columns of other hosts are not the client's.
      {"Host",
       {"id", "type", "description", "hardwareAddress", "isMasterDepot", "depotRemoteUrl"},
       {{"C1.Example.ORG", "VemoClient", "one", "00:11:22:33:44:55", null, null},
        {"d1.example.org", "VemoDepotserver", "depot", null, true, "smb://d1/x"},
        {"C1.Example.ORG", "VemoClient", "again", "00-11-22-33-44-55", null, null},
        {"no host id", "VemoClient", "bad", null, null, null},
        {"no host id", "VemoClient", "bad again", null, null, null},
        {"c2.example.org", "NoSuchClass", "unknown type", null, null, null},
        {"c3.example.org", null, "no type", null, null, null},
        {"c4.example.org", "VemoClient", "bad mac", "not a mac", null, null}}},
      // A name of the family that the row's class does not take is an error, as in fromHash.
      {"Product",
       {"id", "productVersion", "packageVersion", "type", "pxeConfigTemplate"},
       {{"Prod1", "1.0", "1", "LocalbootProduct", "tmpl"},
        {"Prod1", "1.0", "1", "NetbootProduct", "tmpl"},
        {"Prod1", "1.0", "1", "Product", "tmpl"},
        {"Prod1", "1.0", "1", "Product", null}}},
      // Mandatory values missing, a repeated bad value, an ident column (read as fromHash reads
      // it).
      {"ProductOnClient",
       {"productId", "productType", "clientId", "installationStatus", "actionRequest"},
       {{"p1", "LocalbootProduct", "c1.example.org", "installed", "none"},
        {"p1", "LocalbootProduct", "c1.example.org", "bogus", "none"},
        {"p1", "LocalbootProduct", "c1.example.org", "bogus", "none"},
        {"p1", "LocalbootProduct", null, "installed", "none"},
        {"P1", "LocalbootProduct", "C1.example.org", "installed", "setup"}}},
      {"ProductOnClient",
       {"ident", "installationStatus"},
       {{"p1;LocalbootProduct;c1.example.org", "installed"}, {"p1;LocalbootProduct", null}}},
      // Repeated column names: the last value counts, as for a map.
      {"ConfigState",
       {"configId", "objectId", "values", "objectId"},
       {{"cfg", "c1.example.org", Value(List{1, 2}), "c2.example.org"}}},
  };
  for (const auto& c : cases) expect_like_from_hash(c.cls, c.columns, c.rows);
}

// Many different values through the same columns, in an order that comes back to each: every
// object carries the coercion of its own values, never a neighbour's. The client ids differ only
// in their middle, the product ids only at their end.
TEST_F(RowObjectsTest, RepeatedValuesKeepTheirOwnCoercion) {
  const std::vector<std::string> columns = {"productId", "productType", "clientId",
                                            "installationStatus", "modificationTime"};
  RowObjects maker(get_object_type("ProductOnClient"), columns);
  const char* states[] = {"installed", "not_installed", "unknown"};
  for (int i = 0; i < 3000; ++i) {
    const std::string product = "Prod" + std::to_string(i % 211);
    const std::string n = std::to_string(100 + i % 97);
    const std::string client = "Host-000" + n + "-x.Example.org";
    List row{product, "LocalbootProduct", client, states[i % 3],
             "2024-01-" + std::to_string(10 + i % 13) + " 00:00:00"};
    const BaseObject o = maker.make(row);
    ASSERT_EQ(o.get("productId").as_text(), "prod" + std::to_string(i % 211)) << i;
    ASSERT_EQ(o.get("clientId").as_text(), "host-000" + n + "-x.example.org") << i;
    ASSERT_EQ(o.get("installationStatus").as_text(), states[i % 3]) << i;
    ASSERT_EQ(o.get("modificationTime").as_text(),
              "2024-01-" + std::to_string(10 + i % 13) + " 00:00:00")
        << i;
  }
}

// Past its first rows a large read makes its shared objects in an arena: they are still the
// objects (and errors) make gives, they outlive the maker, and they give back every chunk when
// they go.
TEST_F(RowObjectsTest, SharedObjectsOfALargeReadAreThoseOfMake) {
  const std::vector<std::string> columns = {"productId", "productType", "clientId",
                                            "installationStatus", "actionRequest"};
  const std::size_t chunks_before = value_internal::chunks_alive();
  std::vector<ObjectPtr> made;
  std::vector<std::string> expected;
  {
    RowObjects maker(get_object_type("ProductOnClient"), columns);
    RowObjects reference(get_object_type("ProductOnClient"), columns);
    for (int i = 0; i < 5000; ++i) {
      // client ids too long to be held in place, a refused state now and then
      const List row{"Prod" + std::to_string(i % 13), "LocalbootProduct",
                     "Client-With-A-Long-Name-" + std::to_string(i / 7) + ".Example.org",
                     i % 1500 == 1499 ? "bogus" : "installed", "none"};
      List ours = row, theirs = row;
      const std::string want = outcome([&] { return reference.make(theirs); });
      ASSERT_EQ(outcome([&] {
                  made.push_back(maker.make_shared(ours));
                  expected.push_back(want);
                  return *made.back();
                }),
                want)
          << i;
    }
    EXPECT_GT(value_internal::chunks_alive(), chunks_before) << "no arena taken";
  }
  ASSERT_EQ(made.size(), 4997u);
  for (std::size_t i = 0; i < made.size(); ++i)
    ASSERT_EQ(utils::json_encode(Value(made[i]->to_hash())), expected[i]) << i;
  made.back()->set("installationStatus", Value("unknown"));
  EXPECT_EQ(made.back()->get("installationStatus").as_text(), "unknown");
  made.clear();
  EXPECT_EQ(value_internal::chunks_alive(), chunks_before);
}

TEST_F(RowObjectsTest, ARowOfTheWrongLengthIsRefused) {
  RowObjects maker(get_object_type("ProductOnClient"), {"productId", "productType", "clientId"});
  List row{"p1", "LocalbootProduct"};
  EXPECT_THROW(maker.make(row), ValueError);
}

}  // namespace
}  // namespace vemocommon::objects::testing
