// A store seeded for a client's calls under access control: the config server (whose depot
// holds the products "prod" and "newtool"), the calling client, another client and two configs;
// under the API layer and the access-control layer with the given rules (and everything for the
// administrators), its password file in a folder of its own. Tests add the records they judge.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "acl_fixture.hpp"
#include "support/api_stores.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace acl_store {

using namespace acl_fixture;
using support::obj;
using support::texts;

inline constexpr const char* kMe = "c2.example.org";
inline constexpr const char* kMeKey = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
inline constexpr const char* kOther = "c1.example.org";
inline constexpr const char* kServer = "srv.test.local";

inline Value admin_entry() { return acl_entry("sys_group", {Value("vemoadmin")}); }

inline Value product_state(const char* product, const char* client, const char* request) {
  return obj({{"type", Value("ProductOnClient")},
              {"productId", Value(product)},
              {"productType", Value("LocalbootProduct")},
              {"clientId", Value(client)},
              {"actionRequest", Value(request)}});
}

// A product installed at version 1.0-1 on the client.
inline Value installed_state(const char* product, const char* client) {
  Value state = product_state(product, client, "none");
  state.as_map_mut().set("installationStatus", Value("installed"));
  state.as_map_mut().set("productVersion", Value("1.0"));
  state.as_map_mut().set("packageVersion", Value("1"));
  return state;
}

// A computer system on a host, as an inventory reports it.
inline Value device_on(const char* host, const char* model, const char* serial, int64_t state) {
  return obj({{"type", Value("AuditHardwareOnHost")},
              {"hostId", Value(host)},
              {"hardwareClass", Value("COMPUTER_SYSTEM")},
              {"name", Value("pc")},
              {"vendor", Value("acme")},
              {"model", Value(model)},
              {"serialNumber", Value(serial)},
              {"state", Value(state)}});
}

// The folder of the store's password file, made before the store.
struct PasswordFolder {
  support::TempDir dir{"acl_store"};
  // The store of `kind` with the hardware classes, the config server as its depot and the
  // password file in this folder.
  support::Store storeIn(const support::Store& kind) const {
    Map extra = support::hwauditOptions();
    extra.set("depotId", Value(kServer));
    extra.set("vemoPasswdFile", Value((dir.path() / "passwd").string()));
    for (const auto& store : support::apiStores(extra))
      if (store.name == kind.name) return store;
    throw std::logic_error("unknown store " + kind.name);
  }
};

inline List with_admin(List rules) {
  rules.push_back(acl_rule(".*", {admin_entry()}));
  return rules;
}

struct SeededStack : PasswordFolder, GuardedStack {
  // `other_otp`: the other client's one-time password, or none.
  SeededStack(const support::Store& kind, List rules, const char* other_otp = nullptr)
      : GuardedStack(storeIn(kind), with_admin(std::move(rules))) {
    insert("host", obj({{"type", Value("VemoConfigserver")},
                        {"id", Value(kServer)},
                        {"vemoHostKey", Value(kAclDepotKey)}}));
    insert("host", obj({{"type", Value("VemoClient")},
                        {"id", Value(kMe)},
                        {"vemoHostKey", Value(kMeKey)},
                        {"description", Value("mine")}}));
    insert("host", obj({{"type", Value("VemoClient")},
                        {"id", Value(kOther)},
                        {"vemoHostKey", Value(kAclClientKey)},
                        {"oneTimePassword", other_otp ? Value(other_otp) : Value()},
                        {"description", Value("theirs")},
                        {"ipAddress", Value("192.0.2.7")}}));
    for (const char* product : {"prod", "newtool"}) {
      insert("product", obj({{"type", Value("LocalbootProduct")},
                             {"id", Value(product)},
                             {"productVersion", Value("1.0")},
                             {"packageVersion", Value("1")}}));
      insert("productOnDepot", obj({{"productId", Value(product)},
                                    {"productType", Value("LocalbootProduct")},
                                    {"productVersion", Value("1.0")},
                                    {"packageVersion", Value("1")},
                                    {"depotId", Value(kServer)}}));
    }
    insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", Value("clientconfig.depot.id")},
                          {"defaultValues", texts({kServer})},
                          {"possibleValues", texts({kServer})}}));
    insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", Value("vemo.setting")},
                          {"defaultValues", texts({"default"})},
                          {"editable", Value(true)}}));
  }
  // Sets the API layer's options and logs the caller in: the last step of a fixture's seeding.
  void loginCaller(const Map& api_options) {
    if (!api_options.empty()) api->call("backend_setOptions", {Node(Value(api_options))});
    acl->authenticate(kMe, kMeKey);
  }
  // Every record of the families named, in an order that does not depend on the store.
  std::string snapshotOf(std::initializer_list<const char*> prefixes) {
    std::vector<std::string> all;
    for (const char* prefix : prefixes)
      for (const auto& o : store->getObjectsOf(prefix)) all.push_back(o->to_json());
    std::sort(all.begin(), all.end());
    std::string out;
    for (const auto& line : all) out += line + "\n";
    return out;
  }
  // The refusal's text, or "" when the call went through.
  std::string refusal(const std::string& method, CallArgs args, CallKwargs kwargs = {},
                      Node* result = nullptr) {
    try {
      Node answer = acl->call(method, std::move(args), std::move(kwargs));
      if (result) *result = answer;
      return "";
    } catch (const vemocommon::BackendPermissionDeniedError& e) {
      return vemocommon::error_text(e);
    } catch (const std::exception& e) {
      return "not a refusal: " + vemocommon::error_text(e);
    }
  }
};

}  // namespace acl_store
