// Partial grants over every store: what a client under a grant bound to its own records or to
// some attributes may and may not write.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "acl_fixture.hpp"
#include "support/api_stores.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/utils/json.hpp"

namespace guarded_stores_test {

using namespace acl_fixture;
using support::kw;
using support::obj;
using support::texts;

constexpr const char* kMe = "me.example.org";
constexpr const char* kMeKey = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr const char* kOther = "other.example.org";
constexpr const char* kServer = "srv.test.local";

enum class Rules { Self, Attributes };
enum class Caller { Client, Admin };

// Under `Self` a client is bound to its own records; under `Attributes` a client may set the
// action requests of every product state, the descriptions of every host and when software of
// every client was last used. The admin group has every method.
List guarded_acl(Rules rules) {
  const Value admin = acl_entry("sys_group", {Value("vemoadmin")});
  if (rules == Rules::Self)
    return {acl_rule(".*", {admin, acl_entry("vemo_depotserver"), acl_entry("self")})};
  return {acl_rule("^productOnClient_",
                   {admin, acl_entry("vemo_client", {}, {Value("actionRequest")})}),
          acl_rule("^host_", {admin, acl_entry("vemo_client", {}, {Value("description")})}),
          acl_rule("^audit(SoftwareOnClient|HardwareOnHost)_",
                   {admin, acl_entry("vemo_client", {}, {Value("lastUsed")})}),
          acl_rule(".*", {admin, acl_entry("self")})};
}

Value guarded_state(const char* client, const char* request) {
  return obj({{"type", Value("ProductOnClient")},
              {"productId", Value("prod")},
              {"productType", Value("LocalbootProduct")},
              {"clientId", Value(client)},
              {"installationStatus", Value("not_installed")},
              {"actionRequest", Value(request)}});
}

// Another client's state that an insert of the action request alone would reset.
Value guarded_installed(const char* client, const char* request) {
  return obj({{"type", Value("ProductOnClient")},
              {"productId", Value("prod")},
              {"productType", Value("LocalbootProduct")},
              {"clientId", Value(client)},
              {"installationStatus", Value("installed")},
              {"productVersion", Value("1.0")},
              {"packageVersion", Value("1")},
              {"actionRequest", Value(request)}});
}

Value guarded_software_on(const char* client, const char* lastUsed) {
  return obj({{"type", Value("AuditSoftwareOnClient")},
              {"name", Value("sw1")},
              {"version", Value("1.0")},
              {"subVersion", Value("")},
              {"language", Value("")},
              {"architecture", Value("x64")},
              {"clientId", Value(client)},
              {"state", Value(1)},
              {"lastUsed", Value(lastUsed)}});
}

Value guarded_software(const char* name) {
  return obj({{"type", Value("AuditSoftware")},
              {"name", Value(name)},
              {"version", Value("1.0")},
              {"subVersion", Value("")},
              {"language", Value("")},
              {"architecture", Value("x64")}});
}

// A store with the calling client, another client and the config server, a product state of
// each client and two software records, under the API layer and access control.
struct GuardedStore : GuardedStack {
  GuardedStore(const support::Store& kind, Rules rules) : GuardedStack(kind, guarded_acl(rules)) {
    insert("host", obj({{"type", Value("VemoConfigserver")},
                        {"id", Value(kServer)},
                        {"vemoHostKey", Value(kAclDepotKey)}}));
    insert("host", obj({{"type", Value("VemoClient")},
                        {"id", Value(kMe)},
                        {"vemoHostKey", Value(kMeKey)},
                        {"description", Value("client")}}));
    insert("host", obj({{"type", Value("VemoClient")},
                        {"id", Value(kOther)},
                        {"vemoHostKey", Value(kAclClientKey)}}));
    insert("product", obj({{"type", Value("LocalbootProduct")},
                           {"id", Value("prod")},
                           {"productVersion", Value("1.0")},
                           {"packageVersion", Value("1")}}));
    insert("productOnDepot", obj({{"productId", Value("prod")},
                                  {"productType", Value("LocalbootProduct")},
                                  {"productVersion", Value("1.0")},
                                  {"packageVersion", Value("1")},
                                  {"depotId", Value(kServer)}}));
    insert("productOnClient", guarded_state(kMe, "none"));
    insert("productOnClient", guarded_installed(kOther, "none"));
    for (const char* name : {"sw1", "sw2"}) insert("auditSoftware", guarded_software(name));
    for (const char* client : {kMe, kOther})
      insert("auditSoftwareOnClient", guarded_software_on(client, "2026-01-01 00:00:00"));
  }
  std::vector<ObjectPtr> stored(const char* prefix) { return store->getObjectsOf(prefix); }
  ObjectPtr host(const char* id) {
    const auto hosts = store->getObjectsOf("host", {}, Map{{"id", Value(id)}});
    return hosts.empty() ? nullptr : hosts.front();
  }
  // Everything the rows may touch, in an order that does not depend on the store.
  std::string snapshot() {
    std::vector<std::string> all;
    for (const char* prefix :
         {"host", "product", "productOnClient", "auditSoftware", "auditSoftwareOnClient"})
      for (const auto& o : stored(prefix)) all.push_back(o->to_json());
    std::sort(all.begin(), all.end());
    std::string out;
    for (const auto& line : all) out += line + "\n";
    return out;
  }
};

// A list result with its elements in text order, so that rows compare whatever order the
// store lists them in.
Value guarded_sorted(const Node& result) {
  const Value value = plain_value(result);
  if (!value.is_list()) return value;
  std::vector<std::pair<std::string, Value>> items;
  for (const auto& v : value.as_list()) items.emplace_back(vemocommon::utils::json_encode(v), v);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  List out;
  for (auto& [text, v] : items) out.push_back(v);
  return Value(std::move(out));
}

class GuardedStores : public ::testing::TestWithParam<support::Store> {};

INSTANTIATE_TEST_SUITE_P(Stores, GuardedStores, ::testing::ValuesIn(support::apiStores()),
                         [](const auto& info) { return info.param.name; });

// Callers x methods x arguments: under a partial grant a client cannot make itself (or another
// host) a server, reach a host by a parameter other than `id`, delete ownerless records by key,
// delete whole records under a grant of attributes, or list the idents of others' records. Every
// refused call leaves the store as it was; the calls a client needs, and every call of a full
// grant, still work.
TEST_P(GuardedStores, PartialGrantsKeepClassesNamesAndRecords) {
  const Node null;
  const auto v = [](const Value& value) { return Node(value); };
  const auto t = [](const char* text) { return Node(Value(text)); };
  const auto client_type = [](GuardedStore& s) {
    const ObjectPtr me = s.host(kMe);
    return me ? me->cls().name : std::string("gone");
  };
  struct Row {
    const char* name;
    Rules rules;
    Caller caller;
    std::string method;
    CallArgs args;
    CallKwargs kwargs;
    bool allowed;
    std::optional<Value> result = std::nullopt;
    // What an allowed write changed; without it the store must be as it was.
    std::function<void(GuardedStore&)> changed = nullptr;
    // The ids of the objects a read returns.
    std::optional<List> ids = std::nullopt;
  };
  const Value me_depot = obj({{"type", Value("VemoDepotserver")}, {"id", Value(kMe)}});
  const Value me_config = obj({{"type", Value("VemoConfigserver")}, {"id", Value(kMe)}});
  const std::vector<Row> rows = {
      // A client makes itself a server.
      {"insert as depot",
       Rules::Self,
       Caller::Client,
       "host_insertObject",
       {v(me_depot)},
       {},
       false},
      {"insert as config server",
       Rules::Self,
       Caller::Client,
       "host_insertObject",
       {v(me_config)},
       {},
       false},
      {"create as depot",
       Rules::Self,
       Caller::Client,
       "host_createVemoDepotserver",
       {t(kMe)},
       {},
       false},
      {"create as config server",
       Rules::Self,
       Caller::Client,
       "host_createVemoConfigserver",
       {t(kMe)},
       {},
       false},
      {"create objects as depot",
       Rules::Self,
       Caller::Client,
       "host_createObjects",
       {v(Value(List{me_depot}))},
       {},
       false},
      {"update as depot",
       Rules::Self,
       Caller::Client,
       "host_updateObject",
       {v(me_depot)},
       {},
       false},
      {"update objects as config server",
       Rules::Self,
       Caller::Client,
       "host_updateObjects",
       {v(Value(List{me_config}))},
       {},
       false},
      {"update as depot under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObject",
       {v(obj(
           {{"type", Value("VemoDepotserver")}, {"id", Value(kMe)}, {"description", Value("x")}}))},
       {},
       false},
      {"update another client as depot under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObject",
       {v(obj({{"type", Value("VemoDepotserver")},
               {"id", Value(kOther)},
               {"description", Value("x")}}))},
       {},
       false},
      // Host ids in parameters other than `id`.
      {"rename the config server",
       Rules::Self,
       Caller::Client,
       "host_renameVemoDepotserver",
       {t(kServer), t("new.example.org")},
       {},
       false},
      {"rename the config server by name",
       Rules::Self,
       Caller::Client,
       "host_renameVemoDepotserver",
       {},
       {{"oldId", t(kServer)}, {"newId", t(kMe)}},
       false},
      {"rename itself to another name",
       Rules::Self,
       Caller::Client,
       "host_renameVemoClient",
       {t(kMe), t("new.example.org")},
       {},
       false},
      {"certificate of the config server",
       Rules::Self,
       Caller::Client,
       "host_getTLSCertificate",
       {t(kServer)},
       {},
       false},
      // Key deletes and creates of records without an owner.
      {"delete every software record",
       Rules::Self,
       Caller::Client,
       "auditSoftware_delete",
       {null, null, null, null, null},
       {},
       false},
      {"delete one software record",
       Rules::Self,
       Caller::Client,
       "auditSoftware_delete",
       {t("sw1"), t("1.0"), t(""), t(""), t("x64")},
       {},
       false},
      {"create a software record",
       Rules::Self,
       Caller::Client,
       "auditSoftware_create",
       {t("sw3"), t("1.0"), t(""), t(""), t("x64")},
       {},
       false},
      {"delete a product",
       Rules::Self,
       Caller::Client,
       "product_delete",
       {t("prod"), null, null},
       {},
       false},
      // Whole records under a grant of attributes.
      {"delete every product state",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_delete",
       {null, null},
       {},
       false},
      {"delete its own product state",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_delete",
       {t("prod"), t(kMe)},
       {},
       false},
      {"delete another's product state as an object",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_deleteObjects",
       {v(Value(List{guarded_state(kOther, "none")}))},
       {},
       false},
      {"delete another host",
       Rules::Attributes,
       Caller::Client,
       "host_delete",
       {t(kOther)},
       {},
       false},
      {"create a depot with its key under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_createVemoDepotserver",
       {t("new.example.org")},
       {{"vemoHostKey", t(kMeKey)}},
       false},
      {"create another client's product state under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_create",
       {t("prod"), t("LocalbootProduct"), t(kServer)},
       {},
       false},
      {"rename another client under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_renameVemoClient",
       {t(kOther), t("new.example.org")},
       {},
       false},
      // A grant of attributes replaces, creates and removes no whole record.
      {"replace another client by an insert under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_insertObject",
       {v(obj(
           {{"type", Value("VemoClient")}, {"id", Value(kOther)}, {"description", Value("x")}}))},
       {},
       false},
      {"replace the config server by an insert under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_insertObject",
       {v(obj({{"type", Value("VemoConfigserver")},
               {"id", Value(kServer)},
               {"description", Value("x")}}))},
       {},
       false},
      {"replace another client by a create under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_createObjects",
       {v(Value(List{obj(
           {{"type", Value("VemoClient")}, {"id", Value(kOther)}, {"description", Value("x")}})}))},
       {},
       false},
      {"replace another's product state by an insert under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_insertObject",
       {v(obj({{"type", Value("ProductOnClient")},
               {"productId", Value("prod")},
               {"productType", Value("LocalbootProduct")},
               {"clientId", Value(kOther)},
               {"actionRequest", Value("setup")}}))},
       {},
       false},
      {"create software of another client under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "auditSoftwareOnClient_createObjects",
       {v(Value(List{guarded_software_on(kServer, "2026-12-01 00:00:00")}))},
       {},
       false},
      {"create a depot by an update under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObjects",
       {v(Value(List{obj({{"type", Value("VemoDepotserver")},
                          {"id", Value("new.example.org")},
                          {"description", Value("x")}})}))},
       {},
       false},
      {"create a client by an update under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObject",
       {v(obj({{"type", Value("VemoClient")},
               {"id", Value("new.example.org")},
               {"description", Value("x")}}))},
       {},
       false},
      {"create a product state by an update of a stored one and a new one",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_updateObjects",
       {v(Value(List{guarded_installed(kOther, "setup"), guarded_state(kServer, "setup")}))},
       {},
       false},
      {"mark another client's software obsolete under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "auditSoftwareOnClient_setObsolete",
       {t(kOther)},
       {},
       false},
      {"mark its own software obsolete under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "auditSoftwareOnClient_setObsolete",
       {t(kMe)},
       {},
       false},
      {"mark another host's hardware obsolete under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "auditHardwareOnHost_setObsolete",
       {t(kOther)},
       {},
       false},
      // Idents of the caller's records alone.
      {"host idents",
       Rules::Self,
       Caller::Client,
       "host_getIdents",
       {},
       {},
       true,
       Value(List{Value(kMe)})},
      {"host idents as maps",
       Rules::Self,
       Caller::Client,
       "host_getIdents",
       {t("dict")},
       {},
       true,
       Value(List{obj({{"id", Value(kMe)}})})},
      {"product state idents",
       Rules::Self,
       Caller::Client,
       "productOnClient_getIdents",
       {},
       {},
       true,
       Value(List{Value("prod;LocalbootProduct;me.example.org")})},
      {"product state idents as lists",
       Rules::Self,
       Caller::Client,
       "productOnClient_getIdents",
       {},
       {{"returnType", t("list")}},
       true,
       Value(List{texts({"prod", "LocalbootProduct", kMe})})},
      {"software idents",
       Rules::Self,
       Caller::Client,
       "auditSoftware_getIdents",
       {},
       {},
       true,
       Value(List{})},
      // What a client still does.
      {"update its own description",
       Rules::Self,
       Caller::Client,
       "host_updateObject",
       {v(obj(
           {{"type", Value("VemoClient")}, {"id", Value(kMe)}, {"description", Value("mine")}}))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         EXPECT_EQ(s.host(kMe)->get("description"), Value("mine"));
         EXPECT_EQ(s.host(kMe)->get("vemoHostKey"), Value(kMeKey));
       }},
      {"update its own description under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObject",
       {v(obj(
           {{"type", Value("VemoClient")}, {"id", Value(kMe)}, {"description", Value("mine")}}))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) { EXPECT_EQ(s.host(kMe)->get("description"), Value("mine")); }},
      {"read its own host",
       Rules::Self,
       Caller::Client,
       "host_getIdents",
       {},
       {{"id", t(kMe)}},
       true,
       Value(List{Value(kMe)})},
      {"read its own host object",
       Rules::Self,
       Caller::Client,
       "host_getObjects",
       {},
       {},
       true,
       std::nullopt,
       nullptr,
       List{Value(kMe)}},
      {"delete its own product state",
       Rules::Self,
       Caller::Client,
       "productOnClient_delete",
       {t("prod"), t(kMe)},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         const auto states = s.stored("productOnClient");
         ASSERT_EQ(states.size(), 1u);
         EXPECT_EQ(states[0]->get("clientId"), Value(kOther));
       }},
      {"set its own action request under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_updateObject",
       {v(guarded_state(kMe, "setup"))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         for (const auto& state : s.stored("productOnClient"))
           EXPECT_EQ(state->get("actionRequest"),
                     Value(state->get("clientId") == Value(kMe) ? "setup" : "none"));
       }},
      {"set another client's action request under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_updateObjects",
       {v(Value(List{guarded_state(kOther, "setup")}))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         for (const auto& state : s.stored("productOnClient")) {
           const bool other = state->get("clientId") == Value(kOther);
           EXPECT_EQ(state->get("actionRequest"), Value(other ? "setup" : "none"));
           // The rest of the stored state stays: only the allowed attribute was written.
           EXPECT_EQ(state->get("installationStatus"),
                     Value(other ? "installed" : "not_installed"));
           if (other) {
             EXPECT_EQ(state->get("productVersion"), Value("1.0"));
           }
         }
       }},
      {"set when another client's software was last used under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "auditSoftwareOnClient_updateObjects",
       {v(Value(List{guarded_software_on(kOther, "2026-12-01 10:00:00")}))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         const auto records = s.stored("auditSoftwareOnClient");
         ASSERT_EQ(records.size(), 2u);
         for (const auto& record : records)
           EXPECT_EQ(record->get("lastUsed"),
                     Value(record->get("clientId") == Value(kOther) ? "2026-12-01 10:00:00"
                                                                    : "2026-01-01 00:00:00"));
       }},
      {"set another client's description under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObjects",
       {v(Value(List{obj(
           {{"type", Value("VemoClient")}, {"id", Value(kOther)}, {"description", Value("x")}})}))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         EXPECT_EQ(s.host(kOther)->get("description"), Value("x"));
         EXPECT_EQ(s.host(kOther)->get("vemoHostKey"), Value(kAclClientKey));
       }},
      // Full grants.
      {"admin deletes every software record",
       Rules::Self,
       Caller::Admin,
       "auditSoftware_delete",
       {null, null, null, null, null},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) { EXPECT_TRUE(s.stored("auditSoftware").empty()); }},
      {"admin deletes every product state",
       Rules::Attributes,
       Caller::Admin,
       "productOnClient_delete",
       {null, null},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) { EXPECT_TRUE(s.stored("productOnClient").empty()); }},
      {"admin lists every host",
       Rules::Self,
       Caller::Admin,
       "host_getIdents",
       {},
       {},
       true,
       Value(List{Value(kMe), Value(kOther), Value(kServer)})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GuardedStore s(GetParam(), row.rules);
    if (row.caller == Caller::Client)
      s.acl->authenticate(kMe, kMeKey);
    else
      s.acl->authenticate("alice", "wonderland");
    const std::string before = s.snapshot();
    std::string refusal;
    Node result;
    try {
      result = s.acl->call(row.method, row.args, row.kwargs);
    } catch (const vemocommon::BackendPermissionDeniedError& e) {
      refusal = vemocommon::error_text(e);
    } catch (const std::exception& e) {
      refusal = "not a refusal: " + vemocommon::error_text(e);
    }
    if (row.allowed) {
      EXPECT_EQ(refusal, "");
      if (row.result) {
        EXPECT_EQ(vemocommon::utils::json_encode(guarded_sorted(result)),
                  vemocommon::utils::json_encode(guarded_sorted(Node(*row.result))));
      }
      if (row.ids) {
        EXPECT_EQ(acl_ids_of(result), *row.ids);
      }
    } else {
      const std::string user = row.caller == Caller::Client ? kMe : "alice";
      EXPECT_TRUE(refusal.starts_with("Vemo service permission error: Access to method '" +
                                      row.method + "' denied for user '" + user + "'"))
          << "'" << refusal << "'";
    }
    // The client stays a client, the config server keeps its name and class.
    EXPECT_EQ(client_type(s), "VemoClient");
    const ObjectPtr server = s.host(kServer);
    EXPECT_EQ(server ? server->cls().name : std::string("gone"), "VemoConfigserver");
    if (row.changed)
      row.changed(s);
    else
      EXPECT_TRUE(s.snapshot() == before) << "the store changed";
    // The other client and the config server still log in with their keys.
    for (const auto& [host, key] : {std::pair{kOther, kAclClientKey}, {kServer, kAclDepotKey}}) {
      EXPECT_NO_THROW(s.acl->authenticate(host, key)) << host;
    }
  }
}

}  // namespace guarded_stores_test
