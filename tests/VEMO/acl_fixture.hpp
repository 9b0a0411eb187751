// What the access-control tests share: the system users of a recorded authentication module,
// the keys of the hosts they log in as, ACL rules written as values, and a store of the table
// under the API layer and access control.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "support/api_stores.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace acl_fixture {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

inline constexpr const char* kAclClientKey = "fedcba9876543210fedcba9876543210";
inline constexpr const char* kAclDepotKey = "0123456789abcdef0123456789abcdef";

// System users with recorded passwords and groups.
struct AclRecordedModule : AuthenticationModule {
  // carol passes the password check, but the user database does not know her.
  std::map<std::string, std::pair<std::string, GroupNames>> users = {
      {"alice", {"wonderland", {"vemoadmin", "staff"}}},
      {"bob", {"builder", {"staff"}}},
      {"carol", {"hearts", {}}}};
  std::unique_ptr<AuthenticationModule> get_instance() const override {
    return std::make_unique<AclRecordedModule>(*this);
  }
  void authenticate(const std::string& u, const std::string& p) override {
    auto it = users.find(u);
    if (it == users.end())
      throw vemocommon::BackendAuthenticationError(
          "PAM authentication failed for user '" + u +
          "': User not known to the underlying authentication module");
    if (it->second.first != p)
      throw vemocommon::BackendAuthenticationError("PAM authentication failed for user '" + u +
                                                   "': Authentication failure");
  }
  GroupNames get_groupnames(const std::string& u) override {
    if (u == "carol") throw vemocommon::KeyError("'getpwnam(): name not found: carol'");
    return users.at(u).second;
  }
  std::string get_admin_groupname() override { return "vemoadmin"; }
  GroupNames get_read_only_groupnames() override { return {}; }
};

inline Value acl_entry(const std::string& type, List ids = {}, List allow = {}, List deny = {}) {
  return Value(Map{{"type", Value(type)},
                   {"ids", Value(ids)},
                   {"allowAttributes", Value(allow)},
                   {"denyAttributes", Value(deny)}});
}
inline Value acl_rule(const std::string& pattern, List entries) {
  return Value(List{Value(pattern), Value(entries)});
}

inline List acl_ids_of(const Node& hosts) {
  List ids;
  for (const Node& h : node_list(hosts))
    ids.push_back(h.is_object() ? h.object()->get("id") : plain_value(h).as_map().at("id"));
  return ids;
}

// A store of the table under the API layer and access control with the recorded users: the
// stack that a caller's requests pass through. The store stays reachable below the layers, for
// seeding and for reading what was stored.
struct GuardedStack {
  GuardedStack(const support::Store& kind, const List& rules) {
    store = kind.make(keep);
    api = std::make_unique<ExtendedConfigDataBackend>(store.get());
    acl = guard(rules);
  }
  // Another access-control layer over the same API layer, with a login of its own.
  std::unique_ptr<BackendAccessControl> guard(const List& rules) const {
    AccessControlArgs args;
    args.wrapped = api.get();
    args.auth_module = std::make_shared<AclRecordedModule>();
    args.backend.options.set("acl", Value(rules));
    return std::make_unique<BackendAccessControl>(args);
  }
  void insert(const std::string& prefix, const Value& object) {
    store->call(prefix + "_insertObject", {Node(object)});
  }
  std::shared_ptr<void> keep;
  std::unique_ptr<Backend> store;
  std::unique_ptr<ExtendedConfigDataBackend> api;
  std::unique_ptr<BackendAccessControl> acl;
};

}  // namespace acl_fixture
