// Partial grants judged where records are read and written: what a filter selects by, what an
// update finds stored, what a call answers that no record owns, and the calls that no record can
// judge. Over every store.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/config.hpp"
#include "acl_fixture.hpp"
#include "acl_store.hpp"
#include "support/api_stores.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace acl_records {

using namespace acl_fixture;
using support::kw;
using support::obj;
using support::texts;

using namespace acl_store;

const Value kAdmin = admin_entry();

Value hardware_on(const char* host, const char* model, int64_t state) {
  return device_on(host, model, "S-1", state);
}

// The seeded stack with a product state of each client for "prod", a config state of the other
// client, and a device on each client, the caller logged in with its key.
struct AclStore : SeededStack {
  AclStore(const support::Store& kind, List rules, const Map& api_options = {})
      : SeededStack(kind, std::move(rules)) {
    insert("configState", obj({{"configId", Value("vemo.setting")},
                               {"objectId", Value(kOther)},
                               {"values", texts({"theirs"})}}));
    for (const char* client : {kMe, kOther}) {
      insert("productOnClient", installed_state("prod", client));
      // Marked obsolete by the last inventory.
      insert("auditHardwareOnHost", hardware_on(client, "m1", 0));
    }
    loginCaller(api_options);
  }
  std::string snapshot() {
    return snapshotOf(
        {"host", "productOnClient", "configState", "auditHardwareOnHost", "licenseOnClient"});
  }
};

// What a client's day stored of its own: its product states, its software and the devices its
// last inventory saw.
std::string own_day(AclStore& s) {
  const auto count = [&](const char* prefix, Map filter) {
    return std::to_string(s.store->getObjectsOf(prefix, {}, filter).size());
  };
  return count("productOnClient", Map{{"clientId", Value(kMe)}}) + " product states, " +
         count("auditSoftwareOnClient", Map{{"clientId", Value(kMe)}}) + " software, " +
         count("auditHardwareOnHost", Map{{"hostId", Value(kMe)}, {"state", Value(int64_t{1})}}) +
         " devices seen";
}

std::string denied(const std::string& method, const std::string& reason) {
  return "Vemo service permission error: Access to method '" + method + "' denied for user '" +
         kMe + "': Vemo service permission error: " + reason;
}

class AclRecords : public ::testing::TestWithParam<support::Store> {};

INSTANTIATE_TEST_SUITE_P(Stores, AclRecords, ::testing::ValuesIn(support::apiStores()),
                         [](const auto& info) { return info.param.name; });

// A filter selects records by what it names: under a partial grant it may name only what the
// grant shows of every record it could select, else the records that come back (their idents are
// always shown) tell the hidden value, a prefix at a time. A selection of the caller's own records
// may name anything.
TEST_P(AclRecords, FiltersNameOnlyWhatTheGrantShows) {
  const List hides_key = {
      acl_rule("host_", {kAdmin, acl_entry("vemo_depotserver"), acl_entry("self"),
                         acl_entry("vemo_client", {}, {}, {Value("vemoHostKey")})})};
  const List readme_rule = {
      acl_rule("host_", {acl_entry("vemo_client", {}, {Value("id"), Value("description")}),
                         acl_entry("self", {}, {}, {Value("vemoHostKey")})})};
  const List own_only = {acl_rule("host_", {acl_entry("self")})};
  const List action_requests = {
      acl_rule("productOnClient_",
               {acl_entry("self"), acl_entry("vemo_client", {}, {Value("actionRequest")})})};
  const std::string prefix(kAclClientKey, 1);
  struct Row {
    const char* name;
    const List* rules;
    std::string method;
    CallArgs args;
    CallKwargs kwargs;
    // The attribute refused; empty: allowed.
    std::string refused;
    std::optional<List> ids = std::nullopt;
  };
  const Node none(Value(List{}));
  const Node id_only(Value(List{Value("id")}));
  const std::vector<Row> rows = {
      {"key prefix of another",
       &hides_key,
       "host_getObjects",
       {id_only},
       kw({{"id", Value(kOther)}, {"vemoHostKey", Value(prefix + "*")}}),
       "vemoHostKey"},
      {"key of another",
       &hides_key,
       "host_getObjects",
       {none},
       kw({{"id", Value(kOther)}, {"vemoHostKey", Value(kAclClientKey)}}),
       "vemoHostKey"},
      {"key of another as hashes",
       &hides_key,
       "host_getHashes",
       {none},
       kw({{"vemoHostKey", Value(kAclClientKey)}}),
       "vemoHostKey"},
      {"key of another as idents",
       &hides_key,
       "host_getIdents",
       {},
       kw({{"vemoHostKey", Value(kAclClientKey)}}),
       "vemoHostKey"},
      {"key prefix under the example rule",
       &readme_rule,
       "host_getObjects",
       {id_only},
       kw({{"id", Value(kOther)}, {"vemoHostKey", Value(prefix + "*")}}),
       "vemoHostKey"},
      {"hidden address under the example rule",
       &readme_rule,
       "host_getObjects",
       {id_only},
       kw({{"ipAddress", Value("192.0.2.7")}}),
       "ipAddress"},
      {"key under self alone",
       &own_only,
       "host_getObjects",
       {none},
       kw({{"vemoHostKey", Value(kAclClientKey)}}),
       "vemoHostKey"},
      {"installation status of another",
       &action_requests,
       "productOnClient_getObjects",
       {none},
       kw({{"clientId", Value(kOther)}, {"installationStatus", Value("installed")}}),
       "installationStatus"},
      // Allowed: shown attributes, idents, the caller's own records, and what selects nothing
      // out.
      {"null address under the example rule",
       &readme_rule,
       "host_getObjects",
       {id_only},
       kw({{"ipAddress", Value()}}),
       ""},
      {"empty address list under the example rule",
       &readme_rule,
       "host_getObjects",
       {id_only},
       kw({{"ipAddress", Value(List{})}, {"id", Value(kOther)}}),
       "",
       List{Value(kOther)}},
      {"shown description",
       &hides_key,
       "host_getObjects",
       {none},
       kw({{"description", Value("theirs")}}),
       "",
       List{Value(kOther)}},
      {"shown description under the example rule",
       &readme_rule,
       "host_getObjects",
       {none},
       kw({{"description", Value("theirs")}}),
       "",
       List{Value(kOther)}},
      {"ident and type",
       &readme_rule,
       "host_getObjects",
       {none},
       kw({{"id", Value(kOther)}, {"type", Value("VemoClient")}}),
       "",
       List{Value(kOther)}},
      {"its own key",
       &hides_key,
       "host_getObjects",
       {none},
       kw({{"id", Value(kMe)}, {"vemoHostKey", Value(kMeKey)}}),
       "",
       List{Value(kMe)}},
      {"its own key under self alone",
       &own_only,
       "host_getObjects",
       {none},
       kw({{"id", Value(kMe)}, {"vemoHostKey", Value(kMeKey)}}),
       "",
       List{Value(kMe)}},
      {"shown action request",
       &action_requests,
       "productOnClient_getObjects",
       {none},
       kw({{"clientId", Value(kOther)}, {"actionRequest", Value("none")}}),
       ""},
      {"its own installation status",
       &action_requests,
       "productOnClient_getObjects",
       {none},
       kw({{"clientId", Value(kMe)}, {"installationStatus", Value("installed")}}),
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AclStore s(GetParam(), *row.rules);
    Node result;
    const std::string refusal = s.refusal(row.method, row.args, row.kwargs, &result);
    if (row.refused.empty()) {
      EXPECT_EQ(refusal, "");
      if (row.ids) {
        EXPECT_EQ(acl_ids_of(result), *row.ids);
      }
    } else {
      EXPECT_EQ(refusal, denied(row.method, "Access to attribute '" + row.refused + "' denied"));
    }
  }
}

// Under a grant of attributes an update sets them of stored records only: a record that the API
// layer generates (a default product state of a client's depot, a config state with the config's
// default) is not stored, and the update would insert it. The stored ones still take the update.
TEST_P(AclRecords, UpdatesFindStoredRecordsOnlyWhenDefaultsAreGenerated) {
  const List rules = {
      acl_rule("productOnClient_",
               {kAdmin, acl_entry("vemo_client", {}, {Value("actionRequest")})}),
      acl_rule("configState_", {kAdmin, acl_entry("vemo_client", {}, {Value("values")})})};
  const Map defaults{{"addProductOnClientDefaults", Value(true)},
                     {"addConfigStateDefaults", Value(true)}};
  {
    AclStore s(GetParam(), rules, defaults);
    const std::string before = s.snapshot();
    // The defaults are there to be read.
    const auto generated = s.acl->getObjectsOf(
        "productOnClient", {}, Map{{"clientId", Value(kOther)}, {"productId", Value("newtool")}});
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(s.refusal("productOnClient_updateObjects",
                        {Node(Value(List{product_state("newtool", kOther, "setup")}))}),
              denied("productOnClient_updateObjects", "Access denied"));
    EXPECT_EQ(
        s.refusal("productOnClient_updateObject", {Node(product_state("newtool", kMe, "setup"))}),
        denied("productOnClient_updateObject", "Access denied"));
    EXPECT_EQ(s.refusal("configState_updateObjects",
                        {Node(Value(List{obj({{"configId", Value("vemo.setting")},
                                              {"objectId", Value(kMe)},
                                              {"values", texts({"mine"})}})}))}),
              denied("configState_updateObjects", "Access denied"));
    EXPECT_TRUE(s.snapshot() == before) << "the store changed";
  }
  AclStore s(GetParam(), rules, defaults);
  EXPECT_EQ(s.refusal("productOnClient_updateObjects",
                      {Node(Value(List{product_state("prod", kOther, "setup")}))}),
            "");
  EXPECT_EQ(s.refusal("configState_updateObject", {Node(obj({{"configId", Value("vemo.setting")},
                                                             {"objectId", Value(kOther)},
                                                             {"values", texts({"changed"})}}))}),
            "");
  const auto states =
      s.store->getObjectsOf("productOnClient", {}, Map{{"clientId", Value(kOther)}});
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]->get("actionRequest"), Value("setup"));
  EXPECT_EQ(states[0]->get("installationStatus"), Value("installed"));
  const auto configs = s.store->getObjectsOf("configState", {}, Map{{"objectId", Value(kOther)}});
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0]->get("values"), texts({"changed"}));
}

// A stored device takes an update of the attributes granted (an inventory that sees it again
// sets it present): its ident is its hardware class's own attributes, which the grant always
// shows, not only the host and the class.
TEST_P(AclRecords, StoredHardwareTakesAnUpdateOfGrantedAttributes) {
  AclStore s(GetParam(), {acl_rule("auditHardwareOnHost_",
                                   {kAdmin, acl_entry("vemo_client", {}, {Value("state")})})});
  EXPECT_EQ(s.refusal("auditHardwareOnHost_updateObjects",
                      {Node(Value(List{hardware_on(kMe, "m1", 1)}))}),
            "");
  EXPECT_EQ(s.refusal("auditHardwareOnHost_updateObject", {Node(hardware_on(kOther, "m1", 1))}),
            "");
  const auto devices = s.store->getObjectsOf("auditHardwareOnHost");
  ASSERT_EQ(devices.size(), 2u);
  for (const auto& device : devices)
    EXPECT_EQ(device->get("state"), Value(int64_t{1})) << device->to_json();
  // A device that is not stored is no update.
  const std::string before = s.snapshot();
  EXPECT_EQ(s.refusal("auditHardwareOnHost_updateObject", {Node(hardware_on(kOther, "m9", 1))}),
            denied("auditHardwareOnHost_updateObject", "Access denied"));
  EXPECT_TRUE(s.snapshot() == before) << "the store changed";
}

// Calls that no record's owner or attributes can judge are refused under every partial grant; a
// method that stores a record inside is refused under a grant of attributes like an insert.
TEST_P(AclRecords, CallsNoRecordJudgesAreRefusedUnderPartialGrants) {
  const List catch_all_self = {
      acl_rule(".*", {kAdmin, acl_entry("vemo_depotserver"), acl_entry("self")})};
  const List description_only = {
      acl_rule(".*", {kAdmin, acl_entry("vemo_client", {}, {Value("description")})})};
  const List licence_notes = {
      acl_rule("^licenseOnClient_",
               {acl_entry("vemo_depotserver"), acl_entry("vemo_client", {}, {Value("notes")})})};
  struct Row {
    const List* rules;
    std::string method;
    CallArgs args;
  };
  const auto t = [](const char* text) { return Node(Value(text)); };
  const std::vector<Row> rows = {
      {&catch_all_self, "getRawData", {t("select * from HOST")}},
      {&catch_all_self, "getData", {t("select * from HOST")}},
      {&description_only, "getData", {t("select vemoHostKey as description from HOST")}},
      {&description_only, "getRawData", {t("select vemoHostKey from HOST")}},
      {&catch_all_self, "user_setCredentials", {t("depotuser"), t("chosen")}},
      {&description_only, "user_setCredentials", {t("depotuser"), t("chosen")}},
      {&catch_all_self,
       "backend_setOptions",
       {Node(obj({{"addProductOnClientDefaults", Value(true)}}))}},
      {&description_only,
       "backend_setOptions",
       {Node(obj({{"addProductOnClientDefaults", Value(true)}}))}},
      {&description_only, "backend_deleteBase", {}},
      {&description_only, "log_write", {t("clientconnect"), t("text"), t(kOther)}},
      {&licence_notes, "licenseOnClient_getOrCreateObject", {t("third.example.org"), t("pool1")}},
      {&licence_notes, "licenseOnClient_getOrCreateObject", {t(kMe), t("pool1")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " +
                 vemocommon::utils::json_encode(plain_value(Node::list(row.args))));
    AclStore s(GetParam(), *row.rules);
    const std::string before = s.snapshot();
    const Value options = plain_value(s.api->call("backend_getOptions"));
    const auto passwords = [&] {
      std::ifstream in(s.dir.path() / "passwd");
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string passwords_before = passwords();
    const std::string refusal = s.refusal(row.method, row.args);
    EXPECT_TRUE(refusal.starts_with("Vemo service permission error: Access to method '" +
                                    row.method + "' denied for user '" + kMe + "'"))
        << refusal;
    EXPECT_TRUE(s.snapshot() == before) << "the store changed";
    EXPECT_EQ(plain_value(s.api->call("backend_getOptions")), options);
    EXPECT_EQ(passwords(), passwords_before);
  }
}

// The credentials a client reads under `self` are the depot user's, encrypted for itself when it
// names itself as the host: it gets them as the administrator would for it. Without that host,
// for another, or of any other user of the password file, the answer is a refusal, never null.
TEST_P(AclRecords, CredentialsForTheCallerAreItsOwn) {
  AclStore s(GetParam(), {acl_rule("user_getCredentials",
                                   {kAdmin, acl_entry("vemo_depotserver"), acl_entry("self")})});
  const std::string depot_user = VEMO::Config::constants().DEFAULT_DEPOT_USER;
  s.acl->authenticate("alice", "wonderland");
  s.acl->call("user_setCredentials", {Node(Value(depot_user)), Node(Value("depot secret"))});
  s.acl->call("user_setCredentials", {Node(Value("adminuser")), Node(Value("admin secret"))});
  const Value for_me =
      plain_value(s.acl->call("user_getCredentials", {Node(Value(depot_user)), Node(Value(kMe))}));
  ASSERT_TRUE(for_me.is_map());
  s.acl->authenticate(kMe, kMeKey);
  Node mine;
  EXPECT_EQ(
      s.refusal("user_getCredentials", {Node(Value(depot_user)), Node(Value(kMe))}, {}, &mine), "");
  EXPECT_EQ(plain_value(mine), for_me);
  EXPECT_NE(for_me.as_map().at("password"), Value("depot secret"));
  // The method's default user is the depot user.
  EXPECT_EQ(s.refusal("user_getCredentials", {}, kw({{"hostId", Value(kMe)}}), &mine), "");
  EXPECT_EQ(plain_value(mine), for_me);
  for (const CallArgs& args :
       {CallArgs{Node(Value(depot_user))}, CallArgs{Node(Value(depot_user)), Node(Value(kOther))},
        CallArgs{Node(Value(depot_user)), Node()},
        CallArgs{Node(Value("adminuser")), Node(Value(kMe))},
        CallArgs{Node(Value("ADMINUSER")), Node(Value(kMe))},
        CallArgs{Node(Value(depot_user + " ")), Node(Value(kMe))}}) {
    EXPECT_TRUE(s.refusal("user_getCredentials", args)
                    .starts_with("Vemo service permission error: Access to method "
                                 "'user_getCredentials' denied for user '" +
                                 std::string(kMe) + "'"))
        << vemocommon::utils::json_encode(plain_value(Node::list(args)));
  }
}

// Under `self` a client still takes a licence of a pool for itself, and for nobody else.
TEST_P(AclRecords, ALicenceIsTakenForTheCallerAlone) {
  if (GetParam().name == "File") GTEST_SKIP() << "the file store keeps no licences";
  AclStore s(GetParam(), {acl_rule("licenseOnClient_", {kAdmin, acl_entry("self")})});
  s.acl->authenticate("alice", "wonderland");
  s.acl->call("licenseContract_insertObject",
              {Node(obj({{"type", Value("LicenseContract")}, {"id", Value("contract")}}))});
  s.acl->call("softwareLicense_insertObject", {Node(obj({{"type", Value("RetailSoftwareLicense")},
                                                         {"id", Value("licence")},
                                                         {"licenseContractId", Value("contract")},
                                                         {"maxInstallations", Value(0)}}))});
  s.acl->call("licensePool_insertObject",
              {Node(obj({{"type", Value("LicensePool")}, {"id", Value("pool1")}}))});
  s.acl->call("softwareLicenseToLicensePool_insertObject",
              {Node(obj({{"type", Value("SoftwareLicenseToLicensePool")},
                         {"softwareLicenseId", Value("licence")},
                         {"licensePoolId", Value("pool1")},
                         {"licenseKey", Value("KEY-1")}}))});
  s.acl->authenticate(kMe, kMeKey);
  Node mine;
  EXPECT_EQ(s.refusal("licenseOnClient_getOrCreateObject", {Node(Value(kMe)), Node(Value("pool1"))},
                      {}, &mine),
            "");
  ASSERT_TRUE(mine.is_object() || plain_value(mine).is_map());
  EXPECT_EQ(
      s.refusal("licenseOnClient_getOrCreateObject", {Node(Value(kOther)), Node(Value("pool1"))}),
      denied("licenseOnClient_getOrCreateObject", "Access to argument 'clientId' denied"));
}

// A store makes some records through the stack it stands in, as the caller (an inventory's
// devices through the catalogue's insert): that is part of the call the caller was granted, not
// a call of its own to be refused after the first records were written.
TEST_P(AclRecords, WhatAStoreDoesThroughTheStackIsPartOfTheCall) {
  AclStore s(GetParam(), {acl_rule("^auditHardwareOnHost_", {kAdmin, acl_entry("vemo_client")})});
  s.store->_setContext(s.acl.get());
  EXPECT_EQ(s.refusal("auditHardwareOnHost_createObjects",
                      {Node(Value(List{hardware_on(kMe, "m2", 1)}))}),
            "");
  EXPECT_EQ(s.store->getObjectsOf("auditHardware", {}, Map{{"model", Value("m2")}}).size(), 1u);
  EXPECT_EQ(s.store->getObjectsOf("auditHardwareOnHost", {}, Map{{"model", Value("m2")}}).size(),
            1u);
  // Called by the caller itself, the catalogue is still the administrators'.
  EXPECT_EQ(s.refusal("auditHardware_getObjects", {}),
            "Vemo service permission error: Access to method 'auditHardware_getObjects' denied "
            "for user 'c2.example.org'");
}

// A client's day under rules that give it its own records, some attributes and whole families:
// every call it makes goes through, stores what it reported and nothing of another host.
TEST_P(AclRecords, AClientsDayGoesThrough) {
  const Value depot = acl_entry("vemo_depotserver");
  AclStore s(
      GetParam(),
      {acl_rule("^host_getObjects$",
                {kAdmin, depot,
                 acl_entry("self", {}, {}, {Value("vemoHostKey"), Value("oneTimePassword")})}),
       acl_rule("^host_updateObject$",
                {kAdmin, depot, acl_entry("self", {}, {Value("description")})}),
       acl_rule("^(config_getObjects|productOnDepot_getObjects)$",
                {kAdmin, depot, acl_entry("vemo_client")}),
       acl_rule("^configState_getObjects$", {kAdmin, depot, acl_entry("self")}),
       acl_rule("^productOnClient_", {kAdmin, depot, acl_entry("vemo_client")}),
       acl_rule("^audit", {kAdmin, depot, acl_entry("vemo_client")}),
       acl_rule("^user_getCredentials$", {kAdmin, depot, acl_entry("self")})});
  s.store->_setContext(s.acl.get());
  const auto call = [&](const std::string& method, CallArgs args, CallKwargs kwargs = {}) {
    SCOPED_TRACE(method);
    Node result;
    EXPECT_EQ(s.refusal(method, std::move(args), std::move(kwargs), &result), "");
    return result;
  };
  const Node mine = call("host_getObjects", {}, kw({{"id", Value(kMe)}}));
  ASSERT_EQ(node_list(mine).size(), 1u);
  EXPECT_FALSE(node_list(mine)[0].object()->has("vemoHostKey") &&
               !node_list(mine)[0].object()->get("vemoHostKey").is_null());
  call("config_getObjects", {});
  call("configState_getObjects", {}, kw({{"objectId", Value(kMe)}}));
  call("productOnDepot_getObjects", {}, kw({{"depotId", Value(kServer)}}));
  call("productOnClient_getObjects", {}, kw({{"clientId", Value(kMe)}}));
  // An update of an installed product and the first installation of another.
  call("productOnClient_updateObjects",
       {Node(Value(List{installed_state("prod", kMe), installed_state("newtool", kMe)}))});
  // The inventories.
  call("auditSoftware_updateObjects", {Node(Value(List{obj({{"type", Value("AuditSoftware")},
                                                            {"name", Value("editor")},
                                                            {"version", Value("2.0")},
                                                            {"subVersion", Value("")},
                                                            {"language", Value("")},
                                                            {"architecture", Value("x64")}})}))});
  call("auditSoftwareOnClient_setObsolete", {Node(Value(kMe))});
  call("auditSoftwareOnClient_updateObjects",
       {Node(Value(List{obj({{"type", Value("AuditSoftwareOnClient")},
                             {"name", Value("editor")},
                             {"version", Value("2.0")},
                             {"subVersion", Value("")},
                             {"language", Value("")},
                             {"architecture", Value("x64")},
                             {"clientId", Value(kMe)}})}))});
  call("auditHardwareOnHost_setObsolete", {Node(Value(kMe))});
  call("auditHardwareOnHost_createObjects",
       {Node(Value(List{hardware_on(kMe, "m1", 1), hardware_on(kMe, "m2", 1)}))});
  call("host_updateObject", {Node(obj({{"type", Value("VemoClient")},
                                       {"id", Value(kMe)},
                                       {"description", Value("renamed desk")}}))});
  // What it reported is stored; another host's records are as they were.
  const auto states = s.store->getObjectsOf("productOnClient", {}, Map{{"clientId", Value(kMe)}});
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(
      s.store->getObjectsOf("auditSoftwareOnClient", {}, Map{{"clientId", Value(kMe)}}).size(), 1u);
  EXPECT_EQ(s.store
                ->getObjectsOf("auditHardwareOnHost", {},
                               Map{{"hostId", Value(kMe)}, {"state", Value(int64_t{1})}})
                .size(),
            2u);
  const auto me = s.store->getObjectsOf("host", {}, Map{{"id", Value(kMe)}});
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0]->get("description"), Value("renamed desk"));
  EXPECT_EQ(me[0]->get("vemoHostKey"), Value(kMeKey));
  EXPECT_EQ(s.store->getObjectsOf("auditHardwareOnHost", {}, Map{{"hostId", Value(kOther)}})
                .front()
                ->get("state"),
            Value(int64_t{0}));
}

// A record keeps its class whatever an update names: an object without a type, or of the
// family's base class, updates the granted attributes of the record in its own class; an object
// of another class is refused. Every read of the families works afterwards.
TEST_P(AclRecords, AnUpdateNeverChangesARecordsClass) {
  const Value description_only = acl_entry("vemo_client", {}, {Value("description")});
  AclStore s(GetParam(), {acl_rule("^(product|config|group)_",
                                   {kAdmin, acl_entry("vemo_depotserver"), description_only})});
  s.insert("group", obj({{"type", Value("HostGroup")}, {"id", Value("desks")}}));
  const auto product = [](std::optional<const char*> type) {
    Value p = obj({{"id", Value("prod")},
                   {"productVersion", Value("1.0")},
                   {"packageVersion", Value("1")},
                   {"description", Value("told")}});
    if (type) p.as_map_mut().set("type", Value(*type));
    return p;
  };
  const auto with_type = [](const char* type, Value v) {
    v.as_map_mut().set("type", Value(type));
    return v;
  };
  const Value config = obj({{"id", Value("vemo.setting")}, {"description", Value("told")}});
  const Value group = obj({{"id", Value("desks")}, {"description", Value("told")}});
  struct Row {
    std::string method;
    Value object;
    // The refusal's reason; empty: the description is set.
    std::string refused;
  };
  const std::vector<Row> rows = {
      {"product_updateObject", product(std::nullopt), ""},
      {"product_updateObject", product("Product"), ""},
      {"product_updateObjects", product("LocalbootProduct"), ""},
      {"product_updateObject", product("NetbootProduct"),
       "Cannot update instance of LocalbootProduct with instance of NetbootProduct"},
      {"config_updateObject", config, ""},
      {"config_updateObject", with_type("BoolConfig", config),
       "Cannot update instance of UnicodeConfig with instance of BoolConfig"},
      {"group_updateObject", with_type("ProductGroup", group),
       "Cannot update instance of HostGroup with instance of ProductGroup"},
      {"group_updateObject", group, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + vemocommon::utils::json_encode(row.object));
    const std::string prefix = row.method.substr(0, row.method.find('_'));
    const auto stored = [&] {
      std::vector<std::string> out;
      for (const auto& o : s.store->getObjectsOf(prefix)) out.push_back(o->to_json());
      return out;
    };
    const auto before = stored();
    const std::string refusal = s.refusal(row.method, {Node(row.object)});
    if (!row.refused.empty()) {
      EXPECT_EQ(refusal, denied(row.method, row.refused));
      EXPECT_EQ(stored(), before);
      continue;
    }
    EXPECT_EQ(refusal, "");
    const std::string id(row.object.as_map().at("id").as_text());
    const auto now = s.store->getObjectsOf(prefix, {}, Map{{"id", Value(id)}});
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0]->get("description"), Value("told"));
  }
  // Every record as it was but for the description, and readable by the config server.
  s.acl->authenticate("alice", "wonderland");
  const auto products = s.acl->getObjectsOf("product");
  ASSERT_EQ(products.size(), 2u);
  for (const auto& p : products) EXPECT_EQ(p->getType(), "LocalbootProduct");
  std::map<std::string, std::string> configs;
  for (const auto& c : s.acl->getObjectsOf("config")) configs[c->get("id").text()] = c->getType();
  EXPECT_EQ(configs["vemo.setting"], "UnicodeConfig");
  const auto setting = s.acl->getObjectsOf("config", {}, Map{{"id", Value("vemo.setting")}});
  ASSERT_EQ(setting.size(), 1u);
  EXPECT_EQ(setting[0]->get("defaultValues"), texts({"default"}));
  const auto groups = s.acl->getObjectsOf("group");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->getType(), "HostGroup");
}

// What a grant hides of a device stays hidden in every read: its objects, its hashes and its
// idents, which for a device are made of its hardware class's attributes.
TEST_P(AclRecords, AGrantHidesADevicesAttributes) {
  const List rules[] = {
      {acl_rule("^auditHardwareOnHost_", {kAdmin, acl_entry("vemo_client", {}, {Value("state")})})},
      {acl_rule("^auditHardwareOnHost_",
                {kAdmin, acl_entry("vemo_client", {}, {}, {Value("serialNumber")})})}};
  for (const List& rule : rules) {
    const bool shows_vendor = &rule == &rules[1];
    SCOPED_TRACE(shows_vendor ? "all but the serial number" : "the state alone");
    AclStore s(GetParam(), rule);
    for (const char* method : {"auditHardwareOnHost_getObjects", "auditHardwareOnHost_getHashes",
                               "auditHardwareOnHost_getIdents"}) {
      SCOPED_TRACE(method);
      for (const CallKwargs& filter :
           {kw({{"hostId", Value(kOther)}}), CallKwargs{}, kw({{"hostId", Value(kMe)}})}) {
        Node result;
        ASSERT_EQ(s.refusal(method, {}, filter, &result), "");
        const std::string text = vemocommon::utils::json_encode(plain_value(result));
        EXPECT_EQ(text.find("S-1"), std::string::npos) << text;
        if (!shows_vendor) {
          EXPECT_EQ(text.find("acme"), std::string::npos) << text;
        }
        if (std::string_view(method) == "auditHardwareOnHost_getObjects") {
          ASSERT_FALSE(node_list(result).empty());
          for (const Node& device : node_list(result)) {
            const Map hash =
                device.is_object() ? device.object()->to_hash() : plain_value(device).as_map();
            EXPECT_EQ(hash.at("hardwareClass"), Value("COMPUTER_SYSTEM"));
            EXPECT_EQ(hash.at("state"), Value(int64_t{0}));
            EXPECT_TRUE(!hash.find("serialNumber") || hash.at("serialNumber").is_null());
            if (shows_vendor) {
              EXPECT_EQ(hash.at("vendor"), Value("acme"));
            }
          }
        }
      }
    }
    // Selecting by what is hidden is refused.
    EXPECT_EQ(
        s.refusal("auditHardwareOnHost_getObjects", {}, kw({{"serialNumber", Value("S-1")}})),
        denied("auditHardwareOnHost_getObjects", "Access to attribute 'serialNumber' denied"));
  }
}

// One catch-all rule with `self` and an attribute entry: the caller's own records are its own
// whole (its inventories, a first installation), another client's are reached only through the
// attributes, which make and remove nothing.
TEST_P(AclRecords, AMixedRuleGivesTheCallerItsOwnRecordsWhole) {
  AclStore s(GetParam(),
             {acl_rule(".*", {acl_entry("vemo_depotserver"), acl_entry("self"),
                              acl_entry("vemo_client", {}, {},
                                        {Value("vemoHostKey"), Value("oneTimePassword")})})});
  s.store->_setContext(s.acl.get());
  const Value software = obj({{"type", Value("AuditSoftwareOnClient")},
                              {"name", Value("editor")},
                              {"version", Value("2.0")},
                              {"subVersion", Value("")},
                              {"language", Value("")},
                              {"architecture", Value("x64")},
                              {"clientId", Value(kMe)}});
  Value theirs_software = software;
  theirs_software.as_map_mut().set("clientId", Value(kOther));
  const auto other_records = [&] {
    std::vector<std::string> out;
    for (const char* prefix : {"productOnClient", "auditHardwareOnHost", "auditSoftwareOnClient"})
      for (const auto& o : s.store->getObjectsOf(prefix))
        if (o->to_json().find(kOther) != std::string::npos) out.push_back(o->to_json());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto theirs = other_records();
  // The other client's records: nothing made, nothing removed.
  for (const auto& [method, args] : std::vector<std::pair<std::string, CallArgs>>{
           {"auditHardwareOnHost_setObsolete", {Node(Value(kOther))}},
           {"auditSoftwareOnClient_setObsolete", {Node(Value(kOther))}},
           {"auditHardwareOnHost_createObjects", {Node(Value(List{hardware_on(kOther, "m7", 1)}))}},
           {"auditSoftwareOnClient_createObjects", {Node(Value(List{theirs_software}))}},
           {"productOnClient_updateObjects",
            {Node(Value(List{installed_state("newtool", kOther)}))}},
           {"productOnClient_deleteObjects", {Node(Value(List{installed_state("prod", kOther)}))}},
       }) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(s.refusal(method, args)
                    .starts_with("Vemo service permission error: Access to method '" + method +
                                 "' denied"));
    EXPECT_EQ(other_records(), theirs);
  }
  // Its own day.
  for (const auto& [method, args] : std::vector<std::pair<std::string, CallArgs>>{
           {"auditHardwareOnHost_setObsolete", {Node(Value(kMe))}},
           {"auditHardwareOnHost_createObjects", {Node(Value(List{hardware_on(kMe, "m1", 1)}))}},
           {"auditSoftwareOnClient_setObsolete", {Node(Value(kMe))}},
           {"auditSoftwareOnClient_createObjects", {Node(Value(List{software}))}},
           {"productOnClient_updateObjects", {Node(Value(List{installed_state("newtool", kMe)}))}},
       }) {
    SCOPED_TRACE(method);
    EXPECT_EQ(s.refusal(method, args), "");
  }
  EXPECT_EQ(own_day(s), "2 product states, 1 software, 1 devices seen");
  EXPECT_EQ(other_records(), theirs);
  // The other client's stored state takes what the attribute entry grants.
  EXPECT_EQ(
      s.refusal("productOnClient_updateObject", {Node(product_state("prod", kOther, "setup"))}),
      "");
  const auto state = s.store->getObjectsOf(
      "productOnClient", {}, Map{{"clientId", Value(kOther)}, {"productId", Value("prod")}});
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0]->get("actionRequest"), Value("setup"));
  EXPECT_EQ(state[0]->get("installationStatus"), Value("installed"));
}

// An update under a grant of attributes and an administrator's change of the same record, side
// by side: whichever comes first, a removed record stays removed and what the grant does not
// reach keeps the administrator's value.
TEST_P(AclRecords, AGrantedUpdateNeverBringsBackOrSetsBack) {
  AclStore s(GetParam(),
             {acl_rule("productOnClient_",
                       {kAdmin, acl_entry("vemo_client", {}, {Value("actionRequest")})})});
  const Map key{{"clientId", Value(kOther)}, {"productId", Value("prod")}};
  constexpr int kRounds = 60;
  int brought_back = 0, set_back = 0, updated = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool removes = round % 2 == 0;
    if (s.store->getObjectsOf("productOnClient", {}, key).empty())
      s.insert("productOnClient", installed_state("prod", kOther));
    std::string refusal;
    std::thread client([&] {
      refusal = s.refusal("productOnClient_updateObject",
                          {Node(product_state("prod", kOther, round % 4 < 2 ? "setup" : "none"))});
    });
    if (removes) {
      s.store->call("productOnClient_deleteObjects",
                    {Node(Value(List{installed_state("prod", kOther)}))});
    } else {
      Value change = product_state("prod", kOther, "none");
      change.as_map_mut().set("actionRequest", Value());
      change.as_map_mut().set("installationStatus", Value("not_installed"));
      s.store->call("productOnClient_updateObject", {Node(change)});
    }
    client.join();
    const auto now = s.store->getObjectsOf("productOnClient", {}, key);
    if (removes) {
      brought_back += !now.empty();
      if (!now.empty())
        s.store->call("productOnClient_deleteObjects",
                      {Node(Value(List{installed_state("prod", kOther)}))});
      EXPECT_TRUE(refusal.empty() ||
                  refusal == denied("productOnClient_updateObject", "Access denied"))
          << refusal;
    } else {
      ASSERT_EQ(now.size(), 1u);
      set_back += now[0]->get("installationStatus") != Value("not_installed");
      EXPECT_EQ(refusal, "");
      ++updated;
    }
  }
  EXPECT_EQ(brought_back, 0) << "of " << kRounds / 2 << " removals";
  EXPECT_EQ(set_back, 0) << "of " << updated << " changes";
}

// A call under a partial grant either runs whole or changes nothing: a client that removes
// itself under `self` takes its records with it (what the store reads and removes through the
// stack is part of that call), and a grant of values never removes a state that an update sets
// to its config's default.
TEST_P(AclRecords, APartialGrantRunsWholeOrChangesNothing) {
  {
    AclStore s(GetParam(),
               {acl_rule(".*", {kAdmin, acl_entry("vemo_depotserver"), acl_entry("self")})});
    s.store->_setContext(s.acl.get());
    const std::string before = s.snapshot();
    EXPECT_TRUE(
        s.refusal("host_delete", {}, kw({{"id", Value(kOther)}}))
            .starts_with("Vemo service permission error: Access to method 'host_delete' denied"));
    EXPECT_TRUE(s.snapshot() == before);
    EXPECT_EQ(s.refusal("host_delete", {}, kw({{"id", Value(kMe)}})), "");
    EXPECT_TRUE(s.store->getObjectsOf("host", {}, Map{{"id", Value(kMe)}}).empty());
    EXPECT_TRUE(
        s.store->getObjectsOf("productOnClient", {}, Map{{"clientId", Value(kMe)}}).empty());
    EXPECT_EQ(s.store->getObjectsOf("productOnClient", {}, Map{{"clientId", Value(kOther)}}).size(),
              1u);
  }
  AclStore s(GetParam(),
             {acl_rule("^configState_", {kAdmin, acl_entry("vemo_client", {}, {Value("values")})})},
             Map{{"deleteConfigStateIfDefault", Value(true)}});
  EXPECT_EQ(s.refusal("configState_updateObject", {Node(obj({{"configId", Value("vemo.setting")},
                                                             {"objectId", Value(kOther)},
                                                             {"values", texts({"default"})}}))}),
            "");
  const auto states = s.store->getObjectsOf("configState", {}, Map{{"objectId", Value(kOther)}});
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]->get("values"), texts({"default"}));
}

// The README's rules for a client's day: its reads, its depot credentials, its own states and
// inventories, a first installation; other hosts' records are read without their secrets and
// changed by nothing it calls.
TEST_P(AclRecords, AClientsDayGoesThroughTheReadmeRules) {
  const Value depot = acl_entry("vemo_depotserver");
  AclStore s(GetParam(),
             {acl_rule("^auditSoftware_(createObjects|updateObjects)$",
                       {kAdmin, depot, acl_entry("vemo_client")}),
              acl_rule("_get(Objects|Hashes|Idents|Config)$|^configState_getClientToDepotserver$",
                       {kAdmin, depot, acl_entry("self"),
                        acl_entry("vemo_client", {}, {},
                                  {Value("vemoHostKey"), Value("oneTimePassword"),
                                   Value("licenseKey")})}),
              acl_rule(".*", {kAdmin, depot, acl_entry("self")})});
  s.store->_setContext(s.acl.get());
  s.acl->authenticate("alice", "wonderland");
  s.acl->call("user_setCredentials", {Node(Value(VEMO::Config::constants().DEFAULT_DEPOT_USER)),
                                      Node(Value("depot secret"))});
  s.acl->authenticate(kMe, kMeKey);
  const std::string theirs = [&] {
    std::string out;
    for (const char* prefix : {"productOnClient", "auditHardwareOnHost", "configState", "host"})
      for (const auto& o : s.store->getObjectsOf(prefix, {}, {}))
        if (o->to_json().find(kOther) != std::string::npos) out += o->to_json() + "\n";
    return out;
  }();
  const auto call = [&](const std::string& method, CallArgs args, CallKwargs kwargs = {}) {
    SCOPED_TRACE(method);
    Node result;
    EXPECT_EQ(s.refusal(method, std::move(args), std::move(kwargs), &result), "");
    return result;
  };
  const Node hosts = call("host_getObjects", {});
  EXPECT_EQ(node_list(hosts).size(), 3u);
  for (const Node& host : node_list(hosts)) {
    const bool mine = host.object()->get("id") == Value(kMe);
    EXPECT_EQ(host.object()->get("vemoHostKey").is_null(), !mine) << host.object()->to_json();
  }
  EXPECT_FALSE(node_list(call("config_getObjects", {})).empty());
  EXPECT_FALSE(node_list(call("product_getObjects", {})).empty());
  EXPECT_FALSE(node_list(call("auditHardware_getConfig", {})).empty());
  call("configState_getObjects", {}, kw({{"objectId", Value(kMe)}}));
  const Node depots =
      call("configState_getClientToDepotserver", {}, kw({{"clientIds", texts({kMe})}}));
  ASSERT_EQ(node_list(depots).size(), 1u);
  const Node credentials = call("user_getCredentials", {}, kw({{"hostId", Value(kMe)}}));
  EXPECT_TRUE(plain_value(credentials).is_map());
  EXPECT_NE(plain_value(credentials).as_map().at("password"), Value("depot secret"));
  call("productOnClient_getObjects", {}, kw({{"clientId", Value(kMe)}}));
  call("productOnClient_updateObjects",
       {Node(Value(List{installed_state("prod", kMe), installed_state("newtool", kMe)}))});
  const Value editor = obj({{"type", Value("AuditSoftware")},
                            {"name", Value("editor")},
                            {"version", Value("2.0")},
                            {"subVersion", Value("")},
                            {"language", Value("")},
                            {"architecture", Value("x64")}});
  Value on_me = editor;
  on_me.as_map_mut().set("type", Value("AuditSoftwareOnClient"));
  on_me.as_map_mut().set("clientId", Value(kMe));
  call("auditSoftware_updateObjects", {Node(Value(List{editor}))});
  call("auditSoftwareOnClient_setObsolete", {Node(Value(kMe))});
  call("auditSoftwareOnClient_updateObjects", {Node(Value(List{on_me}))});
  call("auditHardwareOnHost_setObsolete", {Node(Value(kMe))});
  call("auditHardwareOnHost_createObjects",
       {Node(Value(List{hardware_on(kMe, "m1", 1), hardware_on(kMe, "m2", 1)}))});
  call("host_updateObject", {Node(obj({{"type", Value("VemoClient")},
                                       {"id", Value(kMe)},
                                       {"description", Value("renamed desk")}}))});
  // Nothing it calls reaches another client's records.
  for (const auto& [method, args] : std::vector<std::pair<std::string, CallArgs>>{
           {"productOnClient_updateObject", {Node(product_state("prod", kOther, "setup"))}},
           {"host_updateObject",
            {Node(obj({{"type", Value("VemoClient")},
                       {"id", Value(kOther)},
                       {"description", Value("mine now")}}))}},
           {"auditHardwareOnHost_setObsolete", {Node(Value(kOther))}},
           {"user_getCredentials", {Node(Value("adminuser")), Node(Value(kMe))}}}) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(s.refusal(method, args)
                    .starts_with("Vemo service permission error: Access to method '" + method +
                                 "' denied"));
  }
  EXPECT_EQ(own_day(s), "2 product states, 1 software, 2 devices seen");
  std::string theirs_after;
  for (const char* prefix : {"productOnClient", "auditHardwareOnHost", "configState", "host"})
    for (const auto& o : s.store->getObjectsOf(prefix, {}, {}))
      if (o->to_json().find(kOther) != std::string::npos) theirs_after += o->to_json() + "\n";
  EXPECT_EQ(theirs_after, theirs);
}

}  // namespace acl_records
