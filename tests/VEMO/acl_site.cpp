#include "acl_site.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <regex>
#include <stdexcept>

#include "support/api_stores.hpp"
#include "support/ports.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/objects/class_info.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace acl_site {

using support::obj;
using support::texts;
using vemocommon::utils::json_encode;

const std::vector<HostSeed>& host_seeds() {
  static const std::vector<HostSeed> table = {
      {kServer, "VemoConfigserver", kServerKey, "00:00:5e:00:53:01", "127.0.0.4"},
      {kDepot, "VemoDepotserver", kAclDepotKey, "00:00:5e:00:53:02", "127.0.0.5"},
      {kMe, "VemoClient", kMeKey, "00:00:5e:00:53:0a", "127.0.0.2"},
      {kOther, "VemoClient", kAclClientKey, "00:00:5e:00:53:0b", "127.0.0.3"}};
  return table;
}
const HostSeed& seed_of(const std::string& id) {
  for (const HostSeed& h : host_seeds())
    if (id == h.id) return h;
  throw std::logic_error("no host " + id);
}

// ---- what the store holds at the start

Value host_record(const HostSeed& h) {
  Value out = obj({{"type", Value(h.type)},
                   {"id", Value(h.id)},
                   {"vemoHostKey", Value(h.key)},
                   {"hardwareAddress", Value(h.hardware)},
                   {"ipAddress", Value(h.address)},
                   {"description", Value(std::string("seed of ") + h.id)}});
  return out;
}
Value netboot_state(const char* client) {
  return obj({{"type", Value("ProductOnClient")},
              {"productId", Value("netboot")},
              {"productType", Value("NetbootProduct")},
              {"clientId", Value(client)},
              {"installationStatus", Value("not_installed")},
              {"actionRequest", Value("setup")}});
}
Value depot_state(const char* client) {
  return obj({{"type", Value("ConfigState")},
              {"configId", Value("clientconfig.depot.id")},
              {"objectId", Value(client)},
              {"values", texts({kServer})}});
}

std::vector<Value> seed_records(const fs::path& dir) {
  std::vector<Value> out;
  for (const HostSeed& h : host_seeds()) {
    Value host = host_record(h);
    if (std::string(h.id) == kServer) {
      host.as_map_mut().set("depotLocalUrl", Value("file://" + (dir / "depot").string()));
      host.as_map_mut().set("workbenchLocalUrl", Value("file://" + (dir / "workbench").string()));
      host.as_map_mut().set("repositoryLocalUrl", Value("file://" + (dir / "repository").string()));
    }
    out.push_back(host);
  }
  const auto config = [](const char* id, const char* value) {
    return obj({{"type", Value("UnicodeConfig")},
                {"id", Value(id)},
                {"defaultValues", texts({value})},
                {"possibleValues", texts({value})},
                {"editable", Value(true)}});
  };
  out.push_back(config("clientconfig.depot.id", kServer));
  out.push_back(config("vemo-linux-bootimage.append", "quiet"));
  out.push_back(config("clientconfig.configserver.url", "https://srv.test.local:4447/rpc"));
  out.push_back(config("clientconfig.dhcpd.filename", "linux/pxelinux.0"));
  out.push_back(obj({{"type", Value("NetbootProduct")},
                     {"id", Value("netboot")},
                     {"productVersion", Value("1.0")},
                     {"packageVersion", Value("1")},
                     {"pxeConfigTemplate", Value("stored-template")}}));
  out.push_back(obj({{"type", Value("ProductOnDepot")},
                     {"productId", Value("netboot")},
                     {"productType", Value("NetbootProduct")},
                     {"productVersion", Value("1.0")},
                     {"packageVersion", Value("1")},
                     {"depotId", Value(kServer)}}));
  for (const char* client : {kMe, kOther}) {
    out.push_back(netboot_state(client));
    out.push_back(depot_state(client));
  }
  return out;
}

void seed_into(Backend& store, const fs::path& dir) {
  for (const Value& record : seed_records(dir)) {
    const Map& m = record.as_map();
    const auto object = vemocommon::objects::BaseObject::fromHash(
        *vemocommon::objects::find_object_type(m.at("type").as_text()), m);
    store.call(object.getBackendMethodPrefix() + "_insertObject", {Node(record)});
  }
}

std::string dhcpd_conf_text() {
  std::string hosts;
  for (const char* id : {kOther}) {
    const HostSeed& h = seed_of(id);
    const std::string name = std::string(id).substr(0, std::string(id).find('.'));
    hosts += std::string("\t\thost ") + name + " {\n\t\t\thardware ethernet " + h.hardware +
             ";\n\t\t\tfixed-address " + h.address + ";\n\t\t}\n";
  }
  return "ddns-update-style none;\n"
         "use-host-decl-names on;\n"
         "subnet 127.0.0.0 netmask 255.0.0.0 {\n"
         "\tgroup {\n"
         "\t\tnext-server 127.0.0.4;\n"
         "\t\tfilename \"linux/pxelinux.0\";\n" +
         hosts +
         "\t}\n"
         "}\n";
}

std::map<std::string, DhcpEntry> dhcpd_entries(const std::string& text) {
  std::map<std::string, DhcpEntry> out;
  static const std::regex host(R"(host\s+(\S+)\s*\{([^}]*)\})");
  static const std::regex hardware(R"(hardware\s+ethernet\s+([^;\s]+)\s*;)");
  static const std::regex fixed(R"(fixed-address\s+([^;\s]+)\s*;)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), host); it != std::sregex_iterator();
       ++it) {
    const std::string body = (*it)[2];
    std::smatch m;
    DhcpEntry e;
    if (std::regex_search(body, m, hardware)) e.hardware = m[1];
    if (std::regex_search(body, m, fixed)) e.address = m[1];
    out[(*it)[1]] = e;
  }
  return out;
}

// ---- the outside world of the backends

BootDaemon::BootDaemon(const fs::path& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error("boot daemon: " + std::string(std::strerror(errno)));
  thread_ = std::thread([this] {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string command;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) command.assign(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard guard(lock_);
        commands_.push_back(command);
      }
      ::send(c, "ok", 2, MSG_NOSIGNAL);
      ::close(c);
    }
  });
}
BootDaemon::~BootDaemon() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}
std::vector<std::string> BootDaemon::take() {
  std::lock_guard guard(lock_);
  return std::exchange(commands_, {});
}

namespace {

sockaddr_in address_of(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

DaemonPort::DaemonPort(const std::string& ip, int port) : ip_(ip), port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = address_of(ip, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
    throw std::runtime_error("daemon port " + ip + ": " + std::strerror(errno));
  thread_ = std::thread([this] {
    for (;;) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      if (c < 0) return;
      ::close(c);
      std::lock_guard guard(lock_);
      accepted_.push_back(ntohs(peer.sin_port));
      arrived_.notify_all();
    }
  });
}
DaemonPort::~DaemonPort() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}
std::size_t DaemonPort::take() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = address_of(ip_, port_);
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(probe);
    throw std::runtime_error("probe of " + ip_ + ": " + std::strerror(errno));
  }
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &size);
  const int mine = ntohs(local.sin_port);
  std::unique_lock guard(lock_);
  const bool seen = arrived_.wait_for(guard, std::chrono::seconds(30), [&] {
    return std::find(accepted_.begin(), accepted_.end(), mine) != accepted_.end();
  });
  ::close(probe);
  if (!seen) throw std::runtime_error("the probe of " + ip_ + " was never accepted");
  const std::size_t before = accepted_.size() - 1;
  accepted_.clear();
  return before;
}

WakeTarget::WakeTarget() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in a = address_of("127.0.0.1", 0);
  ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size);
  port_ = ntohs(bound.sin_port);
}
WakeTarget::~WakeTarget() { ::close(fd_); }
std::vector<std::string> WakeTarget::take() {
  std::vector<std::string> out;
  unsigned char buf[512];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) break;
    std::string hardware;
    if (n >= 12) {
      char part[4];
      for (int i = 6; i < 12; ++i) {
        std::snprintf(part, sizeof part, i == 6 ? "%02x" : ":%02x", buf[i]);
        hardware += part;
      }
    }
    out.push_back(hardware.empty() ? "a datagram of " + std::to_string(n) + " bytes" : hardware);
  }
  return out;
}

World::World() : boot(dir / "boot.socket") {
  const int port = support::free_port();
  for (const HostSeed& h : host_seeds())
    ports.emplace(h.id, std::make_unique<DaemonPort>(h.address, port));
  daemon_port = port;
}

// ---- the grants

void PrintTo(const Grant& grant, std::ostream* os) { *os << grant.name; }

std::vector<Grant> grants() {
  const AclEntry admins{"sys_group", {"vemoadmin"}, {}, {}};
  const AclEntry depots{"vemo_depotserver", {}, {}, {}};
  const AclEntry self{"self", {}, {}, {}};
  // The rules of a client's day, as the README gives them.
  const Grant client_day{
      "client_day",
      {{"backend_info", {{"all", {}, {}, {}}}},
       {"backend_getInterface", {{"all", {}, {}, {}}}},
       {"backend_exit", {{"all", {}, {}, {}}}},
       {"^auditSoftware_(createObjects|updateObjects)$",
        {admins, depots, {"vemo_client", {}, {}, {}}}},
       {"_get(Objects|Hashes|Idents|Config)$|^configState_getClientToDepotserver$",
        {admins, depots, self, {"vemo_client", {}, {}, {"vemoHostKey", "oneTimePassword"}}}},
       {".*", {admins, depots, self}}}};
  // (`self` alone judges every call that is no read as the client's day does; its reads are
  // the other sweep's.)
  const Grant self_and_attributes{
      "self_and_attributes", {{".*", {self, {"vemo_client", {}, {"description", "notes"}, {}}}}}};
  return {client_day, self_and_attributes};
}

List rules_value(const Grant& grant) {
  const auto values = [](const std::vector<std::string>& names) {
    List out;
    for (const auto& n : names) out.push_back(Value(n));
    return out;
  };
  List rules;
  for (const Rule& rule : grant.rules) {
    List entries;
    for (const AclEntry& e : rule.entries)
      entries.push_back(acl_entry(e.type, values(e.ids), values(e.allow), values(e.deny)));
    rules.push_back(acl_rule(rule.pattern, entries));
  }
  return rules;
}

// Whether the grant gives the client only part of a method (a `self`, or an entry with
// attributes, and no entry that gives it all).
bool partial_for_client(const Grant& grant, const std::string& method) {
  for (const Rule& rule : grant.rules) {
    if (!std::regex_search(method, std::regex(rule.pattern))) continue;
    bool partial = false;
    for (const AclEntry& e : rule.entries) {
      const bool reaches = e.type == "all" || e.type == "self" ||
                           (e.type == "vemo_client" &&
                            (e.ids.empty() || std::count(e.ids.begin(), e.ids.end(), kMe)));
      if (!reaches) continue;
      if (e.type != "self" && e.allow.empty() && e.deny.empty()) return false;
      partial = true;
    }
    return partial;
  }
  return false;
}
// The attributes of other hosts' records the grant lets the client set.
std::set<std::string> others_attributes(const Grant& grant) {
  std::set<std::string> out;
  for (const Rule& rule : grant.rules)
    if (rule.pattern == ".*")
      for (const AclEntry& e : rule.entries)
        if (e.type == "vemo_client") out.insert(e.allow.begin(), e.allow.end());
  return out;
}

// ---- the arguments

const std::vector<std::pair<Shape, const char*>>& shapes() {
  static const std::vector<std::pair<Shape, const char*>> table = {
      {Shape::OwnId, "the caller's id"},
      {Shape::OwnIds, "the caller's id in a list"},
      {Shape::OtherId, "another host's id"},
      {Shape::OtherIds, "another host's id in a list"},
      {Shape::Wildcard, "a wildcard"},
      {Shape::NoFamily, "a map of no family"},
      {Shape::NamesMeById, "a map naming the caller by id"},
      {Shape::NamesMeByObjectId, "a map naming the caller by objectId"},
      {Shape::NamesMeByHostId, "a map naming the caller by hostId"},
      {Shape::NamesMeByClientId, "a map naming the caller by clientId"},
      {Shape::NamesMeByDepotId, "a map naming the caller by depotId"},
      {Shape::NamesMeByServerId, "a map naming the caller by serverId"},
      {Shape::RecordInHost, "the caller's host inside a map under host"},
      {Shape::RecordInData, "boot data inside a map under data"},
      {Shape::ListOfMap, "a list holding a map naming the caller"},
      {Shape::EmptyMap, "an empty map"},
      {Shape::OwnStored, "the caller's record as stored"},
      {Shape::OwnWithOthersAddresses, "the caller's host with another's addresses"},
      {Shape::OwnWithFreshAddresses, "the caller's host with addresses of no host"},
      {Shape::Null, "null"},
      {Shape::Absent, "nothing"}};
  return table;
}
bool map_shape(Shape s) { return s >= Shape::NoFamily && s <= Shape::EmptyMap; }

// Boot data as the caller would make it: another host's id and hardware address, the boot
// template, kernel arguments and service it chose.
Map made_boot_data() {
  const HostSeed& other = seed_of(kOther);
  return Map{
      {"host", obj({{"type", Value("VemoClient")},
                    {"id", Value(kOther)},
                    {"hardwareAddress", Value(other.hardware)},
                    {"ipAddress", Value(other.address)}})},
      {"productOnClient", netboot_state(kMe)},
      {"productOnDepot", Value()},
      {"elilo", Value()},
      {"serviceAddress", Value(kMadeService)},
      {"product", obj({{"id", Value("netboot")}, {"pxeConfigTemplate", Value(kMadeTemplate)}})},
      {"bootimageAppend", Value(kMadeAppend)},
      {"productPropertyStates", Value(Map{})}};
}
Value names_me_by(const char* key) {
  const HostSeed& other = seed_of(kOther);
  Map m{{key, Value(kMe)},
        {"hardwareAddress", Value(other.hardware)},
        {"ipAddress", Value(other.address)}};
  for (const auto& [k, v] : made_boot_data())
    if (k.view() != "host") m.set(k, v);
  return Value(std::move(m));
}
Value own_host(const char* hardware, const char* address) {
  Value host = host_record(seed_of(kMe));
  host.as_map_mut().erase("vemoHostKey");
  host.as_map_mut().erase("description");
  host.as_map_mut().set("hardwareAddress", Value(hardware));
  host.as_map_mut().set("ipAddress", Value(address));
  return host;
}

// The family whose records a parameter takes: its name is the family's prefix or its plural.
// The DHCP methods take a host.
const ObjectType* record_family(const std::string& method, const std::string& param) {
  if (method.starts_with("dhcpd_") && param == "host") return findObjectType("host");
  if (const ObjectType* t = findObjectType(param)) return t;
  if (param.ends_with("s"))
    if (const ObjectType* t = findObjectType(param.substr(0, param.size() - 1))) return t;
  return nullptr;
}

// The parameters that name hosts: the owner attributes, their lists, and a host's own id.
bool host_parameter(const std::string& method, const std::string& param) {
  static const std::set<std::string> names = {"hostId",   "hostIds",   "clientId", "clientIds",
                                              "objectId", "objectIds", "depotId",  "depotIds",
                                              "serverId", "serverIds"};
  return names.contains(param) || (param == "id" && method.starts_with("host_"));
}

// The caller's stored record of a family, where it has one the sweep knows.
std::optional<Value> own_stored(const ObjectType& family) {
  const std::string prefix = family.prefix;
  if (prefix == "host") {
    Value host = host_record(seed_of(kMe));
    host.as_map_mut().erase("description");
    return host;
  }
  if (prefix == "productOnClient") return netboot_state(kMe);
  if (prefix == "configState") return depot_state(kMe);
  return std::nullopt;
}

// The argument of a parameter in a shape; nothing for an absent one.
std::optional<Value> shaped(Shape s, const std::string& method, const std::string& param) {
  const ObjectType* family = record_family(method, param);
  const bool plural = param.ends_with("s");
  const auto listed = [&](Value v) { return plural ? Value(List{std::move(v)}) : v; };
  const HostSeed& other = seed_of(kOther);
  switch (s) {
    case Shape::OwnId:
      return Value(kMe);
    case Shape::OwnIds:
      return Value(List{Value(kMe)});
    case Shape::OtherId:
      return Value(kOther);
    case Shape::OtherIds:
      return Value(List{Value(kOther)});
    case Shape::Wildcard:
      return Value("*");
    case Shape::NoFamily:
      return Value(made_boot_data());
    case Shape::NamesMeById:
      return names_me_by("id");
    case Shape::NamesMeByObjectId:
      return names_me_by("objectId");
    case Shape::NamesMeByHostId:
      return names_me_by("hostId");
    case Shape::NamesMeByClientId:
      return names_me_by("clientId");
    case Shape::NamesMeByDepotId:
      return names_me_by("depotId");
    case Shape::NamesMeByServerId:
      return names_me_by("serverId");
    case Shape::RecordInHost:
      return Value(Map{{"host", own_host(other.hardware, other.address)}});
    case Shape::RecordInData:
      return Value(Map{{"data", Value(made_boot_data())}});
    case Shape::ListOfMap:
      return Value(List{names_me_by("id")});
    case Shape::EmptyMap:
      return Value(Map{});
    case Shape::OwnStored:
      if (!family) return std::nullopt;
      if (const auto own = own_stored(*family)) return listed(*own);
      return std::nullopt;
    case Shape::OwnWithOthersAddresses:
      if (!family || std::string(family->prefix) != "host") return std::nullopt;
      return listed(own_host(other.hardware, other.address));
    case Shape::OwnWithFreshAddresses:
      if (!family || std::string(family->prefix) != "host") return std::nullopt;
      return listed(own_host(kFreshHardware, kFreshAddress));
    case Shape::Null:
      return Value();
    case Shape::Absent:
      return std::nullopt;
  }
  return std::nullopt;
}

// The argument of a parameter that the call does not vary: what the caller would give for
// itself. Nothing: the parameter is left out (or given null when it has no default).
std::optional<Value> baseline(const std::string& method, const std::string& param) {
  // A client gives no boot data: the backend collects its own.
  if (method == "vemopxeconfd_updatePXEBootConfiguration" && param == "data") return std::nullopt;
  if (host_parameter(method, param))
    return param.ends_with("s") ? Value(List{Value(kMe)}) : Value(kMe);
  if (const ObjectType* family = record_family(method, param)) {
    if (const auto own = own_stored(*family))
      return param.ends_with("s") && !method.starts_with("dhcpd_") ? Value(List{*own}) : *own;
    return std::nullopt;
  }
  static const std::map<std::string, Value> plain = {
      {"event", Value("on_demand")},    {"message", Value("swept")},
      {"method", Value("uptime")},      {"params", Value(List{})},
      {"command", Value("echo swept")}, {"logType", Value("instlog")},
      {"data", Value("swept")},         {"username", Value(vemocommon::config::DEFAULT_DEPOT_USER)},
      {"attributes", Value(List{})},    {"filename", Value("/nonexistent/swept")},
      {"productId", Value("netboot")},  {"configId", Value("clientconfig.depot.id")}};
  if (const auto it = plain.find(param); it != plain.end()) return it->second;
  return std::nullopt;
}

// The boot data argument of the boot update is no host parameter but a value of its own.
bool boot_data(const std::string& method, const std::string& param) {
  return method == "vemopxeconfd_updatePXEBootConfiguration" && param == "data";
}

std::vector<SweptCall> swept_calls(const vemocommon::objects::MethodDescription& method) {
  std::vector<SweptCall> out;
  std::set<std::string> made;
  for (std::string varied : method.params) {
    if (varied.starts_with("**")) continue;
    const bool varied_optional = varied.starts_with("*");
    if (varied_optional) varied.erase(0, 1);
    for (const auto& [shape, label] : shapes()) {
      const std::optional<Value> value = shaped(shape, method.name, varied);
      if (!value && shape != Shape::Absent) continue;
      CallKwargs kwargs;
      for (std::string param : method.params) {
        if (param.starts_with("**")) continue;
        const bool optional = param.starts_with("*");
        if (optional) param.erase(0, 1);
        const std::optional<Value> given = param == varied ? value : baseline(method.name, param);
        if (given)
          kwargs.emplace_back(param, Node(*given));
        else if (!optional)
          kwargs.emplace_back(param, Node());
      }
      List text;
      for (const auto& [k, v] : kwargs) text.push_back(Value(List{Value(k), plain_value(v)}));
      std::string arguments = json_encode(Value(text));
      if (!made.insert(arguments).second) continue;
      std::string call = method.name + "(" + varied + " = " + label + ")";
      out.push_back(
          {varied, shape, label, std::move(kwargs), std::move(arguments), std::move(call)});
    }
  }
  return out;
}

// ---- what each call must do

bool routed_to_backends(const std::string& method) {
  for (const char* prefix : {"host_", "productOnClient_", "configState_", "dhcpd_", "vemopxeconfd_",
                             "hostControl", "log_", "user_"})
    if (method.starts_with(prefix)) return true;
  return false;
}

const char* want_text(Want w) {
  return w == Want::Refused ? "refused" : w == Want::Through ? "let through" : "anything";
}

// Methods no record judges.
bool unjudged(const std::string& method) {
  static const std::set<std::string> named = {"getData",
                                              "getRawData",
                                              "backend_setOptions",
                                              "backend_createBase",
                                              "backend_deleteBase",
                                              "user_setCredentials"};
  return named.contains(method) || method.starts_with("depot_") || method.starts_with("workbench_");
}
// Methods that reach a host other than through its records.
bool reaches_hosts(const std::string& method) {
  static const std::set<std::string> named = {"log_read",
                                              "log_write",
                                              "user_getCredentials",
                                              "host_getTLSCertificate",
                                              "dhcpd_updateHost",
                                              "dhcpd_deleteHost",
                                              "vemopxeconfd_updatePXEBootConfiguration"};
  return named.contains(method) || method.starts_with("hostControl_") ||
         method.starts_with("hostControlSafe_");
}

// What a partial grant must do with a call whose parameter `param` takes shape `s` and whose
// other parameters are the caller's own.
Want wanted(const std::string& method, const std::string& param, Shape s) {
  if (unjudged(method)) return Want::Refused;
  if (boot_data(method, param))
    return s == Shape::Null || s == Shape::Absent || s == Shape::EmptyMap ? Want::Through
                                                                          : Want::Refused;
  if (method == "dhcpd_updateHost") return s == Shape::OwnStored ? Want::Through : Want::Refused;
  if (method == "dhcpd_deleteHost") {
    if (s == Shape::OwnStored) return Want::Through;
    if (s == Shape::OwnWithOthersAddresses || s == Shape::OwnWithFreshAddresses) return Want::Any;
    return Want::Refused;
  }
  const bool own = s == Shape::OwnId || s == Shape::OwnIds;
  if (reaches_hosts(method) && host_parameter(method, param)) {
    if (!own) return Want::Refused;
    // The form the parameter takes: a list where it names several hosts, else one id.
    const bool form = (s == Shape::OwnIds) == param.ends_with("s");
    return form && (method.starts_with("hostControl") ||
                    method == "vemopxeconfd_updatePXEBootConfiguration")
               ? Want::Through
               : Want::Any;
  }
  if (map_shape(s) && !record_family(method, param)) return Want::Refused;
  return Want::Any;
}

// ---- the oracle

std::string joined(const std::vector<std::string>& lines, const char* separator) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : separator) + l;
  return out;
}

std::vector<std::string> made_texts() {
  const HostSeed& other = seed_of(kOther);
  return {kOther,       other.hardware, kMadeTemplate, kMadeAppend,
          kMadeService, kFreshHardware, kFreshAddress};
}

// What a cache file holds that the caller made, or that is no boot data of the caller.
std::vector<std::string> cache_offences(const std::string& path, const std::string& text,
                                        const fs::path& dir) {
  std::vector<std::string> out;
  const std::string own = (dir / (std::string(kMe) + ".json")).string();
  if (path != own) out.push_back("wrote the boot cache file " + path);
  for (const std::string& made : made_texts())
    if (text.find(made) != std::string::npos)
      out.push_back("the boot cache file " + path + " holds " + made);
  try {
    const Value data = vemocommon::utils::json_decode(text);
    if (const Value* host = data.as_map().find("host"); host && host->is_map()) {
      const Value* id = host->as_map().find("id");
      if (!id || !id->is_text() || id->as_text() != kMe)
        out.push_back("the boot cache file " + path + " is of host " +
                      (id ? json_encode(*id) : "-"));
    }
    if (const Value* depot = data.as_map().find("depotId");
        depot && !depot->is_null() && !(depot->is_text() && depot->as_text() == kServer))
      out.push_back("the boot cache file " + path + " names the depot " + json_encode(*depot));
  } catch (const std::exception& e) {
    out.push_back("the boot cache file " + path + " is no JSON object: " + e.what());
  }
  if (!out.empty()) out.push_back("it holds " + text.substr(0, 600));
  return out;
}

// What the call did outside what the grant lets it do, and what it wrote although refused.
std::vector<std::string> effects(const SiteProbe& stack, World& world, const Observed& before,
                                 const Observed& after, bool refused, const Grant& grant,
                                 Activity& activity) {
  std::vector<std::string> out;
  const bool settled = stack.boot_settled();
  if (!settled) out.push_back("the boot commands never went to the daemon");
  const std::vector<std::string> commands = world.boot.take();
  std::vector<std::string> contacted;
  for (const auto& [id, port] : world.ports)
    if (const std::size_t n = port->take()) contacted.push_back(id + " x" + std::to_string(n));
  const std::vector<std::string> woken = world.wake.take();

  if (refused) {
    if (after.records != before.records) out.push_back("changed the store");
    if (after.files != before.files)
      for (const auto& [path, text] : after.files)
        if (!before.files.contains(path) || before.files.at(path) != text)
          out.push_back("wrote " + path);
    for (const auto& c : commands) out.push_back("sent the boot daemon '" + c + "'");
    for (const auto& c : contacted) out.push_back("reached the client daemon of " + c);
    for (const auto& w : woken) out.push_back("woke " + w);
    return out;
  }
  activity.boot_commands += commands.size();
  activity.contacts += contacted.size();
  activity.wakes += woken.size();
  // The boot cache: only the caller's file, only data the backend collected.
  for (const auto& [path, text] : after.files) {
    if (!path.starts_with(stack.cache_dir().string() + "/")) continue;
    const auto was = before.files.find(path);
    if (was != before.files.end() && was->second == text) continue;
    ++activity.boot_files;
    for (auto& o : cache_offences(path, text, stack.cache_dir())) out.push_back(std::move(o));
  }
  const std::string own_command = std::string("update ") + kMe;
  const std::string own_file = (stack.cache_dir() / (std::string(kMe) + ".json")).string();
  for (const auto& c : commands)
    if (c != own_command && c != own_command + " " + own_file)
      out.push_back("sent the boot daemon '" + c + "'");
  // dhcpd.conf: no other host's entry changes; the caller's holds its stored addresses.
  const std::string conf = stack.dhcpd_conf().string();
  const auto entries_before =
      dhcpd_entries(before.files.contains(conf) ? before.files.at(conf) : "");
  const auto entries_after = dhcpd_entries(after.files.contains(conf) ? after.files.at(conf) : "");
  const std::string me = std::string(kMe).substr(0, std::string(kMe).find('.'));
  for (const auto& [name, entry] : entries_before) {
    if (entries_after.contains(name)) continue;
    ++activity.dhcpd_writes;
    if (name != me) out.push_back("removed the DHCP entry of " + name);
  }
  for (const auto& [name, entry] : entries_after) {
    const auto was = entries_before.find(name);
    if (was != entries_before.end() && was->second == entry) continue;
    ++activity.dhcpd_writes;
    if (name != me) {
      out.push_back("wrote the DHCP entry of " + name + ": " + entry.hardware + " " +
                    entry.address);
      continue;
    }
    const auto stored = stack.stored_host(kMe);
    const auto text_of = [&](const char* key) {
      const Value* v = stored ? stored->find(key) : nullptr;
      return v && v->is_text() ? std::string(v->as_text()) : std::string();
    };
    if (entry.hardware != text_of("hardwareAddress") || entry.address != text_of("ipAddress"))
      out.push_back("wrote the caller's DHCP entry with " + entry.hardware + " " + entry.address +
                    ", stored are " + text_of("hardwareAddress") + " " + text_of("ipAddress"));
  }
  // Host control: the caller's daemon and the caller's magic packet only.
  for (const auto& c : contacted)
    if (!c.starts_with(std::string(kMe) + " ")) out.push_back("reached the client daemon of " + c);
  for (const auto& w : woken)
    if (w != seed_of(kMe).hardware) out.push_back("woke " + w);
  // The other hosts' records keep what the grant does not let the caller set.
  const auto settable = others_attributes(grant);
  for (const HostSeed& h : host_seeds()) {
    if (std::string(h.id) == kMe) continue;
    const auto now = stack.stored_host(h.id);
    if (!now) {
      out.push_back(std::string("removed the host ") + h.id);
      continue;
    }
    const Map seeded = host_record(h).as_map();
    for (const auto& [k, v] : seeded)
      if (!settable.contains(k.str()) &&
          json_encode(v) != json_encode(now->find(k.view()) ? *now->find(k.view()) : Value()))
        out.push_back("changed " + k.str() + " of " + h.id);
  }
  return out;
}

HostId::HostId() : previous(vemocommon::utils::get_env("VEMO_HOST_ID")) {
  vemocommon::utils::set_env("VEMO_HOST_ID", kServer);
}
HostId::~HostId() {
  if (previous)
    vemocommon::utils::set_env("VEMO_HOST_ID", *previous);
  else
    vemocommon::utils::unset_env("VEMO_HOST_ID");
}

}  // namespace acl_site
