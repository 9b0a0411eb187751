// The access-control tests of calls that reach a host's services: a store that also answers
// the calls of the boot, DHCP, log, credentials and host-control backends with their published
// arguments and records each call that reaches it, under the API layer and access control, with
// two clients and a depot. Header-only.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "acl_fixture.hpp"
#include "support/memory_backend.hpp"
#include "vemocommon/utils/json.hpp"

namespace acl_service_stack {

using namespace acl_fixture;
using vemocommon::objects::MethodDescription;

inline constexpr const char* kMe = "c1.example.org";
inline constexpr const char* kMac = "00:11:22:33:44:01";
inline constexpr const char* kIp = "10.0.0.11";
inline constexpr const char* kOther = "c2.example.org";
inline constexpr const char* kOtherMac = "00:11:22:33:44:02";
inline constexpr const char* kOtherIp = "10.0.0.12";
inline constexpr const char* kDepot = "depot.example.org";

struct ServiceStore : support::MemoryBackend {
  using Backend::instanceMethods;
};

inline Value hiddenSecrets() {
  return acl_entry("vemo_client", {}, {}, {Value("vemoHostKey"), Value("oneTimePassword")});
}

// Logged in as the first client.
struct ServiceStack {
  explicit ServiceStack(const List& rules) {
    store = std::make_unique<ServiceStore>();
    using P = std::vector<MethodDescription::Param>;
    const std::vector<std::pair<const char*, P>> services = {
        {"vemopxeconfd_updatePXEBootConfiguration", {{"clientId"}, {"data", Value()}}},
        {"dhcpd_updateHost", {{"host"}}},
        {"dhcpd_deleteHost", {{"host"}}},
        {"log_read", {{"logType"}, {"objectId", Value()}, {"maxSize", Value(0)}}},
        {"log_write", {{"logType"}, {"data"}, {"objectId", Value()}, {"append", Value(false)}}},
        {"user_getCredentials", {{"username", Value("wardmin")}, {"hostId", Value()}}},
        {"host_getTLSCertificate", {{"hostId"}}},
        {"hostControl_start", {{"hostIds", Value()}}},
        {"hostControlSafe_start", {{"hostIds", Value()}}},
        {"hostControl_execute",
         {{"command"}, {"hostIds", Value()}, {"waitForEnding", Value(true)}}},
        {"hostControl_vemoclientdRpc",
         {{"method"}, {"params", Value(List{})}, {"hostIds", Value()}, {"timeout", Value()}}},
    };
    for (const auto& [name, params] : services) {
      const std::string method = name;
      store->instanceMethods().set(
          MethodDescription::declare(method, params), [this, method](Backend&, const BoundCall& c) {
            Map args;
            for (const auto& [k, v] : c.by_name()) args.set(k, serialize(v).to_value());
            reached.push_back(vemocommon::utils::json_encode(
                Value(Map{{"method", Value(method)}, {"args", Value(args)}})));
            return Node();
          });
    }
    store->call("host_insertObject", {Node(Value(Map{{"type", Value("VemoDepotserver")},
                                                     {"id", Value(kDepot)},
                                                     {"vemoHostKey", Value(kAclDepotKey)}}))});
    for (const auto& [id, mac, ip] : {std::tuple{kMe, kMac, kIp}, {kOther, kOtherMac, kOtherIp}})
      store->call("host_insertObject", {Node(Value(Map{{"type", Value("VemoClient")},
                                                       {"id", Value(id)},
                                                       {"hardwareAddress", Value(mac)},
                                                       {"ipAddress", Value(ip)},
                                                       {"vemoHostKey", Value(kAclClientKey)}}))});
    api = std::make_unique<ExtendedConfigDataBackend>(store.get());
    AccessControlArgs args;
    args.wrapped = api.get();
    args.auth_module = std::make_shared<AclRecordedModule>();
    args.backend.options.set("acl", Value(rules));
    acl = std::make_unique<BackendAccessControl>(args);
    acl->authenticate(kMe, kAclClientKey);
  }
  std::unique_ptr<ServiceStore> store;
  std::unique_ptr<ExtendedConfigDataBackend> api;
  std::unique_ptr<BackendAccessControl> acl;
  std::vector<std::string> reached;
};

// The README's rules of a client's day, and `self` alone.
inline std::vector<std::pair<std::string, List>> partialGrants() {
  return {{"self", List{acl_rule(".*", {acl_entry("self")})}},
          {"client day",
           List{acl_rule("_get(Objects|Hashes|Idents)$", {acl_entry("self"), hiddenSecrets()}),
                acl_rule(".*", {acl_entry("sys_group", {Value("vemoadmin")}),
                                acl_entry("vemo_depotserver"), acl_entry("self")})}}};
}

}  // namespace acl_service_stack
