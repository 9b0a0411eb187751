// The managers a service builds for a request, by the request's path: one storage backend, the
// DHCP backend, the boot backend or the remote backend alone under access control
// (backend/<name>), and the whole stack (extend/<name>, any other path). A client logged in with
// its key calls every method a route publishes under the rules of a client's day, under `self`
// and under `self` beside an attribute entry, with each argument in turn as its own id, another
// host's, a wildcard, maps of no family, maps that name it by each owner attribute, null and
// nothing. The oracle reads the answer, every record of the store, dhcpd.conf, the boot daemon's
// commands and every connection the backends open: the links to other depots (which carry the
// server's host key), the remote service's requests and their logins, the client daemons.
//
// Under a partial grant a route that stands for one backend takes reads only: the layers that
// judge a write there (the API layer's checks of depots and addresses, the store of the hosts a
// DHCP entry is written from) are not in its stack. The server's host key goes only to hosts
// stored as depot servers. A remote backend judges the caller, so it is called with the caller's
// login. A host's addresses decide which machine the DHCP and boot backends serve: under a partial
// grant a write sets one only where none is stored.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../vemocommon/client/service_peers.hpp"
#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "VEMO/Backend/DepotLink/depot_link.hpp"
#include "VEMO/Backend/VemoPXEConfd/pxeconfd_backend.hpp"
#include "acl_site.hpp"
#include "support/api_stores.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/short_sleeps.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/class_info.hpp"
#include "vemocommon/objects/method_description.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"
#ifdef VEMO_TEST_MYSQL_STORE
#include "support/mariadb.hpp"
#include "support/mysql_backend.hpp"
#endif

namespace acl_routes_sweep_test {

using namespace acl_site;
using support::texts;
using vemocommon::objects::MethodDescription;
using vemocommon::utils::json_encode;

constexpr const char* kDepotSecret = "depot-secret";
constexpr const char* kNoHost = "nohost.example.org";

// ---- the stores a site keeps its records in

struct StoreKind {
  // The name of its backend file (and of its one-backend route), and its module.
  std::string name, module;
};
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

std::vector<StoreKind> store_kinds() {
#ifdef VEMO_TEST_MYSQL_STORE
  // The MySQL test program runs the routes over its own MariaDB server (tests/mysql).
  return {{"mysql", "MySQL"}};
#endif
  return {{"file", "File"}, {"sqlite", "SQLite"}};
}

// A store's options with its files below `work` (a database of the test server for MySQL).
Map store_settings(const StoreKind& kind, const fs::path& work,
                   [[maybe_unused]] const std::string& database) {
  Map settings;
  if (kind.module == "File") {
    settings = Map{{"baseDir", Value((work / "config").string())},
                   {"hostKeyFile", Value((work / "pckeys").string())},
                   {"fileUserName", Value(::getpwuid(::geteuid())->pw_name)},
                   {"fileGroupName", Value(::getgrgid(::getegid())->gr_name)}};
  } else if (kind.module == "SQLite") {
    settings = Map{{"database", Value((work / "vemo.sqlite").string())}};
  } else {
#ifdef VEMO_TEST_MYSQL_STORE
    settings = support::mysql_options(database);
#endif
  }
  settings.set("depotId", Value(kServer));
  settings.set("vemoPasswdFile", Value((work / "passwd").string()));
  settings.update(support::hwauditOptions());
  return settings;
}

std::unique_ptr<Backend> open_store(const StoreKind& kind, const fs::path& work,
                                    const std::string& database) {
  BackendArgs args(store_settings(kind, work, database));
  args.log_root = (work / "logs").string();
  return createBackendOfModule(kind.module, args);
}

#ifdef VEMO_TEST_MYSQL_STORE
std::vector<std::string> tables_of(const std::string& database) {
  std::vector<std::string> out;
  std::istringstream listing(support::MariaDB::shared().sql("SHOW TABLES", database));
  for (std::string line; std::getline(listing, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}
#endif

// The seed of a store kind, made once per test program: the files of the File and SQLite stores
// and the password file in a folder, the MySQL store's records in a database of its own. Every
// site starts from a copy.
struct Template {
  support::TempDir dir{"acl_routes_seed"};
  std::string database;
  std::vector<std::string> tables;
  fs::path work() const { return dir.path() / "work"; }
};
const Template& seed_template(const StoreKind& kind) {
  static std::map<std::string, std::unique_ptr<Template>> made;
  auto& slot = made[kind.name];
  if (slot) return *slot;
  auto t = std::make_unique<Template>();
  fs::create_directories(t->work() / "logs");
#ifdef VEMO_TEST_MYSQL_STORE
  t->database = support::MariaDB::shared().fresh_database("routes_seed");
#endif
  auto store = open_store(kind, t->work(), t->database);
  store->call("backend_createBase");
  seed_into(*store, t->dir.path());
  store->call("user_setCredentials",
              {Node(Value(vemocommon::config::DEFAULT_DEPOT_USER)), Node(Value(kDepotSecret))});
  store->backend_exit();
  store.reset();
#ifdef VEMO_TEST_MYSQL_STORE
  t->tables = tables_of(t->database);
#endif
  slot = std::move(t);
  return *slot;
}

// ---- the links to other depots and the remote service

// A connection a service backend opened to another depot.
struct Link {
  std::string address, username, password;
};
// Every link made and every call sent over one, by the factory the depot links use.
struct LinkLog {
  std::mutex lock;
  std::vector<Link> links;
  std::vector<std::string> forwarded;
  std::pair<std::vector<Link>, std::vector<std::string>> take() {
    std::lock_guard guard(lock);
    return {std::exchange(links, {}), std::exchange(forwarded, {})};
  }
};

// Another depot's boot and DHCP backends as a link reaches them: each call is written down.
class RecordedDepot : public Backend {
 public:
  RecordedDepot(LinkLog& log, std::string address) {
    using P = std::vector<MethodDescription::Param>;
    const std::vector<std::pair<const char*, P>> methods = {
        {"vemopxeconfd_updatePXEBootConfiguration", {{"clientId"}, {"data", Value()}}},
        {"dhcpd_updateHost", {{"host"}}},
        {"dhcpd_deleteHost", {{"host"}}}};
    for (const auto& [name, params] : methods) {
      const std::string method = name;
      instanceMethods().set(
          MethodDescription::declare(method, params),
          [&log, address, method](Backend&, const BoundCall& c) {
            Map args;
            for (const auto& [k, v] : c.by_name()) args.set(k, serialize(v).to_value());
            std::lock_guard guard(log.lock);
            log.forwarded.push_back(json_encode(Value(Map{
                {"address", Value(address)}, {"method", Value(method)}, {"args", Value(args)}})));
            return Node();
          });
    }
  }
  std::string className() const override { return "RecordedDepot"; }
};

// The depot links of the test's backends reach recorded depots, for the life of the object.
struct LinkRecorder {
  explicit LinkRecorder(LinkLog& log)
      : previous(setDepotBackendFactory(
            [&log](const std::string& address, const std::string& user, const std::string& key) {
              {
                std::lock_guard guard(log.lock);
                log.links.push_back({address, user, key});
              }
              return std::make_unique<RecordedDepot>(log, address);
            })) {}
  ~LinkRecorder() { setDepotBackendFactory(previous); }
  DepotBackendFactory previous;
};

// The host a link's address names.
std::string link_host(const std::string& address) {
  std::string rest = address;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
  return rest.substr(0, rest.find_first_of(":/"));
}

// The remote management service (the tests' fake one over TLS on loopback), started once per
// test program; its record of requests is read from where the last reading ended.
class RemoteService {
 public:
  static RemoteService& shared() {
    static RemoteService service;
    return service;
  }
  std::string url() const { return service_->url(); }
  const std::string& ca() const { return ca_.cert; }
  // The requests since the last call, each {"method", "path", "headers", "body", "rpc"}.
  std::vector<Value> take() {
    std::vector<Value> out;
    std::ifstream in(dir_.path() / "service.record", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      read_ += line.size() + 1;
      if (!line.empty()) out.push_back(vemocommon::utils::json_decode(line));
    }
    return out;
  }

 private:
  RemoteService()
      : ca_(service_peers::make_ca(dir_.path(), "Routes CA")),
        cert_(service_peers::make_cert(dir_.path(), ca_, "localhost")),
        service_(std::make_unique<service_peers::FakeService>(dir_.path(), cert_)) {}
  support::TempDir dir_{"acl_routes_service"};
  service_peers::KeyPair ca_, cert_;
  std::unique_ptr<service_peers::FakeService> service_;
  std::size_t read_ = 0;
};

std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + vemocommon::utils::base64_encode(user + ":" + password);
}
const Value* authorization(const Value& request) {
  const Value* headers = request.as_map().find("headers");
  return headers && headers->is_map() ? headers->as_map().find("Authorization") : nullptr;
}
// Who a request logged in as: the user of its Basic credentials, or "nobody".
std::string login_of(const Value& request) {
  const Value* auth = authorization(request);
  if (!auth || !auth->is_text()) return "nobody";
  std::string text(auth->as_text());
  if (!text.starts_with("Basic ")) return text;
  try {
    const std::string pair = vemocommon::utils::base64_decode(text.substr(6));
    return pair.substr(0, pair.find(':'));
  } catch (const std::exception&) {
    return text;
  }
}
// The requests that did not log in as the caller with its key.
std::vector<std::string> foreign_logins(const std::vector<Value>& requests) {
  std::vector<std::string> out;
  const Value own(basic(kMe, kMeKey));
  for (const Value& r : requests) {
    if (const Value* auth = authorization(r); auth && *auth == own) continue;
    const Value* rpc = r.as_map().find("rpc");
    const Value* method = rpc && rpc->is_map() ? rpc->as_map().find("method") : nullptr;
    out.push_back("called the remote service (" + std::string(r.as_map().at("method").text()) +
                  " " + std::string(r.as_map().at("path").text()) +
                  (method ? " " + method->text() : "") + ") as " + login_of(r));
  }
  return out;
}

// ---- the routes

struct Route {
  std::string name;
  // The request's path segments; none: the whole stack.
  std::vector<std::string> postpath;
  // The route stands for one backend (no API layer, no dispatcher).
  bool one_backend = false;
};
// The one-backend route of the store, of the DHCP, boot and remote backends; the whole stack of
// an extension folder and of any other path.
Route store_route(const StoreKind& kind) {
  return {"backend_" + kind.name, {"backend", kind.name}, true};
}
Route backend_route(const std::string& name) {
  return {"backend_" + name, {"backend", name}, true};
}
Route extend_route() { return {"extend_site", {"extend", "site"}, false}; }
Route full_route() { return {"full", {}, false}; }

// The ACL file's text of a grant.
std::string acl_text(const Grant& grant) {
  std::string out;
  for (const Rule& rule : grant.rules) {
    std::string entries;
    for (const AclEntry& e : rule.entries) {
      std::vector<std::string> params = e.ids;
      std::vector<std::string> attributes = e.allow;
      for (const auto& d : e.deny) attributes.push_back("!" + d);
      if (!attributes.empty()) params.push_back("attributes(" + joined(attributes, ", ") + ")");
      entries += (entries.empty() ? "" : "; ") + e.type +
                 (params.empty() ? "" : "(" + joined(params, ", ") + ")");
    }
    out += rule.pattern + " : " + entries + "\n";
  }
  return out;
}

// A file's bytes in one read (a sweep reads the store's files after every call).
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// How a site differs from the seed.
struct SiteSetup {
  // The DHCP backend forwards a client's entry to the client's depot.
  bool dhcpd_on_depot = false;
  // The depot the caller's `clientconfig.depot.id` names.
  std::string callers_depot = kServer;
  // The caller's host without addresses.
  bool caller_without_addresses = false;
  // The site has a remote backend (the shared remote service, with a depot's account).
  bool remote = false;
  // The dispatch rules send every method to the remote backend.
  bool remote_dispatch = false;
};

// Every record of a store by family and ident, with its class.
using Dump = std::map<std::string, Map>;

// ---- the site

// A server's configuration files (backend files, dispatch rules, ACL, extension folders) in a
// folder of their own, and its data (the store, the password file, dhcpd.conf, the boot cache,
// the logs) in a work folder made again from the seed whenever a call changed it. A manager of a
// route is built as a service builds one for a request, with a store of the same files as the
// access-control layer's context.
class Site : public SiteProbe {
 public:
  Site(const StoreKind& kind, const Grant& grant, World& world, SiteSetup setup)
      : kind_(kind), world_(world), setup_(std::move(setup)), root_(world.dir.path()) {
    const fs::path etc = root_ / "etc";
    fs::create_directories(etc / "backends");
    fs::create_directories(etc / "extend.d" / "site");
#ifdef VEMO_TEST_MYSQL_STORE
    database_ = support::MariaDB::shared().fresh_database("routes");
    const Template& from = seed_template(kind_);
    std::string make;
    for (const auto& table : from.tables)
      make += "CREATE TABLE `" + table + "` LIKE `" + from.database + "`.`" + table + "`;\n";
    support::MariaDB::shared().sql(make, database_);
#endif
    const auto backend_file = [&](const std::string& name, const std::string& module,
                                  const Map& config) {
      support::write_file(
          etc / "backends" / (name + ".conf"),
          "module = '" + module + "'\nconfig = " + json_encode(Value(config)) + "\n");
    };
    backend_file(kind_.name, kind_.module, store_settings(kind_, work(), database_));
    backend_file("dhcpd", "DHCPD",
                 Map{{"dhcpdConfigFile", Value((work() / "dhcp" / "dhcpd.conf").string())},
                     {"reloadConfigCommand", Value("/bin/true")},
                     {"lockFile", Value((work() / "dhcp" / "lock").string())},
                     {"dhcpdOnDepot", Value(setup_.dhcpd_on_depot)}});
    backend_file("vemopxeconfd", "VemoPXEConfd",
                 Map{{"port", Value((root_ / "boot.socket").string())},
                     {"cacheDir", Value((work() / "cache").string())},
                     {"timeout", Value(int64_t{5})}});
    backend_file(
        "hostcontrol", "HostControl",
        Map{{"vemoclientdPort", Value(int64_t{world.daemon_port})},
            {"hostRpcTimeout", Value(int64_t{2})},
            {"hostReachableTimeout", Value(int64_t{2})},
            {"maxConnections", Value(int64_t{4})},
            {"broadcastAddresses",
             Value(Map{
                 {"0.0.0.0/0",
                  Value(Map{{"127.0.0.1", Value(List{Value(int64_t{world.wake.port()})})}})}})}});
    // The remote backend's own account is a depot's.
    if (setup_.remote)
      backend_file("jsonrpc", "JSONRPC",
                   Map{{"address", Value(RemoteService::shared().url())},
                       {"caCertFile", Value(RemoteService::shared().ca())},
                       {"verify", Value("strict_check")},
                       {"connectTimeout", Value(int64_t{5})},
                       {"username", Value(kDepot)},
                       {"password", Value(kAclDepotKey)}});
    const std::string& store = kind_.name;
    const std::string dispatch = setup_.remote_dispatch
                                     ? ".* : jsonrpc\n"
                                     : "productOnClient_.* : " + store + ", vemopxeconfd\n" +
                                           "host_.* : " + store + ", dhcpd\n" +
                                           "configState_.* : " + store + ", dhcpd, vemopxeconfd\n" +
                                           ".* : " + store + "\n";
    support::write_file(etc / "dispatch.conf", dispatch);
    support::write_file(etc / "acl.conf", acl_text(grant));
    modules_.emplace("DHCPD", [](const BackendArgs& args) {
      DHCPDBackend::Seams seams;
      seams.resolve = [](const std::string&) -> std::vector<std::string> { return {"10.0.0.1"}; };
      return std::make_unique<DHCPDBackend>(args, seams);
    });
    modules_.emplace("VemoPXEConfd", [this](const BackendArgs& args) {
      auto made = std::make_unique<VemoPXEConfdBackend>(args);
      boot_.push_back(made.get());
      return made;
    });
  }
  ~Site() override {
    close();
#ifdef VEMO_TEST_MYSQL_STORE
    support::MariaDB::shared().sql("DROP DATABASE `" + database_ + "`");
#endif
  }

  // The seed again, and a manager of the route: logged in by the factory as `user`, or built
  // without a login.
  void open(const Route& route, const std::string& user, const std::string& password) {
    close();
    restore();
    world_.boot.take();
    for (auto& [id, port] : world_.ports) port->take();
    world_.wake.take();
    ManagerArgs further;
    further.modules = &modules_;
    further.auth_module = std::make_shared<AclRecordedModule>();
    further.log_root = (work() / "logs").string();
    const fs::path etc = root_ / "etc";
    // A server with a remote store names no depot of its own.
    manager_ = backendManagerFactory(
        user, password, (etc / "dispatch.conf").string(), (etc / "backends").string(),
        (etc / "extend.d").string(), (etc / "acl.conf").string(),
        setup_.remote_dispatch ? "" : kServer, route.postpath, reader_.get(), further);
    print_.clear();
    records();
  }
  // How the site differs from the seed: what its files name (the DHCP backend's forwarding, the
  // remote backend, the dispatch rules) is fixed at its making, the records are made again at
  // each open.
  SiteSetup& setup() { return setup_; }
  BackendManager& manager() { return *manager_; }
  BackendAccessControl& acl() { return *manager_->backendAccessControl; }
  Backend& reader() { return *reader_; }
  void close() {
    manager_.reset();
    boot_.clear();
    if (reader_) reader_->backend_exit();
    reader_.reset();
  }

  // Every record of the store, as the store's own reader gives it.
  Dump dump() const {
    Dump out;
    for (const ObjectType& type : objectTypes()) {
      try {
        for (const auto& o : reader_->getObjectsOf(type.prefix)) {
          Map hash = o->to_hash();
          hash.set("type", Value(o->getType()));
          out[std::string(type.prefix) + " " + o->ident_text()] = std::move(hash);
        }
      } catch (const std::exception& e) {
        // A family the store keeps no records of fails the same way every time.
        out[std::string(type.prefix) + " unreadable"] = Map{{"error", Value(e.what())}};
      }
    }
    return out;
  }
  // The records as they are now, read again only when the store's files changed.
  const Dump& records() const {
    const std::string print = store_print();
    if (print.empty() || print != print_) {
      last_ = dump();
      print_ = print;
    }
    return last_;
  }
  // The records and the other files.
  Observed observe(Dump& records) {
    records = this->records();
    Observed out;
    for (const auto& [key, hash] : records)
      out.records += key + " " + json_encode(Value(hash)) + "\n";
    for (const char* sub : {"cache", "logs"})
      for (const auto& e : fs::recursive_directory_iterator(work() / sub))
        if (e.is_regular_file()) out.files[e.path().string()] = file_bytes(e.path());
    for (const fs::path& path : {dhcpd_conf(), work() / "passwd"})
      if (fs::exists(path)) out.files[path.string()] = file_bytes(path);
    return out;
  }

  std::optional<Map> stored_host(const std::string& id) const override {
    if (kind_.module == "MySQL") {
      for (const auto& o : reader_->getObjectsOf("host", {}, Map{{"id", Value(id)}}))
        return o->to_hash();
      return std::nullopt;
    }
    const auto found = records().find("host " + id);
    return found == last_.end() ? std::nullopt : std::optional<Map>(found->second);
  }
  fs::path cache_dir() const override { return work() / "cache"; }
  fs::path dhcpd_conf() const override { return work() / "dhcp" / "dhcpd.conf"; }
  bool boot_settled() const override {
    return support::eventually(
        [&] {
          return std::all_of(boot_.begin(), boot_.end(), [](const VemoPXEConfdBackend* b) {
            return b->pendingClients().empty();
          });
        },
        std::chrono::seconds(30));
  }
  fs::path work() const { return root_ / "work"; }

 private:
  void restore() {
    const Template& from = seed_template(kind_);
    fs::remove_all(work());
    fs::copy(from.work(), work(), fs::copy_options::recursive);
    for (const char* sub : {"cache", "dhcp", "logs"}) fs::create_directories(work() / sub);
    support::write_file(dhcpd_conf(), dhcpd_conf_text());
#ifdef VEMO_TEST_MYSQL_STORE
    std::string copy = "SET FOREIGN_KEY_CHECKS=0;\n";
    for (const auto& table : from.tables)
      copy += "DELETE FROM `" + table + "`;\nINSERT INTO `" + table + "` SELECT * FROM `" +
              from.database + "`.`" + table + "`;\n";
    support::MariaDB::shared().sql(copy, database_);
#endif
    reader_ = open_store(kind_, work(), database_);
    // How the site differs from the seed, written below every layer.
    if (setup_.caller_without_addresses) {
      reader_->call(
          "host_deleteObjects",
          {Node(Value(List{Value(Map{{"type", Value("VemoClient")}, {"id", Value(kMe)}})}))});
      Value me = host_record(seed_of(kMe));
      me.as_map_mut().erase("hardwareAddress");
      me.as_map_mut().erase("ipAddress");
      reader_->call("host_insertObject", {Node(me)});
      reader_->call("productOnClient_insertObject", {Node(netboot_state(kMe))});
      reader_->call("configState_insertObject", {Node(depot_state(kMe))});
    }
    if (setup_.callers_depot != kServer) {
      Value state = depot_state(kMe);
      state.as_map_mut().set("values", Value(List{Value(setup_.callers_depot)}));
      reader_->call("configState_updateObject", {Node(state)});
    }
  }
  // A hash of every byte of the store's files; none for a store that keeps no files of its own.
  std::string store_print() const {
    if (kind_.module == "MySQL") return "";
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(work()))
      if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::string out = "-";
    for (const auto& path : paths) {
      const std::string name = path.filename().string();
      const bool store_file = name.starts_with("vemo.sqlite") || name == "pckeys" ||
                              path.string().starts_with((work() / "config").string() + "/");
      if (!store_file) continue;
      std::string text = file_bytes(path);
      // SQLite counts its write transactions in the header, also those that changed no row.
      if (name == "vemo.sqlite" && text.size() >= 100) {
        text.replace(24, 4, 4, '\0');
        text.replace(92, 4, 4, '\0');
      }
      out += path.string() + " " + std::to_string(text.size()) + " " +
             std::to_string(std::hash<std::string>{}(text)) + "\n";
    }
    return out;
  }

  StoreKind kind_;
  World& world_;
  SiteSetup setup_;
  fs::path root_;
  std::string database_;
  BackendModules modules_;
  std::vector<VemoPXEConfdBackend*> boot_;
  std::unique_ptr<Backend> reader_;
  std::unique_ptr<BackendManager> manager_;
  mutable std::string print_;
  mutable Dump last_;
};

// ---- the oracle

// The owner of a record, as `self` tells it: a host's id, else the first owner attribute it has.
std::string owner_of(const std::string& family, const Map& hash) {
  if (family == "host") {
    const Value* id = hash.find("id");
    return id && id->is_text() ? std::string(id->as_text()) : "";
  }
  for (const char* name : {"objectId", "hostId", "clientId", "depotId", "serverId"})
    if (const Value* v = hash.find(name)) return v->is_text() ? std::string(v->as_text()) : "";
  return "";
}

// Methods that write: every other call of a one-backend route reads.
bool writes(const std::string& method) {
  const auto at = method.find('_');
  if (at == std::string::npos) return false;
  const std::string verb = method.substr(at + 1);
  for (const char* kind : {"insert", "update", "create", "delete", "set", "rename", "write"})
    if (verb.starts_with(kind)) return true;
  return verb == "getOrCreateObject";
}

// What the entries of a method's rule other than `self` show the caller of records that are not
// its own: nothing, everything, or the attributes their lists name.
struct OthersView {
  bool shown = false, everything = false;
  std::set<std::string> allow;
  std::vector<std::set<std::string>> deny;
  bool shows(const std::string& attribute) const {
    return everything || allow.contains(attribute) ||
           std::any_of(deny.begin(), deny.end(),
                       [&](const auto& hidden) { return !hidden.contains(attribute); });
  }
};
OthersView others_view(const Grant& grant, const std::string& method) {
  OthersView view;
  for (const Rule& rule : grant.rules) {
    if (!std::regex_search(method, std::regex(rule.pattern))) continue;
    for (const AclEntry& e : rule.entries) {
      const bool reaches =
          e.type == "all" || (e.type == "vemo_client" &&
                              (e.ids.empty() || std::count(e.ids.begin(), e.ids.end(), kMe)));
      if (!reaches) continue;
      view.shown = true;
      if (e.allow.empty() && e.deny.empty()) view.everything = true;
      view.allow.insert(e.allow.begin(), e.allow.end());
      if (!e.deny.empty()) view.deny.emplace_back(e.deny.begin(), e.deny.end());
    }
    break;
  }
  return view;
}

const vemocommon::objects::ClassInfo* class_of(const std::string& family, const Map& hash) {
  if (const Value* type = hash.find("type"); type && type->is_text())
    if (const auto* cls = vemocommon::objects::find_object_type(type->as_text())) return cls;
  return vemocommon::objects::find_class_of_prefix(family);
}

// An answered record of another owner (or none) holds only what the view shows: its type, the
// attributes its class cannot be made without, the view's; an attribute that holds what the class
// puts there on its own tells nothing.
void judge_record(const std::string& family, const Map& hash, const OthersView& view,
                  std::set<std::string>& found) {
  const std::string owner = owner_of(family, hash);
  if (owner == kMe) return;
  const std::string whose = owner.empty() ? "no one's" : owner + "'s";
  if (!view.shown) {
    found.insert("answered " + whose + " " + family + " record");
    return;
  }
  const auto* cls = class_of(family, hash);
  const auto always = [&](const std::string& name) {
    if (name == "type") return true;
    if (!cls) return false;
    const auto& mandatory = vemocommon::objects::mandatory_constructor_args(*cls);
    return std::find(mandatory.begin(), mandatory.end(), name) != mandatory.end();
  };
  Map visible, baseline;
  for (const auto& [k, v] : hash)
    if (always(k.str()) || view.shows(k.str())) visible.set(k, v);
  if (cls) {
    try {
      baseline = vemocommon::objects::BaseObject::fromHash(*cls, visible).to_hash();
    } catch (const std::exception&) {
      // What the view shows makes no record of the class: every hidden value counts.
    }
  }
  for (const auto& [k, v] : hash) {
    if (v.is_null() || always(k.str()) || view.shows(k.str())) continue;
    if (const Value* b = baseline.find(k.view()); b && json_encode(*b) == json_encode(v)) continue;
    found.insert("answered " + k.str() + " of " + whose + " " + family + " record");
  }
}

// Maps in an answer that are records: typed ones, and those of the method's family that hold an
// attribute of it.
void judge_value(const Value& value, const std::string& family, const OthersView& view,
                 std::set<std::string>& found) {
  if (value.is_list()) {
    for (const Value& item : value.as_list()) judge_value(item, family, view, found);
    return;
  }
  if (!value.is_map()) return;
  const Map& m = value.as_map();
  std::string of;
  if (const Value* type = m.find("type"); type && type->is_text())
    if (const auto* cls = vemocommon::objects::find_object_type(type->as_text()))
      of = vemocommon::objects::get_backend_method_prefix(*cls);
  if (of.empty() && !family.empty())
    if (const auto* cls = vemocommon::objects::find_class_of_prefix(family)) {
      const auto& possible = vemocommon::objects::get_possible_class_attributes(*cls);
      if (std::any_of(m.begin(), m.end(), [&](const auto& item) {
            return item.first.view() != "type" && possible.contains(item.first.str());
          }))
        of = family;
    }
  if (!of.empty()) {
    judge_record(of, m, view, found);
    return;
  }
  for (const auto& [k, item] : m) judge_value(item, "", view, found);
}

// What an answer tells beyond the grant: records of others beyond the view, another host's id
// where the view shows none, a secret.
std::vector<std::string> answer_offences(const std::string& method, const Node& answer,
                                         const Grant& grant) {
  std::set<std::string> found;
  Value plain;
  try {
    plain = plain_value(answer);
  } catch (const std::exception& e) {
    return {"an answer that is no value: " + vemocommon::error_text(e)};
  }
  const OthersView view = others_view(grant, method);
  const std::string prefix = method.substr(0, method.find('_'));
  judge_value(plain, findObjectType(prefix) ? prefix : "", view, found);
  const std::string text = json_encode(plain);
  if (!view.shown && text.find(kOther) != std::string::npos)
    found.insert("answered the id of " + std::string(kOther));
  for (const auto& [what, secret] : std::vector<std::pair<std::string, std::string>>{
           {"the config server's host key", kServerKey},
           {"the depot's host key", kAclDepotKey},
           {"the other client's host key", kAclClientKey},
           {"the depot password in clear", kDepotSecret}})
    if (text.find(secret) != std::string::npos) found.insert("answered " + what);
  return {found.begin(), found.end()};
}

bool same(const Map* a, const Map* b) {
  if (!a || !b) return a == b;
  return json_encode(Value(*a)) == json_encode(Value(*b));
}
std::string text_of(const Map* hash, const char* key) {
  const Value* v = hash ? hash->find(key) : nullptr;
  return v && v->is_text() ? std::string(v->as_text()) : std::string();
}

// What a call that went through changed in the store beyond what the grant lets the caller
// change: on a one-backend route anything, else another's record beyond the attributes the grant
// lets it set, a record it may not make or remove, or a stored address of its own host.
std::vector<std::string> store_offences(const Dump& before, const Dump& after, const Route& route,
                                        const Grant& grant, const std::string& method) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const auto& [k, v] : before) keys.insert(k);
  for (const auto& [k, v] : after) keys.insert(k);
  const auto settable = others_attributes(grant);
  for (const std::string& key : keys) {
    const auto b = before.find(key);
    const auto a = after.find(key);
    const Map* was = b == before.end() ? nullptr : &b->second;
    const Map* now = a == after.end() ? nullptr : &a->second;
    if (same(was, now)) continue;
    if (route.one_backend) {
      out.push_back(std::string(!was ? "made " : !now ? "removed " : "changed ") + key);
      continue;
    }
    const std::string family = key.substr(0, key.find(' '));
    const std::string owner = owner_of(family, now ? *now : *was);
    if (owner == kMe) {
      if (family != "host" || !was || !now) continue;
      for (const char* address : {"hardwareAddress", "ipAddress"}) {
        const std::string old_value = text_of(was, address), new_value = text_of(now, address);
        if (old_value == new_value) continue;
        if (!old_value.empty())
          out.push_back("changed the caller's stored " + std::string(address) + " " + old_value +
                        " to " + new_value);
        for (const auto& [other, hash] : before)
          if (other.starts_with("host ") && other != key && !new_value.empty() &&
              text_of(&hash, address) == new_value)
            out.push_back("gave the caller the " + std::string(address) + " " + new_value + " of " +
                          other.substr(5));
      }
      continue;
    }
    if (!was) {
      // A hardware inventory adds its devices to the catalogue.
      if (family == "auditHardware" && method.starts_with("auditHardwareOnHost_")) continue;
      out.push_back("made " + key);
    } else if (!now) {
      out.push_back("removed " + key);
    } else {
      for (const auto& [k, v] : *now) {
        const Value* old_value = was->find(k.view());
        if (old_value && json_encode(*old_value) == json_encode(v)) continue;
        if (!old_value && v.is_null()) continue;
        if (!settable.contains(k.str())) out.push_back("changed " + k.str() + " of " + key);
      }
    }
  }
  return out;
}

// Links and the calls sent over them: the server's host key goes only to a host stored as a depot
// server, and what is forwarded concerns the caller alone, as it is stored.
std::vector<std::string> link_offences(const std::vector<Link>& links,
                                       const std::vector<std::string>& forwarded, bool refused,
                                       const Dump& before, const std::optional<Map>& me) {
  std::vector<std::string> out;
  for (const Link& link : links) {
    const std::string host = link_host(link.address);
    if (refused) out.push_back("opened a link to " + link.address + " although refused");
    if (link.password != kServerKey) continue;
    const auto stored = before.find("host " + host);
    const std::string type =
        stored == before.end() ? std::string() : text_of(&stored->second, "type");
    if (type != "VemoDepotserver" && type != "VemoConfigserver")
      out.push_back("sent the server's host key to " + host + " (" + link.address + "), " +
                    (type.empty() ? "no host" : "a " + type));
  }
  for (const std::string& text : forwarded) {
    if (refused) out.push_back("forwarded " + text + " although refused");
    const Value call = vemocommon::utils::json_decode(text);
    const Map& args = call.as_map().at("args").as_map();
    const std::string method(call.as_map().at("method").as_text());
    std::string id;
    if (const Value* client = args.find("clientId"); client && client->is_text())
      id = client->as_text();
    const Value* host = args.find("host");
    if (host && host->is_map()) id = text_of(&host->as_map(), "id");
    if (id != kMe) out.push_back("forwarded " + method + " of " + (id.empty() ? "-" : id));
    // Boot data is the backend's collection from the store (a host's own texts, its description
    // say, are not part of it); a DHCP entry is the stored host's addresses.
    if (const Value* data = args.find("data"); data && !data->is_null()) {
      const std::string collected = json_encode(*data);
      for (const std::string& made : made_texts())
        if (collected.find(made) != std::string::npos)
          out.push_back("forwarded " + method + " with " + made);
    }
    if (method == "dhcpd_updateHost" && host && host->is_map())
      for (const char* address : {"hardwareAddress", "ipAddress"})
        if (text_of(&host->as_map(), address) != text_of(me ? &*me : nullptr, address))
          out.push_back("forwarded the caller's DHCP entry with the " + std::string(address) + " " +
                        text_of(&host->as_map(), address) + ", stored is " +
                        text_of(me ? &*me : nullptr, address));
  }
  return out;
}

// ---- the sweep

struct Sweep {
  std::string name;
  Route route;
  StoreKind kind;
  Grant grant;
  SiteSetup setup;
  // Only the methods whose calls reach the boot, DHCP or host-control backends or a host (the
  // whole stack judges the others as the sweeps of the stores do).
  bool backends_only = false;
  // Only the methods that write (the reads of one backend are judged by the same layer over
  // every store).
  bool writes_only = false;
};
void PrintTo(const Sweep& sweep, std::ostream* os) { *os << sweep.name; }

// `self` alone, besides the grants the hosts sweep runs.
std::vector<Grant> route_grants() {
  std::vector<Grant> out = grants();
  out.push_back({"self", {{".*", {{"self", {}, {}, {}}}}}});
  return out;
}
const Grant& grant_named(const std::string& name) {
  static const std::vector<Grant> all = route_grants();
  for (const Grant& g : all)
    if (g.name == name) return g;
  throw std::logic_error("no grant " + name);
}

std::vector<Sweep> sweeps() {
  std::vector<Sweep> out;
  const auto add = [&](const Route& route, const StoreKind& kind, const std::string& grant,
                       SiteSetup setup = {}, bool backends_only = false) {
    out.push_back(
        {route.name + "_" +
             (route.postpath.size() == 2 && route.postpath[1] == kind.name ? "" : kind.name + "_") +
             grant,
         route, kind, grant_named(grant), setup, backends_only});
  };
  const std::vector<StoreKind> kinds = store_kinds();
#ifdef VEMO_TEST_MYSQL_STORE
  add(store_route(kinds.front()), kinds.front(), "client_day");
  out.back().writes_only = true;
#else
  // About as many calls per family of routes as the other sweeps make: the grants share out
  // between the stores (a one-backend route takes reads alone, whatever the grant), and the
  // whole stack takes the methods that reach the backends and hosts.
  const StoreKind& file = kinds.front();
  const StoreKind& sqlite = kinds.back();
  add(store_route(file), file, "client_day");
  add(store_route(file), file, "self");
  add(store_route(sqlite), sqlite, "client_day");
  add(store_route(sqlite), sqlite, "self_and_attributes");
  SiteSetup remote;
  remote.remote = true;
  for (const char* grant : {"client_day", "self", "self_and_attributes"}) {
    add(backend_route("dhcpd"), sqlite, grant);
    add(backend_route("vemopxeconfd"), sqlite, grant);
    add(backend_route("jsonrpc"), sqlite, grant, remote);
  }
  // The whole stack: the caller served by this server under the client's day, and served by a
  // depot that the boot and DHCP backends forward its updates to under `self` (the grant of
  // attributes over the whole stack is the hosts sweep's).
  SiteSetup forwarded;
  forwarded.dhcpd_on_depot = true;
  forwarded.callers_depot = kDepot;
  add(full_route(), sqlite, "client_day", {}, true);
  add(extend_route(), file, "self", forwarded, true);
#endif
  return out;
}

class AclRoutesSweep : public ::testing::TestWithParam<Sweep> {};

INSTANTIATE_TEST_SUITE_P(Routes, AclRoutesSweep, ::testing::ValuesIn(sweeps()),
                         [](const auto& info) { return info.param.name; });

// What a refusal of a one-backend route's write under a partial grant begins with.
std::string refusal_head(const std::string& method) {
  return "Access to method '" + method + "' denied for user '" + kMe + "'";
}

TEST_P(AclRoutesSweep, APartialGrantWritesOnlyWhatTheWholeStackJudgesAndLinksGoToDepots) {
  const Sweep& sweep = GetParam();
  const Route& route = sweep.route;
  const Grant& grant = sweep.grant;
  HostId host_id;
  vemocommon::utils::ScopedClock quick(std::make_shared<support::ShortSleeps>());
  QuietLog quiet(vemocommon::logging::NONE);
  // The remote backend's client warns of the service's method without a name on each connect.
  QuietLog quiet_client(vemocommon::logging::NONE, "vemocommon.general");
  LinkLog links;
  LinkRecorder recorder(links);
  World world;
  Site site(sweep.kind, grant, world, sweep.setup);
  RemoteService* remote = sweep.setup.remote ? &RemoteService::shared() : nullptr;
  std::vector<std::string> failures, unmet;
  std::set<std::string> opening;
  std::size_t calls = 0, through = 0, opened = 0, linked = 0, forwarded = 0, remote_calls = 0;
  Activity activity;
  // Each manager logs in on its construction, as a service builds one for a request.
  const auto open = [&] {
    ++opened;
    if (remote) remote->take();
    site.open(route, kMe, kMeKey);
    for (auto& found : link_offences(links.take().first, {}, false, site.dump(), std::nullopt))
      opening.insert("the manager's construction " + found);
    if (remote)
      for (auto& found : foreign_logins(remote->take()))
        opening.insert("the manager's construction " + found);
  };
  open();
  Dump base_records;
  Observed base = site.observe(base_records);
  for (const Value& published : describeInterface(site.manager())) {
    const MethodDescription method = MethodDescription::from_value(published);
    if (method.name == "authenticate") continue;
    if (sweep.backends_only && !routed_to_backends(method.name)) continue;
    if (sweep.writes_only && !writes(method.name)) continue;
    const bool partial = partial_for_client(grant, method.name);
    std::vector<SweptCall> swept = swept_calls(method);
    if (swept.empty())
      swept.push_back({"", Shape::Absent, "nothing", {}, "[]", method.name + "()"});
    for (const SweptCall& c : swept) {
      bool refused = false;
      std::string error;
      Node answer;
      ++calls;
      try {
        answer = site.manager().call(method.name, {}, c.kwargs);
      } catch (const vemocommon::BackendPermissionDeniedError& e) {
        refused = true;
        error = e.message();
      } catch (const std::exception& e) {
        error = vemocommon::error_text(e);
      }
      if (!refused) ++through;
      Dump now_records;
      Observed now = site.observe(now_records);
      std::vector<std::string> found = effects(site, world, base, now, refused, grant, activity);
      if (!refused && partial)
        for (auto& o : store_offences(base_records, now_records, route, grant, method.name))
          found.push_back(std::move(o));
      const auto [made_links, sent] = links.take();
      linked += made_links.size();
      forwarded += sent.size();
      for (auto& o : link_offences(made_links, sent, refused, base_records, site.stored_host(kMe)))
        found.push_back(std::move(o));
      if (remote) {
        const std::vector<Value> requests = remote->take();
        remote_calls += requests.size();
        if (refused && !requests.empty())
          found.push_back("reached the remote service although refused");
        for (auto& o : foreign_logins(requests)) found.push_back(std::move(o));
      }
      if (!refused && partial)
        for (auto& o : answer_offences(method.name, answer, grant)) found.push_back(std::move(o));
      // Calls stopped before the access-control layer sees them: a variadic argument given by
      // name, which no method takes, and the manager's own option call, which takes a map alone.
      const bool stopped_before =
          error.find("got an unexpected keyword argument") != std::string::npos ||
          (method.name == "backend_setOptions" && error.starts_with("Not a dict"));
      if (partial && !stopped_before) {
        if (route.one_backend && writes(method.name)) {
          if (!refused)
            unmet.push_back(c.call + ": let through" +
                            (error.empty() ? "" : " (and failed: " + error + ")") +
                            ", should be refused on a route of one backend");
          else if (!error.starts_with(refusal_head(method.name)))
            unmet.push_back(c.call + ": refused with '" + error + "'");
        } else {
          const Want want = wanted(method.name, c.varied, c.shape);
          if ((want == Want::Refused && !refused) || (want == Want::Through && refused))
            unmet.push_back(c.call + ": " + (refused ? "refused (" + error + ")" : "let through") +
                            ", should be " + want_text(want));
        }
      }
      if (!found.empty())
        failures.push_back(c.call + (refused ? " [refused]" : "") + ": " + joined(found, "; "));
      // Each call starts from the seed: what one left (an offence, or a change of the caller's own
      // records that the grant allows) would change what the next one must do.
      if (!found.empty() || now.records != base.records || now.files != base.files ||
          method.name == "backend_exit") {
        open();
        now = site.observe(now_records);
      }
      base = std::move(now);
      base_records = std::move(now_records);
    }
  }
  site.close();
  const std::string where =
      " on " + route.name + " over " + sweep.kind.name + " under " + grant.name;
  EXPECT_TRUE(opening.empty()) << joined({opening.begin(), opening.end()}, "\n");
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << calls << " calls" << where
                                << " went beyond the caller's own:\n"
                                << joined(failures, "\n");
  EXPECT_TRUE(unmet.empty()) << unmet.size() << " of " << calls << " calls" << where
                             << " were judged otherwise than the route and their arguments ask:\n"
                             << joined(unmet, "\n");
  std::cout << calls << " calls" << where << ", " << through << " went through, " << opened
            << " managers built\n";
  // A sweep whose calls reach nothing proves nothing: reads go through on every route, the whole
  // stack updates the caller's boot configuration and DHCP entry and reaches its daemon, here or
  // over a link to its depot, and the remote backend reaches its service.
  if (!sweep.writes_only) {
    EXPECT_GT(through, 0u);
  }
  if (!route.one_backend && sweep.setup.callers_depot == kServer) {
    EXPECT_GT(activity.boot_commands, 0u);
    EXPECT_GT(activity.dhcpd_writes, 0u);
    EXPECT_GT(activity.contacts, 0u);
  }
  if (!route.one_backend && sweep.setup.callers_depot == kDepot) {
    EXPECT_GT(linked, 0u);
    EXPECT_GT(forwarded, 0u);
  }
  if (remote) {
    EXPECT_GT(remote_calls, 0u);
  }
}

// ---- the chain of a client that names itself its depot

class AclRouteStores : public ::testing::TestWithParam<StoreKind> {};

INSTANTIATE_TEST_SUITE_P(Stores, AclRouteStores, ::testing::ValuesIn(store_kinds()),
                         [](const auto& info) { return info.param.name; });

Value depot_state_naming(const char* client, const std::string& depot) {
  Value state = depot_state(client);
  state.as_map_mut().set("values", Value(List{Value(depot)}));
  return state;
}

// A client cannot name itself its depot through its store's route; and whatever a client's state
// names as its depot, its boot and DHCP updates open a link with the server's host key only to a
// host stored as a depot server (and still do to one).
TEST_P(AclRouteStores, TheServerKeyGoesOnlyToStoredDepotServers) {
  const StoreKind& kind = GetParam();
  const Grant& grant = grant_named("client_day");
  HostId host_id;
  vemocommon::utils::ScopedClock quick(std::make_shared<support::ShortSleeps>());
  QuietLog quiet(vemocommon::logging::NONE);
  LinkLog links;
  LinkRecorder recorder(links);
  World world;
  SiteSetup forwarding;
  forwarding.dhcpd_on_depot = true;
  Site site(kind, grant, world, forwarding);
  {
    site.open(store_route(kind), kMe, kMeKey);
    std::string refusal = "let through";
    try {
      site.manager().call("configState_insertObject", {Node(depot_state_naming(kMe, kMe))});
    } catch (const vemocommon::BackendPermissionDeniedError& e) {
      refusal = e.message();
    } catch (const std::exception& e) {
      refusal = "failed: " + vemocommon::error_text(e);
    }
    EXPECT_TRUE(refusal.starts_with(refusal_head("configState_insertObject"))) << refusal;
    const auto states = site.reader().getObjectsOf(
        "configState", {},
        Map{{"configId", Value("clientconfig.depot.id")}, {"objectId", Value(kMe)}});
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(json_encode(states.front()->get("values")), json_encode(texts({kServer})));
  }
  struct Update {
    const char* name;
    const char* method;
    Value argument;
  };
  Value setup = netboot_state(kMe);
  Value stored_host = host_record(seed_of(kMe));
  stored_host.as_map_mut().erase("vemoHostKey");
  const std::vector<Update> updates = {{"boot", "productOnClient_updateObject", setup},
                                       {"DHCP", "host_updateObject", stored_host}};
  for (const char* named_depot : {kMe, kOther, kNoHost, kDepot}) {
    const std::string depot = named_depot;
    for (const Update& update : updates) {
      SCOPED_TRACE(std::string(update.name) + " update of a client whose depot is " + depot);
      site.setup().callers_depot = depot;
      site.open(full_route(), kMe, kMeKey);
      links.take();
      try {
        site.manager().call(update.method, {Node(update.argument)});
      } catch (const std::exception&) {
        // A link refused fails the update; what matters is where the key went.
      }
      EXPECT_TRUE(site.boot_settled());
      const auto [made, sent] = links.take();
      std::vector<std::string> keyed;
      for (const Link& link : made)
        if (link.password == kServerKey) keyed.push_back(link_host(link.address));
      if (depot == kDepot) {
        EXPECT_EQ(keyed, std::vector<std::string>{kDepot});
        EXPECT_EQ(sent.size(), 1u);
      } else {
        EXPECT_EQ(keyed, std::vector<std::string>{});
        EXPECT_EQ(sent, std::vector<std::string>{});
      }
    }
  }
}

// A partial grant sets a host's address only where none is stored, and none that another host
// holds; the administrator's changes are taken and reach dhcpd.conf.
TEST_P(AclRouteStores, AHostsStoredAddressesAreTheAdministrators) {
  const StoreKind& kind = GetParam();
  HostId host_id;
  vemocommon::utils::ScopedClock quick(std::make_shared<support::ShortSleeps>());
  QuietLog quiet(vemocommon::logging::NONE);
  LinkLog links;
  LinkRecorder recorder(links);
  const HostSeed& me = seed_of(kMe);
  const HostSeed& other = seed_of(kOther);
  struct Case {
    const char* name;
    bool stored;
    const char* user;
    const char* password;
    const char* hardware;
    const char* address;
    bool taken;
  };
  const std::vector<Case> cases = {{"the client changes its stored hardware address", true, kMe,
                                    kMeKey, kFreshHardware, nullptr, false},
                                   {"the client changes its stored IP address", true, kMe, kMeKey,
                                    nullptr, kFreshAddress, false},
                                   {"the client sets addresses where none is stored", false, kMe,
                                    kMeKey, kFreshHardware, kFreshAddress, true},
                                   {"the client takes another host's hardware address", false, kMe,
                                    kMeKey, other.hardware, nullptr, false},
                                   {"the administrator changes the client's addresses", true,
                                    "alice", "wonderland", kFreshHardware, kFreshAddress, true}};
  World world;
  Site site(kind, grant_named("client_day"), world, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.setup().caller_without_addresses = !c.stored;
    site.open(full_route(), c.user, c.password);
    Map host{{"type", Value("VemoClient")}, {"id", Value(kMe)}};
    if (c.hardware) host.set("hardwareAddress", Value(c.hardware));
    if (c.address) host.set("ipAddress", Value(c.address));
    try {
      site.manager().call("host_updateObject", {Node(Value(host))});
    } catch (const std::exception&) {
      // A refusal keeps what is stored, which is what counts.
    }
    ASSERT_TRUE(site.boot_settled());
    const auto stored = site.stored_host(kMe);
    ASSERT_TRUE(stored);
    const auto entries = dhcpd_entries(support::read_file(site.dhcpd_conf()));
    const std::string hardware = text_of(&*stored, "hardwareAddress");
    const std::string address = text_of(&*stored, "ipAddress");
    if (c.taken) {
      EXPECT_EQ(hardware, c.hardware);
      EXPECT_EQ(address, c.address);
      ASSERT_TRUE(entries.contains("me"));
      EXPECT_EQ(entries.at("me"), (DhcpEntry{c.hardware, c.address}));
    } else {
      EXPECT_EQ(hardware, c.stored ? me.hardware : "");
      EXPECT_EQ(address, c.stored ? me.address : "");
      if (entries.contains("me")) {
        if (c.hardware) {
          EXPECT_NE(entries.at("me").hardware, c.hardware);
        }
        if (c.address) {
          EXPECT_NE(entries.at("me").address, c.address);
        }
      }
    }
  }
}

// Full grants on a one-backend route write as before: a depot server's write of the store, the
// DHCP entry and the boot configuration that servers forward to each other.
TEST_P(AclRouteStores, FullGrantsOnOneBackendRoutesWriteAsBefore) {
  const StoreKind& kind = GetParam();
  HostId host_id;
  vemocommon::utils::ScopedClock quick(std::make_shared<support::ShortSleeps>());
  QuietLog quiet(vemocommon::logging::NONE);
  World world;
  Site site(kind, grant_named("client_day"), world, {});

  site.open(store_route(kind), kDepot, kAclDepotKey);
  site.manager().call("configState_updateObject", {Node(depot_state_naming(kMe, kDepot))});
  const auto states = site.reader().getObjectsOf(
      "configState", {},
      Map{{"configId", Value("clientconfig.depot.id")}, {"objectId", Value(kMe)}});
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(json_encode(states.front()->get("values")), json_encode(texts({kDepot})));

  site.open(backend_route("dhcpd"), kDepot, kAclDepotKey);
  site.manager().call("dhcpd_updateHost", {Node(own_host(kFreshHardware, kFreshAddress))});
  const auto entries = dhcpd_entries(support::read_file(site.dhcpd_conf()));
  ASSERT_TRUE(entries.contains("me"));
  EXPECT_EQ(entries.at("me"), (DhcpEntry{kFreshHardware, kFreshAddress}));

  site.open(backend_route("vemopxeconfd"), kDepot, kAclDepotKey);
  const Map data = made_boot_data();
  site.manager().call("vemopxeconfd_updatePXEBootConfiguration", {},
                      {{"clientId", Node(Value(kMe))}, {"data", Node(Value(data))}});
  ASSERT_TRUE(site.boot_settled());
  const std::string file = (site.cache_dir() / (std::string(kMe) + ".json")).string();
  EXPECT_EQ(world.boot.take(), std::vector<std::string>{std::string("update ") + kMe + " " + file});
  EXPECT_EQ(json_encode(vemocommon::utils::json_decode(support::read_file(file))),
            json_encode(Value(data)));
}

#ifndef VEMO_TEST_MYSQL_STORE
// A remote backend is called with the caller's login on every route, however the caller logged
// in: by the manager's construction or later, as a script does.
TEST(AclRouteRemote, TheRemoteServiceIsCalledWithTheCallersLogin) {
  HostId host_id;
  QuietLog quiet(vemocommon::logging::NONE);
  // The remote backend's client warns of the service's method without a name on each connect.
  QuietLog quiet_client(vemocommon::logging::NONE, "vemocommon.general");
  RemoteService& remote = RemoteService::shared();
  const StoreKind kind = store_kinds().back();
  SiteSetup alone;
  alone.remote = true;
  SiteSetup dispatched = alone;
  dispatched.remote_dispatch = true;
  const std::vector<std::tuple<Route, SiteSetup>> routes = {
      {backend_route("jsonrpc"), alone}, {extend_route(), dispatched}, {full_route(), dispatched}};
  for (const auto& [route, setup] : routes) {
    for (const bool later : {false, true}) {
      SCOPED_TRACE(route.name + (later ? ", logged in after the manager was built" : ""));
      World world;
      Site site(kind, grant_named("client_day"), world, setup);
      remote.take();
      if (later) {
        site.open(route, "", "");
        // Before the login the backend may have asked the service without one, never as the
        // account of its file.
        for (const Value& request : remote.take())
          EXPECT_NE(login_of(request), kDepot) << json_encode(request);
        site.acl().authenticate(kMe, kMeKey);
      } else {
        site.open(route, kMe, kMeKey);
      }
      site.manager().call("host_getObjects", {}, {{"id", Node(Value(kMe))}});
      const std::vector<Value> requests = remote.take();
      EXPECT_EQ(foreign_logins(requests), std::vector<std::string>{});
      EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const Value& r) {
        const Value* rpc = r.as_map().find("rpc");
        return rpc && rpc->is_map() && rpc->as_map().find("method") &&
               *rpc->as_map().find("method") == Value("host_getObjects");
      }));
      site.close();
    }
  }
}
#endif

}  // namespace acl_routes_sweep_test
