// The backend cleanup over the file and SQLite stores: one fixture with a record for every
// kind of obsolete data and its live neighbour, the whole cleanup once, then what is gone and
// what stays; the chunks of the bulk deletes counted; the dispatch rules that ask for the MySQL
// step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "VEMO/Backend/Base/extended.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Util/Task/cleanup_backend.hpp"
#include "replicator_fixture.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/file_backend_tree.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/environment.hpp"

namespace cleanup_backend_test {

using namespace VEMO::Backend;
using replicator_fixture::insert;
using replicator_fixture::obj;
using replicator_fixture::texts;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

const char* const CB_SERVER = "srv.test.local";
const char* const DEPOT = "depota.test.local";
const char* const C1 = "c1.test.local";
const char* const C2 = "c2.test.local";

// Records the list size of every call through it, by method.
class CountingLayer : public ExtendedBackend {
 public:
  using ExtendedBackend::ExtendedBackend;
  Node _executeMethod(std::string_view name, const BoundCall& call) override {
    if (call.size() > 0 && name.ends_with("_deleteObjects"))
      sizes[std::string(name)].push_back(node_list(call[0]).size());
    return ExtendedBackend::_executeMethod(name, call);
  }
  std::map<std::string, std::vector<std::size_t>> sizes;
};

struct Store {
  std::string name;
  std::function<std::unique_ptr<Backend>(const support::TempDir&)> make;
};
void PrintTo(const Store& s, std::ostream* os) { *os << s.name; }

class Cleanup : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    store = GetParam().make(dir);
    store->backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
    api = std::make_unique<ExtendedConfigDataBackend>(store.get());
    top = std::make_unique<CountingLayer>(api.get());
  }
  std::vector<std::string> idents(const std::string& prefix, Map filter = {}) {
    std::vector<std::string> out;
    for (const auto& o : store->getObjectsOf(prefix, {}, filter))
      out.push_back(o->getIdent("unicode").text());
    std::sort(out.begin(), out.end());
    return out;
  }
  vemocommon::utils::ScopedEnv host_{"VEMO_HOST_ID", CB_SERVER};
  support::TempDir dir{"cleanup"};
  std::unique_ptr<Backend> store;
  std::unique_ptr<ExtendedConfigDataBackend> api;
  std::unique_ptr<CountingLayer> top;
};

std::vector<Store> stores() {
  return {{"File",
           [](const support::TempDir& dir) -> std::unique_ptr<Backend> {
             return support::fileBackendTree(
                 dir.path(), Map{{"auditHardwareConfigFile",
                                  Value(support::hwaudit_fixture() + "/vemohwaudit.conf")}});
           }},
          {"SQLite", [](const support::TempDir& dir) -> std::unique_ptr<Backend> {
             return support::sqlite_storage(dir / "vemo.sqlite");
           }}};
}

Value localboot(const char* id, const char* version) {
  return obj({{"type", Value("LocalbootProduct")},
              {"id", Value(id)},
              {"productVersion", Value(version)},
              {"packageVersion", Value("1")}});
}
Value pod(const char* id, const char* version, const char* depot) {
  return obj({{"type", Value("ProductOnDepot")},
              {"productId", Value(id)},
              {"productType", Value("LocalbootProduct")},
              {"productVersion", Value(version)},
              {"packageVersion", Value("1")},
              {"depotId", Value(depot)}});
}
Value poc(const char* id, const char* client, const char* status, const char* action) {
  return obj({{"type", Value("ProductOnClient")},
              {"productId", Value(id)},
              {"productType", Value("LocalbootProduct")},
              {"clientId", Value(client)},
              {"installationStatus", Value(status)},
              {"actionRequest", Value(action)}});
}
Value pps(const char* product, const char* property, const char* object, Value values) {
  return obj({{"type", Value("ProductPropertyState")},
              {"productId", Value(product)},
              {"propertyId", Value(property)},
              {"objectId", Value(object)},
              {"values", values}});
}
Value software(const char* name, const char* client = nullptr) {
  auto m = obj({{"type", Value(client ? "AuditSoftwareOnClient" : "AuditSoftware")},
                {"name", Value(name)},
                {"version", Value("1.0")},
                {"subVersion", Value("")},
                {"language", Value("")},
                {"architecture", Value("x64")}});
  if (!client) return m;
  Map with = m.as_map();
  with.set("clientId", Value(client));
  return Value(std::move(with));
}

TEST_P(Cleanup, WhatIsObsoleteGoesAndItsLiveNeighboursStay) {
  Backend& s = *store;
  insert(s, "host", obj({{"type", Value("VemoConfigserver")}, {"id", Value(CB_SERVER)}}));
  insert(s, "host", obj({{"type", Value("VemoDepotserver")}, {"id", Value(DEPOT)}}));
  for (const char* c : {C1, C2})
    insert(s, "host", obj({{"type", Value("VemoClient")}, {"id", Value(c)}}));
  insert(s, "config",
         obj({{"type", Value("UnicodeConfig")},
              {"id", Value("clientconfig.depot.id")},
              {"defaultValues", texts({DEPOT})}}));
  insert(s, "config", obj({{"type", Value("BoolConfig")}, {"id", Value("cfg.kept")}}));
  insert(s, "configState",
         obj({{"type", Value("ConfigState")},
              {"configId", Value("cfg.kept")},
              {"objectId", Value(C1)},
              {"values", List{Value(true)}}}));
  insert(s, "configState",
         obj({{"type", Value("ConfigState")},
              {"configId", Value("cfg.gone")},
              {"objectId", Value(C1)},
              {"values", List{Value(true)}}}));

  // A host group whose parent is a product group's id, and one with a real parent.
  insert(s, "group", obj({{"type", Value("ProductGroup")}, {"id", Value("pgroup")}}));
  insert(s, "group", obj({{"type", Value("HostGroup")}, {"id", Value("top")}}));
  insert(
      s, "group",
      obj({{"type", Value("HostGroup")}, {"id", Value("child")}, {"parentGroupId", Value("top")}}));
  insert(s, "group",
         obj({{"type", Value("HostGroup")},
              {"id", Value("lost")},
              {"parentGroupId", Value("pgroup")}}));

  // keep is on the depot; gone is on none (but a client has it); a depot entry of a version
  // with no product, and one on a depot that does not exist.
  insert(s, "product", localboot("keep", "1.0"));
  insert(s, "product", localboot("gone", "1.0"));
  insert(s, "productOnDepot", pod("keep", "1.0", DEPOT));
  insert(s, "productOnDepot", pod("keep", "1.0", CB_SERVER));
  insert(s, "productOnDepot", pod("other", "2.0", CB_SERVER));
  // The file backend keeps the products of a depot in the depot's file: it cannot hold one
  // of a depot that does not exist.
  const bool sql = GetParam().name != "File";
  if (sql) insert(s, "productOnDepot", pod("keep", "1.0", "nodepot.test.local"));
  insert(s, "productOnClient", poc("keep", C1, "not_installed", "none"));
  insert(s, "productOnClient", poc("keep", C2, "not_installed", "setup"));
  insert(s, "productOnClient", poc("gone", C2, "unknown", "none"));
  insert(s, "productOnClient", poc("never", C2, "unknown", "setup"));
  if (sql) insert(s, "productOnClient", poc("keep", "ghost.test.local", "unknown", "setup"));

  const auto property = [&](const char* product, const char* type, const char* id, Value possible) {
    insert(s, "productProperty",
           obj({{"type", Value(type)},
                {"productId", Value(product)},
                {"productVersion", Value("1.0")},
                {"packageVersion", Value("1")},
                {"propertyId", Value(id)},
                {"possibleValues", possible},
                {"editable", Value(false)}}));
  };
  property("keep", "UnicodeProductProperty", "answer", texts({"Yes", "No"}));
  property("keep", "BoolProductProperty", "flag", List{Value(true)});
  property("gone", "UnicodeProductProperty", "answer", texts({"Yes", "No"}));
  insert(s, "productPropertyState", pps("keep", "answer", C1, texts({"yes"})));
  insert(s, "productPropertyState", pps("keep", "answer", C2, texts({"maybe"})));
  insert(s, "productPropertyState", pps("keep", "answer", DEPOT, texts({"No", "perhaps"})));
  insert(s, "productPropertyState", pps("keep", "flag", C1, texts({"1"})));
  insert(s, "productPropertyState", pps("keep", "nosuch", C1, texts({"x"})));

  insert(s, "auditSoftware", software("used"));
  insert(s, "auditSoftware", software("unused"));
  insert(s, "auditSoftwareOnClient", software("used", C1));
  insert(s, "auditSoftwareOnClient", software("unknown", C2));

  support::IsolatedLogger log("vemo.general", vemocommon::logging::INFO);
  VEMO::Util::Task::cleanupBackend(top.get());

  EXPECT_EQ(idents("group"), (std::vector<std::string>{"child", "lost", "pgroup", "top"}));
  for (const auto& g : store->getObjectsOf("group", {}, Map{{"type", Value("HostGroup")}})) {
    const std::string id = g->get("id").text();
    EXPECT_EQ(g->get("parentGroupId"), id == "child" ? Value("top") : Value()) << id;
  }
  EXPECT_EQ(idents("product"), (std::vector<std::string>{"keep;1.0;1"}));
  EXPECT_EQ(idents("productOnDepot"),
            (std::vector<std::string>{"keep;LocalbootProduct;1.0;1;depota.test.local",
                                      "keep;LocalbootProduct;1.0;1;srv.test.local"}));
  EXPECT_EQ(idents("productOnClient"),
            (std::vector<std::string>{"keep;LocalbootProduct;c2.test.local"}));
  EXPECT_EQ(idents("productProperty"),
            (std::vector<std::string>{"keep;1.0;1;answer", "keep;1.0;1;flag"}));
  EXPECT_EQ(idents("configState"), (std::vector<std::string>{"cfg.kept;c1.test.local"}));
  std::map<std::string, Value> values;
  for (const auto& state : store->getObjectsOf("productPropertyState"))
    values[state->getIdent("unicode").text()] = state->get("values");
  EXPECT_EQ(values,
            (std::map<std::string, Value>{{"keep;answer;c1.test.local", texts({"Yes"})},
                                          {"keep;answer;depota.test.local", texts({"No"})},
                                          {"keep;flag;c1.test.local", Value(List{Value(true)})}}));
  EXPECT_EQ(idents("auditSoftware"), (std::vector<std::string>{"used;1.0;;;x64"}));
  EXPECT_EQ(idents("auditSoftwareOnClient"),
            (std::vector<std::string>{"used;1.0;;;x64;c1.test.local"}));

  std::string text;
  for (const auto& line : log.capture->lines) text += line + "\n";
  for (const char* expected :
       {"Removing parent group id 'pgroup' from group 'lost' because parent group does not exist",
        "Marking unreferenced product", "with missing product reference for deletion",
        "Marking productOnClient <ProductOnClient(clientId='c2.test.local', productId='never'",
        "for deletion: no value in possible values (['maybe'])",
        "for update: values not in possible values: ['perhaps'], values corrected: []",
        "values corrected: ['yes']", "of non existent config 'cfg.gone' for deletion",
        "Deleting unreferenced audit software", "Deleting audit software on client"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  if (sql) {
    for (const char* expected : {"because vemo depot Server 'nodepot.test.local' not found",
                                 "clientId='ghost.test.local', productId='keep', "
                                 "installationStatus='unknown', actionRequest='setup')> for "
                                 "deletion, client doesn't exists"})
      EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Cleanup, ::testing::ValuesIn(stores()),
                         [](const auto& info) { return info.param.name; });

TEST(CleanupChunks, ObsoleteConfigStatesGoInCallsOf500) {
  support::TempDir dir{"cleanup_chunks"};
  auto store = support::sqlite_storage(dir / "vemo.sqlite");
  store->backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
  insert(*store, "host", obj({{"type", Value("VemoClient")}, {"id", Value(C1)}}));
  insert(*store, "configState",
         obj({{"type", Value("ConfigState")},
              {"configId", Value("gone.0")},
              {"objectId", Value(C1)},
              {"values", List{Value(true)}}}));
  // The other 1,200 copies of it in one transaction from outside.
  support::sqlite3(dir / "vemo.sqlite",
                   "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1200) "
                   "INSERT INTO CONFIG_STATE (configId, objectId, `values`) SELECT 'gone.' || x, "
                   "objectId, `values` FROM n, (SELECT objectId, `values` FROM CONFIG_STATE);",
                   dir.path());
  ASSERT_EQ(store->getObjectsOf("configState").size(), 1201u);
  ExtendedConfigDataBackend api(store.get());
  CountingLayer top(&api);
  VEMO::Util::Task::cleanUpConfigStates(top);
  EXPECT_EQ(top.sizes["configState_deleteObjects"], (std::vector<std::size_t>{500, 500, 201}));
  EXPECT_TRUE(store->getObjectsOf("configState").empty());
}

TEST(CleanupDispatch, OnlyRulesThatSendBaseCreationToMySQLAskForTheMySQLStep) {
  support::TempDir dir{"cleanup_dispatch"};
  struct Case {
    const char* rules;
    bool mysql;
  };
  for (const Case& c :
       {Case{"backend_.* : file\n.* : file\n", false}, Case{"host_.* : mysql\n.* : file\n", false},
        Case{"# backend_.* : mysql\n.* : file\n", false},
        Case{"backend_.* : mysql\n.* : file\n", true}, Case{"createBase : file, mysql\n", true},
        Case{".* : mysql, dhcpd\n", true}}) {
    const auto file = dir / "dispatch.conf";
    std::ofstream(file) << c.rules;
    EXPECT_EQ(VEMO::Util::Task::_dispatchUsesMySQL(file.string()), c.mysql) << c.rules;
  }
}

}  // namespace cleanup_backend_test
