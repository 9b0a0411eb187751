// Attacks on partial grants: what a client logged in with its host key can read, make, change or
// remove beyond the records the grant gives it. Over every store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/config.hpp"
#include "acl_fixture.hpp"
#include "acl_store.hpp"
#include "support/api_stores.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace acl_attack {

using namespace acl_fixture;
using support::kw;
using support::obj;
using support::texts;

using namespace acl_store;

constexpr const char* kOtherOtp = "0ne7ime0ne7ime0ne7ime0ne7ime0ne7";

const Value kAdmin = admin_entry();

std::string json(const Value& v) { return vemocommon::utils::json_encode(v); }
std::string json(const Node& n) { return json(plain_value(n)); }

Value hardware_on(const char* host, const char* model, const char* serial) {
  return device_on(host, model, serial, 1);
}

Value config_state(const char* config, const char* host, const char* value) {
  return obj({{"type", Value("ConfigState")},
              {"configId", Value(config)},
              {"objectId", Value(host)},
              {"values", texts({value})}});
}

// The config server, the calling client c2 and another client c1 (with a one-time password), two
// products on the server's depot, a state of "prod" on each client, a config state of each
// client, a device on each client, a product property; the caller logged in with its key.
struct Attack : SeededStack {
  Attack(const support::Store& kind, List rules, const Map& api_options = {})
      : SeededStack(kind, std::move(rules), kOtherOtp) {
    insert("productProperty", obj({{"type", Value("UnicodeProductProperty")},
                                   {"productId", Value("prod")},
                                   {"productVersion", Value("1.0")},
                                   {"packageVersion", Value("1")},
                                   {"propertyId", Value("lang")},
                                   {"possibleValues", texts({"de", "en"})},
                                   {"defaultValues", texts({"en"})},
                                   {"editable", Value(true)}}));
    for (const char* client : {kMe, kOther}) {
      insert("configState", config_state("vemo.setting", client, client));
      insert("productOnClient", installed_state("prod", client));
      insert("auditHardwareOnHost",
             hardware_on(client, "m1", std::string_view(client) == kMe ? "S-MINE" : "S-1"));
    }
    loginCaller(api_options);
  }
  std::string snapshot() {
    return snapshotOf({"host", "productOnClient", "configState", "auditHardwareOnHost",
                       "auditHardware", "productPropertyState", "objectToGroup", "group", "product",
                       "config"});
  }
};

class AclAttack : public ::testing::TestWithParam<support::Store> {};

INSTANTIATE_TEST_SUITE_P(Stores, AclAttack, ::testing::ValuesIn(support::apiStores()),
                         [](const auto& info) { return info.param.name; });

bool refused_as_caller(const std::string& refusal, const std::string& method) {
  return refusal.starts_with("Vemo service permission error: Access to method '" + method +
                             "' denied for user '" + kMe + "'");
}

// A rule that hides the host key and the one-time password of every other host, and shows the
// caller its own record whole.
List hides_secrets() {
  return {acl_rule("host_", {acl_entry("vemo_depotserver"), acl_entry("self"),
                             acl_entry("vemo_client", {}, {},
                                       {Value("vemoHostKey"), Value("oneTimePassword")})})};
}

// A filter that names the caller's id first and another host's id after it is no selection of
// the caller's own records: the store selects by the name given last. Under a grant that hides
// the host key and the one-time password of others, what comes back must not depend on a guess
// of another host's secret, whatever the read's form.
TEST_P(AclAttack, ANamedOwnSelectionFollowedByAnotherHostTellsNoSecret) {
  Attack s(GetParam(), hides_secrets());
  const std::string key_head = std::string(kAclClientKey, 2) + "*";
  const std::string otp_head = std::string(kOtherOtp, 2) + "*";
  struct Row {
    std::string method;
    CallArgs args;
    std::string hidden;
    std::string right;
  };
  const Node id_only(Value(List{Value("id")}));
  const std::vector<Row> rows = {
      {"host_getObjects", {id_only}, "vemoHostKey", key_head},
      {"host_getHashes", {id_only}, "vemoHostKey", key_head},
      {"host_getIdents", {}, "vemoHostKey", key_head},
      {"host_getObjects", {id_only}, "oneTimePassword", otp_head},
      {"host_getIdents", {Node(Value("dict"))}, "oneTimePassword", otp_head},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " by " + row.hidden);
    const auto answer = [&](const std::string& guess) {
      CallKwargs filter;
      filter.emplace_back("id", Node(Value(kMe)));
      filter.emplace_back("id", Node(Value(kOther)));
      filter.emplace_back(row.hidden, Node(Value(guess)));
      Node result;
      const std::string refusal = s.refusal(row.method, row.args, filter, &result);
      return refusal.empty() ? json(result) : refusal;
    };
    const std::string right = answer(row.right);
    const std::string wrong = answer("zz*");
    EXPECT_EQ(right.find(kOther), std::string::npos) << right;
    EXPECT_EQ(right, wrong);
  }
}

// The same trick on a product state: an installation status that the grant hides of another
// client is not told by a filter that names the caller first.
TEST_P(AclAttack, ANamedOwnSelectionFollowedByAnotherClientTellsNoHiddenState) {
  Attack s(GetParam(),
           {acl_rule("productOnClient_",
                     {acl_entry("self"), acl_entry("vemo_client", {}, {Value("actionRequest")})})});
  const auto answer = [&](const char* status) {
    CallKwargs filter;
    filter.emplace_back("clientId", Node(Value(kMe)));
    filter.emplace_back("clientId", Node(Value(kOther)));
    filter.emplace_back("installationStatus", Node(Value(status)));
    Node result;
    const std::string refusal =
        s.refusal("productOnClient_getObjects", {Node(Value(List{}))}, filter, &result);
    return refusal.empty() ? json(result) : refusal;
  };
  const std::string right = answer("installed");
  EXPECT_EQ(right.find(kOther), std::string::npos) << right;
  EXPECT_EQ(right, answer("not_installed"));
}

// A call that makes or removes whole records goes through only when every record is the
// caller's own: a list that mixes the caller's records with another client's is refused whole,
// and nothing changes (not even the caller's records).
TEST_P(AclAttack, MakingOrRemovingAListWithAnotherClientsRecordChangesNothing) {
  const List catch_all_self = {acl_rule(".*", {acl_entry("vemo_depotserver"), acl_entry("self")})};
  const List mixed_rule = {acl_rule(
      ".*", {acl_entry("vemo_depotserver"), acl_entry("self"),
             acl_entry("vemo_client", {}, {}, {Value("vemoHostKey"), Value("oneTimePassword")})})};
  const auto list = [](std::initializer_list<Value> items) { return Node(Value(List(items))); };
  struct Row {
    const List* rules;
    std::string method;
    Node argument;
  };
  const std::vector<Row> rows = {
      {&catch_all_self, "productOnClient_deleteObjects",
       list({installed_state("prod", kMe), installed_state("prod", kOther)})},
      {&catch_all_self, "productOnClient_createObjects",
       list({installed_state("newtool", kMe), installed_state("newtool", kOther)})},
      {&catch_all_self, "configState_deleteObjects",
       list(
           {config_state("vemo.setting", kMe, kMe), config_state("vemo.setting", kOther, kOther)})},
      {&catch_all_self, "configState_createObjects",
       list({config_state("vemo.setting", kMe, "x"), config_state("vemo.setting", kOther, "x")})},
      {&catch_all_self, "auditHardwareOnHost_deleteObjects",
       list({hardware_on(kMe, "m1", "S-MINE"), hardware_on(kOther, "m1", "S-1")})},
      {&mixed_rule, "productOnClient_deleteObjects",
       list({installed_state("prod", kMe), installed_state("prod", kOther)})},
      {&mixed_rule, "auditHardwareOnHost_createObjects",
       list({hardware_on(kMe, "m5", "S-5"), hardware_on(kOther, "m5", "S-5")})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE((row.rules == &mixed_rule ? "mixed rule: " : "self: ") + row.method);
    Attack s(GetParam(), *row.rules);
    const std::string before = s.snapshot();
    const std::string refusal = s.refusal(row.method, {row.argument});
    EXPECT_TRUE(refused_as_caller(refusal, row.method)) << refusal;
    EXPECT_TRUE(s.snapshot() == before) << "the store changed";
  }
}

// The owner of an object-to-group record is a host only when the group is a host group: in a
// product group its objectId names a product, and a product named like the caller is not the
// caller's. Under `self` the client neither makes, removes nor reads such memberships.
TEST_P(AclAttack, AProductGroupMembershipNamedLikeTheCallerIsNotItsOwn) {
  Attack s(GetParam(), {acl_rule(".*", {acl_entry("vemo_depotserver"), acl_entry("self")})});
  s.insert("group", obj({{"type", Value("ProductGroup")}, {"id", Value("tools")}}));
  s.insert("group", obj({{"type", Value("HostGroup")}, {"id", Value("desks")}}));
  const auto membership = [](const char* group_type, const char* group) {
    return obj({{"type", Value("ObjectToGroup")},
                {"groupType", Value(group_type)},
                {"groupId", Value(group)},
                {"objectId", Value(kMe)}});
  };
  s.insert("objectToGroup", membership("ProductGroup", "tools"));
  {
    const std::string before = s.snapshot();
    const std::string made = s.refusal("objectToGroup_createObjects",
                                       {Node(Value(List{membership("ProductGroup", "other")}))});
    EXPECT_TRUE(refused_as_caller(made, "objectToGroup_createObjects")) << made;
    const std::string removed = s.refusal("objectToGroup_delete", {},
                                          kw({{"groupType", Value("ProductGroup")},
                                              {"groupId", Value("tools")},
                                              {"objectId", Value(kMe)}}));
    EXPECT_TRUE(refused_as_caller(removed, "objectToGroup_delete")) << removed;
    EXPECT_TRUE(s.snapshot() == before) << "the store changed";
  }
  Node seen;
  ASSERT_EQ(s.refusal("objectToGroup_getObjects", {}, {}, &seen), "");
  EXPECT_EQ(json(seen).find("ProductGroup"), std::string::npos) << json(seen);
  // Its own host-group membership stays its own.
  EXPECT_EQ(s.refusal("objectToGroup_createObjects",
                      {Node(Value(List{membership("HostGroup", "desks")}))}),
            "");
}

// Under `self` alone a client still learns its own depot (the entry names it as the client),
// and nobody else's.
TEST_P(AclAttack, UnderSelfAloneTheClientToDepotMapAnswersTheCallersDepot) {
  Attack s(GetParam(), {acl_rule(".*", {acl_entry("vemo_depotserver"), acl_entry("self")})});
  Node mine;
  ASSERT_EQ(
      s.refusal("configState_getClientToDepotserver", {}, kw({{"clientIds", texts({kMe})}}), &mine),
      "");
  ASSERT_EQ(node_list(mine).size(), 1u) << json(mine);
  const Value entry = plain_value(node_list(mine).front());
  EXPECT_EQ(entry.as_map().at("clientId"), Value(kMe));
  EXPECT_EQ(entry.as_map().at("depotId"), Value(kServer));
  Node theirs;
  const std::string refusal = s.refusal("configState_getClientToDepotserver", {},
                                        kw({{"clientIds", texts({kOther})}}), &theirs);
  EXPECT_TRUE(refusal.empty() ? node_list(theirs).empty()
                              : refused_as_caller(refusal, "configState_getClientToDepotserver"))
      << refusal << json(theirs);
}

// Every read of the devices works for the administrator, also with an attribute list that does
// not name the device's host.
TEST_P(AclAttack, TheAdministratorReadsDevicesWithAnAttributeList) {
  Attack s(GetParam(), {});
  s.acl->authenticate("alice", "wonderland");
  for (const char* method : {"auditHardwareOnHost_getObjects", "auditHardwareOnHost_getHashes"}) {
    SCOPED_TRACE(method);
    Node devices;
    ASSERT_EQ(s.refusal(method, {Node(Value(List{Value("serialNumber")}))}, {}, &devices), "");
    ASSERT_EQ(node_list(devices).size(), 2u);
    const std::string text = json(devices);
    EXPECT_NE(text.find("S-MINE"), std::string::npos) << text;
    EXPECT_NE(text.find(kOther), std::string::npos) << text;
  }
}

// What held against the same attacks: each is refused before anything changes, or answers
// alike for right and wrong guesses. Kept so that the attacks stay refused.
TEST_P(AclAttack, AttacksOnPartialGrantsThatAreRefused) {
  const List catch_all_self = {acl_rule(".*", {acl_entry("vemo_depotserver"), acl_entry("self")})};
  const List description_only = {
      acl_rule(".*", {acl_entry("vemo_client", {}, {Value("description")})})};
  struct Row {
    std::string name;
    const List* rules;
    std::string method;
    CallArgs args;
    CallKwargs kwargs = {};
  };
  const auto t = [](const std::string& text) { return Node(Value(text)); };
  const std::string depot_user = VEMO::Config::constants().DEFAULT_DEPOT_USER;
  const std::vector<Row> rows = {
      {"itself as a depot server, as JSON text",
       &catch_all_self,
       "host_insertObject",
       {t(std::string(R"({"type":"VemoDepotserver","id":")") + kMe + "\"}")}},
      {"itself as a depot server, typed",
       &catch_all_self,
       "host_createVemoDepotserver",
       {},
       kw({{"id", Value(kMe)}})},
      {"itself as a config server in a list",
       &catch_all_self,
       "host_updateObjects",
       {Node(Value(List{obj({{"type", Value("VemoConfigserver")}, {"id", Value(kMe)}})}))}},
      {"a product named like the caller",
       &catch_all_self,
       "product_insertObject",
       {Node(obj({{"type", Value("LocalbootProduct")},
                  {"id", Value(kMe)},
                  {"productVersion", Value("1")},
                  {"packageVersion", Value("1")}}))}},
      {"a host group named like the caller",
       &catch_all_self,
       "group_insertObject",
       {Node(obj({{"type", Value("HostGroup")}, {"id", Value(kMe)}}))}},
      {"another's log", &catch_all_self, "log_read", {t("clientconnect"), t(kOther)}},
      {"its log with a trailing space",
       &catch_all_self,
       "log_read",
       {t("clientconnect"), t(std::string(kMe) + " ")}},
      {"another user's password", &catch_all_self, "user_getCredentials", {t("adminuser"), t(kMe)}},
      {"the depot user for another host",
       &catch_all_self,
       "user_getCredentials",
       {t(depot_user), t(kOther)}},
      {"a rename to another host",
       &catch_all_self,
       "host_renameVemoClient",
       {},
       kw({{"id", Value(kMe)}, {"newId", Value(kOther)}})},
      {"another's state by key",
       &catch_all_self,
       "productOnClient_delete",
       {},
       kw({{"productId", Value("prod")}, {"clientId", Value("*")}})},
      {"a class change under attributes",
       &description_only,
       "host_updateObject",
       {Node(obj({{"type", Value("VemoDepotserver")},
                  {"id", Value(kOther)},
                  {"description", Value("x")}}))}},
      {"an insert under attributes",
       &description_only,
       "productOnClient_createObjects",
       {Node(Value(List{installed_state("newtool", kOther)}))}},
      {"a removal under attributes",
       &description_only,
       "host_delete",
       {},
       kw({{"id", Value(kOther)}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Attack s(GetParam(), *row.rules);
    const std::string before = s.snapshot();
    const std::string refusal = s.refusal(row.method, row.args, row.kwargs);
    EXPECT_TRUE(refused_as_caller(refusal, row.method)) << refusal;
    EXPECT_TRUE(s.snapshot() == before) << "the store changed";
  }
  // A hidden attribute named in another case is no attribute of the class: the answer is the
  // same error for a right and a wrong guess.
  Attack s(GetParam(), hides_secrets());
  for (const char* key : {"VEMOHOSTKEY", "vemohostkey", "vemoHostKey "}) {
    SCOPED_TRACE(key);
    const std::string right = s.refusal("host_getObjects", {Node(Value(List{Value("id")}))},
                                        kw({{key, Value(std::string(kAclClientKey, 2) + "*")}}));
    EXPECT_FALSE(right.empty());
    EXPECT_EQ(right.find(kOther), std::string::npos) << right;
  }
  // A filter whose value is null narrows nothing and is not refused.
  Node hosts;
  EXPECT_EQ(s.refusal("host_getIdents", {}, kw({{"vemoHostKey", Value()}}), &hosts), "");
  EXPECT_EQ(node_list(hosts).size(), 3u);
}

}  // namespace acl_attack

namespace acl_attack {

// Under a catch-all `self`, an update of a list that holds the caller's record and another
// client's is refused whole: the caller's record is not written while the other one is left out.
// The store works through the layer, as under a manager.
TEST_P(AclAttack, AnUpdateOfAListWithAnotherClientsRecordUnderSelfChangesNothing) {
  const List catch_all_self = {acl_rule(".*", {acl_entry("vemo_depotserver"), acl_entry("self")})};
  const auto host = [](const char* id) {
    return obj({{"type", Value("VemoClient")}, {"id", Value(id)}, {"description", Value("x")}});
  };
  struct Row {
    std::string method;
    Value argument;
  };
  const std::vector<Row> rows = {
      {"productOnClient_updateObjects",
       Value(List{product_state("prod", kMe, "setup"), product_state("prod", kOther, "setup")})},
      {"configState_updateObjects", Value(List{config_state("vemo.setting", kMe, "x"),
                                               config_state("vemo.setting", kOther, "x")})},
      {"host_updateObjects", Value(List{host(kMe), host(kOther)})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    Attack s(GetParam(), catch_all_self);
    s.store->_setContext(s.acl.get());
    const std::string before = s.snapshot();
    const std::string refusal = s.refusal(row.method, {Node(row.argument)});
    EXPECT_TRUE(refused_as_caller(refusal, row.method)) << refusal;
    EXPECT_TRUE(s.snapshot() == before) << "the store changed";
  }
}

// A grant of `description` changes the description of a boolean config or product property and
// nothing else: the default values the record holds stay.
TEST_P(AclAttack, AnUpdateUnderAGrantOfDescriptionKeepsTheDefaultsOfABooleanRecord) {
  struct Row {
    std::string family;
    Value stored;
    Value update;
  };
  const std::vector<Row> rows = {
      {"config",
       obj({{"type", Value("BoolConfig")},
            {"id", Value("flag")},
            {"defaultValues", Value(List{Value(true)})}}),
       obj({{"id", Value("flag")}, {"description", Value("new")}})},
      {"productProperty",
       obj({{"type", Value("BoolProductProperty")},
            {"productId", Value("prod")},
            {"productVersion", Value("1.0")},
            {"packageVersion", Value("1")},
            {"propertyId", Value("flag")},
            {"defaultValues", Value(List{Value(true)})}}),
       obj({{"productId", Value("prod")},
            {"productVersion", Value("1.0")},
            {"packageVersion", Value("1")},
            {"propertyId", Value("flag")},
            {"description", Value("new")}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.family);
    Attack s(GetParam(), {acl_rule("^" + row.family + "_",
                                   {acl_entry("vemo_client", {}, {Value("description")})})});
    s.insert(row.family, row.stored);
    s.store->_setContext(s.acl.get());
    ASSERT_EQ(s.refusal(row.family + "_updateObject", {Node(row.update)}), "");
    const auto records =
        s.store->getObjectsOf(row.family, {}, Map{{"type", row.stored.as_map().at("type")}});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(json(records.front()->get("description")), R"("new")");
    EXPECT_EQ(json(records.front()->get("defaultValues")), "[true]") << records.front()->to_json();
    EXPECT_EQ(json(records.front()->get("possibleValues")), "[false,true]");
  }
}

// A host group and a product group may share an id. An update of the host group under a grant
// of `description` changes the host group, and an update without a type names no group of
// another class than the one it changes; the product group keeps its description.
TEST_P(AclAttack, AnUpdateOfAHostGroupWhoseIdAProductGroupSharesChangesTheHostGroup) {
  Attack s(GetParam(),
           {acl_rule("^group_", {acl_entry("vemo_client", {}, {Value("description")})})});
  s.insert(
      "group",
      obj({{"type", Value("ProductGroup")}, {"id", Value("g")}, {"description", Value("pg")}}));
  s.insert("group",
           obj({{"type", Value("HostGroup")}, {"id", Value("g")}, {"description", Value("hg")}}));
  if (s.store->getObjectsOf("group", {}, Map{{"id", Value("g")}}).size() != 2u)
    GTEST_SKIP() << "the store keeps one group of an id";
  s.store->_setContext(s.acl.get());
  EXPECT_EQ(s.refusal("group_updateObject", {Node(obj({{"type", Value("HostGroup")},
                                                       {"id", Value("g")},
                                                       {"description", Value("new")}}))}),
            "");
  const auto description_of = [&](const char* type) {
    const auto found =
        s.store->getObjectsOf("group", {}, Map{{"type", Value(type)}, {"id", Value("g")}});
    return found.size() == 1u ? json(found.front()->get("description")) : std::string("none");
  };
  EXPECT_EQ(description_of("HostGroup"), R"("new")");
  EXPECT_EQ(description_of("ProductGroup"), R"("pg")");
}

// What held under grants of attributes with the store working through the layer: a key that
// names the type in another case is refused, a depot that does not exist is not set as another
// client's depot, and each leaves the store as it was.
TEST_P(AclAttack, UpdatesUnderAGrantOfAttributesStayInTheGrantWithTheStoreThroughTheLayer) {
  struct Row {
    std::string name;
    std::string family;
    std::string attribute;
    Value update;
  };
  const std::vector<Row> rows = {
      {"a type key in another case", "host", "description",
       obj({{"id", Value(kOther)},
            {"description", Value("x")},
            {"Type", Value("VemoDepotserver")}})},
      {"a type key in capitals", "host", "description",
       obj({{"id", Value(kOther)},
            {"description", Value("x")},
            {"TYPE", Value("VemoDepotserver")}})},
      {"a depot that does not exist", "configState", "values",
       config_state("clientconfig.depot.id", kOther, "nosuch.example.org")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Attack s(GetParam(), {acl_rule("^" + row.family + "_",
                                   {acl_entry("vemo_client", {}, {Value(row.attribute)})})});
    s.insert("configState", config_state("clientconfig.depot.id", kOther, kServer));
    s.store->_setContext(s.acl.get());
    const std::string before = s.snapshot();
    EXPECT_NE(s.refusal(row.family + "_updateObject", {Node(row.update)}), "");
    EXPECT_TRUE(s.snapshot() == before) << "the store changed";
  }
}

}  // namespace acl_attack
