#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/Base/grant_scope.hpp"
#include "VEMO/Backend/DHCPD/dhcpd_lock.hpp"
#include "VEMO/Backend/DepotLink/depot_link.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/sessions.hpp"
#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace types = vemocommon::types;

namespace {

auto& dhcpd_backend_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string dhcpd_option_key(std::string_view key) {
  std::string out;
  for (char c : key) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::vector<std::string> dhcpd_system_resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found)
    throw vemocommon::OSError(
        std::string("[Errno ") + std::to_string(rc) + "] " + ::gai_strerror(rc), rc);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  return out;
}

// The entry's host name: the id up to its first ".".
std::string dhcpd_host_name_of(const std::string& id) { return id.substr(0, id.find('.')); }

std::string dhcpd_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A client's name as dhcpd reads it (host ids begin with an ASCII label, the domain may hold
// other letters): dhcpd.conf takes ASCII names only, so a name with other letters is written in
// its IDNA form (UTS #46, nontransitional, as resolvers look it up). One without such a form is
// refused before the file is touched: dhcpd would refuse the whole file, and no client would
// get its boot parameters.
std::string dhcpd_name(const std::string& name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) return name;
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                      &error),
      uidna_close);
  std::string out(name.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = 0;
  if (U_SUCCESS(error))
    length = uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<int32_t>(name.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &error);
  if (U_FAILURE(error) || info.errors != 0 || length <= 0)
    throw vemocommon::BackendBadValueError("Cannot write '" + name +
                                           "' to the dhcpd configuration: it has no IDNA form");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool dhcpd_is_client(const BaseObject& host) {
  return host.is_instance_of(vemocommon::objects::get_object_type("VemoClient"));
}

bool dhcpd_filled(const Value& v) { return !v.is_null() && !(v.is_text() && v.text().empty()); }

// The host as the stores hold it after an update: an update carries what it changes (an IP
// address alone, or no class of its own), the stored record the rest.
ObjectPtr dhcpd_stored_host_with(Backend& context, const BaseObject& update) {
  const auto stored = context.getObjectsOf("host", {}, Map{{"id", update.get("id")}});
  if (stored.empty()) return std::make_shared<BaseObject>(update);
  auto host = std::make_shared<BaseObject>(*stored.front());
  for (const auto& attribute : update.cls().attrs)
    if (const Value& v = update.get(attribute.name); !v.is_null() && host->has(attribute.name))
      host->set_raw(attribute.name, v);
  return host;
}

// The parameters an entry sees: its own over those of the blocks around it. An entry whose
// next-server the model left out (the group around it sets the same) still has it.
std::optional<Map> dhcpd_entry_parameters(VEMO::Util::File::DHCPDConfFile& conf,
                                          const std::string& hostname) {
  for (const auto& block : conf.getGlobalBlock()->getBlocks("host", true)) {
    if (block->settings.size() > 1 && block->settings[1] == hostname)
      return block->getParameters_hash("global");
  }
  return std::nullopt;
}

}  // namespace

// The reload thread with what it needs of the backend, shared so that the thread may outlive a
// backend that is dropped while a reload still runs.
struct DHCPDBackend::Reloader {
  std::string command;
  std::string lockFile;
  std::mutex lock;
  std::condition_variable changed;
  bool trigger = false;
  // Set by every request, also one that merges into a pending trigger.
  bool poked = false;
  bool reloading = false;
  // From taking the lock to the end of the hold after a reload.
  bool inCycle = false;
  bool stop = false;
  std::thread thread;

  bool isBusy() {
    std::lock_guard guard(lock);
    return reloading || trigger;
  }
  void triggerReload() {
    std::lock_guard guard(lock);
    poked = true;
    changed.notify_all();
    trigger = true;
  }

  void reload() {
    dhcpd_lock(lockFile, "config_reload", [&] {
      {
        std::lock_guard guard(lock);
        reloading = true;
        trigger = false;
      }
      dhcpd_backend_log().notice("Reloading dhcpd config using command: '%s'", command);
      try {
        System::Posix::ExecuteOptions options;
        options.shell = false;
        options.captureStderr = true;
        const auto result =
            System::Posix::execute(vemocommon::utils::split_words(command), options);
        bool failed = false;
        for (const auto& line : result.lines)
          if (line.find("error") != std::string::npos) failed = true;
        if (failed) {
          std::string text;
          for (const auto& line : result.lines) text += (text.empty() ? "" : "\n") + line;
          dhcpd_backend_log().critical("Failed to reload dhcpd config: %s", text);
        }
      } catch (const std::exception& e) {
        dhcpd_backend_log().critical("Failed to reload dhcpd config: %s",
                                     vemocommon::error_text(e));
      }
      std::lock_guard guard(lock);
      reloading = false;
      changed.notify_all();
    });
  }

  void run() {
    const auto& clock = vemocommon::utils::clock();
    for (;;) {
      {
        std::unique_lock guard(lock);
        clock.wait_for(changed, guard, std::chrono::seconds(4), [&] { return trigger || stop; });
        if (!trigger) {
          if (stop) return;
          continue;
        }
        // A burst of updates from one caller settles first: taken at once, the lock would go
        // to this thread after every single update, and each update would wait out the hold
        // that follows a reload.
        for (int i = 0; poked && !stop && i < 40; ++i) {
          poked = false;
          clock.wait_for(changed, guard, std::chrono::milliseconds(100),
                         [&] { return poked || stop; });
        }
        inCycle = true;
      }
      try {
        reload();
      } catch (const std::exception& e) {
        // The lock could not be taken: the trigger stays, the next cycle tries again.
        dhcpd_backend_log().critical("Failed to reload dhcpd config: %s",
                                     vemocommon::error_text(e));
      }
      std::lock_guard guard(lock);
      reloading = false;
      inCycle = false;
      changed.notify_all();
      if (stop && !trigger) return;
    }
  }
};

const MethodTable& DHCPDBackend::methodTable() {
  static const MethodTable table = [] {
    MethodTable t(ConfigDataBackend::methodTable());
    t.add<&DHCPDBackend::dhcpd_updateHost>("dhcpd_updateHost", {{"host"}})
        .add<&DHCPDBackend::dhcpd_deleteHost>("dhcpd_deleteHost", {{"host"}});
    return t;
  }();
  return table;
}

DHCPDBackend::DHCPDBackend(const BackendArgs& args, Seams seams)
    : ConfigDataBackend(args),
      lock_file_(DHCPD_LOCK_FILE),
      resolve_(seams.resolve ? std::move(seams.resolve) : Resolver(dhcpd_system_resolve)) {
  own_depot_ = types::forceHostId(Value(VEMO::Util::getfqdn()));
  // The default boot server is this host's first address outside the loopback block; when
  // it has none, the last one, which the check below refuses.
  std::string next_server;
  const std::string own_name = VEMO::Util::getfqdn();
  std::vector<std::string> own_addresses;
  try {
    own_addresses = resolve_(own_name);
  } catch (const vemocommon::OSError& e) {
    // The resolver's text alone names neither the name it was asked nor who asked.
    throw vemocommon::OSError("DHCPD backend: cannot find the address of this host '" + own_name +
                                  "' for the default next-server: " + e.what(),
                              e.error_number());
  }
  for (const auto& address : own_addresses) {
    next_server = address;
    if (!address.starts_with("127")) break;
  }
  default_parameters_ =
      Map{{"next-server", Value(next_server)}, {"filename", Value("linux/pxelinux.0")}};
  std::optional<std::string> config_file;
  for (const auto& [key, value] : args.options) {
    const std::string k = dhcpd_option_key(key.view());
    if (k == "dhcpdconfigfile")
      config_file = types::forceFilename(value);
    else if (k == "reloadconfigcommand")
      reload_command_ = types::forceUnicode(value);
    else if (k == "defaultclientparameters")
      default_parameters_ = types::forceDict(value);
    else if (k == "fixedaddressformat")
      fixed_address_format_ = types::forceUnicode(value);
    else if (k == "dhcpdondepot")
      dhcpd_on_depot_ = types::forceBool(value);
    else if (k == "lockfile")
      lock_file_ = types::forceFilename(value);
  }
  if (fixed_address_format_ != "IP" && fixed_address_format_ != "FQDN")
    throw vemocommon::BackendBadValueError("Bad value '" + fixed_address_format_ +
                                           "' for fixedAddressFormat, possible values are IP "
                                           "and FQDN");
  if (const Value* ns = default_parameters_.find("next-server");
      ns && ns->is_text() && ns->text().starts_with("127"))
    throw vemocommon::BackendBadValueError("Refusing to use ip address '" + ns->text() +
                                           "' as default next-server");
  config_file_ =
      config_file ? *config_file : System::Posix::locateDHCPDConfig("/etc/dhcp3/dhcpd.conf");
  links_ = std::make_unique<DepotLinks>(*this, own_depot_, "dhcpd");
}

DHCPDBackend::~DHCPDBackend() {
  std::shared_ptr<Reloader> reloader;
  {
    std::lock_guard guard(reloader_lock_);
    reloader = reloader_;
  }
  if (!reloader) return;
  bool busy;
  {
    std::lock_guard guard(reloader->lock);
    reloader->stop = true;
    busy = reloader->inCycle;
    reloader->changed.notify_all();
  }
  // A reload that runs on finishes on its own, as a daemon thread would.
  if (busy)
    reloader->thread.detach();
  else
    reloader->thread.join();
}

std::string DHCPDBackend::reloadCommand() const {
  if (reload_command_) return *reload_command_;
  return "/usr/bin/sudo " +
         System::Posix::getDHCPDRestartCommand("/etc/init.d/dhcp3-server restart");
}

void DHCPDBackend::_init_backend(Backend* configDataBackend) {
  data_backend_ = configDataBackend;
  try {
    links_->hostKey(configDataBackend ? *configDataBackend : context());
  } catch (const std::exception& e) {
    dhcpd_backend_log().info("%s", vemocommon::error_text(e));
  }
}

void DHCPDBackend::insertObject(const ObjectType& type, BaseObject& object) {
  const std::string_view prefix = type.prefix;
  if (prefix == "host") {
    if (!dhcpd_is_client(object)) return;
    dhcpd_backend_log().debug("Inserting host: %s", object.str());
    updateRoute(std::make_shared<BaseObject>(object));
  } else if (prefix == "configState") {
    if (object.get("configId") == Value("clientconfig.depot.id"))
      depotAssignmentChanged(object.get("objectId").text());
  } else {
    ConfigDataBackend::insertObject(type, object);
  }
}

void DHCPDBackend::updateObject(const ObjectType& type, BaseObject& object) {
  const std::string_view prefix = type.prefix;
  if (prefix == "host") {
    hostUpdated(object);
  } else if (prefix == "configState") {
    if (object.get("configId") == Value("clientconfig.depot.id"))
      depotAssignmentChanged(object.get("objectId").text());
  } else {
    ConfigDataBackend::updateObject(type, object);
  }
}

void DHCPDBackend::deleteObjects(const ObjectType& type, const std::vector<ObjectPtr>& objects) {
  const std::string_view prefix = type.prefix;
  if (prefix == "host") {
    List ids;
    for (const auto& o : objects) ids.push_back(Value(o->str()));
    dhcpd_backend_log().debug("Deleting host: %s", Value(ids).display());
    std::vector<std::string> errors;
    for (const auto& host : objects) {
      if (!dhcpd_is_client(*host)) continue;
      try {
        deleteRoute(host);
      } catch (const std::exception& e) {
        errors.push_back(vemocommon::error_text(e));
      }
    }
    if (!errors.empty()) {
      std::string text;
      for (const auto& e : errors) text += (text.empty() ? "" : ", ") + e;
      throw vemocommon::RuntimeError(text);
    }
  } else if (prefix == "configState") {
    for (const auto& state : objects)
      if (state->get("configId") == Value("clientconfig.depot.id"))
        depotAssignmentChanged(state->get("objectId").text());
  } else {
    ConfigDataBackend::deleteObjects(type, objects);
  }
}

void DHCPDBackend::hostUpdated(BaseObject& update) {
  if (!dhcpd_filled(update.get("ipAddress")) && !dhcpd_filled(update.get("hardwareAddress")))
    return;
  // A depot's record is none of this backend's; one without a class of its own may be a client.
  if (!dhcpd_is_client(update) && update.getType() != "Host") return;
  ObjectPtr host;
  try {
    host = dhcpd_stored_host_with(context(), update);
  } catch (const std::exception& e) {
    dhcpd_backend_log().exception("%s", vemocommon::error_text(e));
    return;
  }
  entryFollows(host);
}

void DHCPDBackend::entryFollows(const ObjectPtr& host) {
  if (!dhcpd_is_client(*host)) return;
  if (!dhcpd_filled(host->get("ipAddress")) && !dhcpd_filled(host->get("hardwareAddress"))) return;
  dhcpd_backend_log().debug("Updating host: %s", host->str());
  try {
    updateRoute(host);
  } catch (const std::exception& e) {
    dhcpd_backend_log().exception("%s", vemocommon::error_text(e));
  }
}

void DHCPDBackend::depotAssignmentChanged(const std::string& clientId) {
  for (const auto& host : context().getObjectsOf("host", {}, Map{{"id", Value(clientId)}}))
    entryFollows(host);
}

void DHCPDBackend::noteWritten(const std::string& hostId, const std::string& depot) {
  CallWrites* call = CallWrites::current();
  if (!call) return;
  std::shared_ptr<Written> written;
  bool first = false;
  {
    std::lock_guard guard(written_lock_);
    auto& slot = written_[call];
    if (!slot) {
      slot = std::make_shared<Written>();
      first = true;
    }
    written = slot;
  }
  // Only the call's own thread writes through its scope.
  written->depots[hostId].insert(depot);
  if (PartialGrantScope::active()) written->partial = true;
  if (!first) return;
  call->follow(this, [this, call, written](bool keep) {
    {
      std::lock_guard guard(written_lock_);
      if (auto it = written_.find(call); it != written_.end() && it->second == written)
        written_.erase(it);
    }
    // The call's scope may end before the writes it joined, and its grant with it.
    const PartialGrantScope partial(written->partial);
    if (!keep) followStores(*written);
  });
}

void DHCPDBackend::followStores(const Written& written) {
  List ids;
  for (const auto& [id, depots] : written.depots) ids.push_back(Value(id));
  std::map<std::string, ObjectPtr> stored;
  try {
    for (const auto& host : context().getObjectsOf("host", {}, Map{{"id", Value(ids)}}))
      stored.emplace(host->get("id").text(), host);
  } catch (const std::exception& e) {
    dhcpd_backend_log().error("Cannot read the hosts back after a call that was taken back: %s",
                              vemocommon::error_text(e));
    return;
  }
  for (const auto& [id, depots] : written.depots) {
    try {
      if (leavesNamesakeEntry(id)) continue;
      ObjectPtr host;
      if (auto it = stored.find(id); it != stored.end() && dhcpd_is_client(*it->second) &&
                                     dhcpd_filled(it->second->get("hardwareAddress")))
        host = it->second;
      dhcpd_backend_log().debug("Bringing the dhcpd configuration of %s back to the stored host",
                                id);
      std::set<std::string> stale = depots;
      std::string target;
      if (host) {
        target = dhcpd_on_depot_ ? responsibleDepotOf(context(), id) : own_depot_;
        // An address the store does not hold is not taken from the entry the call wrote.
        if (dhcpd_filled(host->get("ipAddress")))
          stale.erase(target);
        else
          stale.insert(target);
      }
      const Node bare(Value(Map{{"type", Value("VemoClient")}, {"id", Value(id)}}));
      for (const auto& depot : stale) {
        if (depot == own_depot_)
          removeEntry(force_object(bare, "Host"));
        else
          links_->connection(depot).call("dhcpd_deleteHost", {bare});
      }
      if (!host) continue;
      if (target == own_depot_)
        writeEntry(host);
      else
        links_->connection(target).call("dhcpd_updateHost", {Node(host)});
    } catch (const std::exception& e) {
      dhcpd_backend_log().exception("%s", vemocommon::error_text(e));
    }
  }
}

bool DHCPDBackend::leavesNamesakeEntry(const std::string& id) {
  if (!PartialGrantScope::active()) return false;
  const std::string own = dhcpd_lower(id);
  const std::string name = dhcpd_lower(dhcpd_host_name_of(id));
  std::string namesake;
  try {
    Backend& records = data_backend_ ? *data_backend_ : context();
    for (const auto& host : records.getObjectsOf("host", {}, Map{{"id", Value(name + ".*")}})) {
      const std::string other = dhcpd_lower(host->get("id").text());
      if (other != own && dhcpd_host_name_of(other) == name) {
        namesake = other;
        break;
      }
    }
  } catch (const std::exception& e) {
    // Whose the entry is cannot be told: it stays as it is.
    dhcpd_backend_log().warning(
        "Leaving the dhcpd configuration of '%s' as it is: cannot read the hosts of that name: %s",
        name, vemocommon::error_text(e));
    return true;
  }
  if (namesake.empty()) return false;
  dhcpd_backend_log().warning(
      "Leaving the dhcpd configuration of '%s' as it is for %s: it is also the entry of host '%s'",
      name, id, namesake);
  return true;
}

void DHCPDBackend::updateRoute(const ObjectPtr& host) {
  const std::string id = host->get("id").text();
  if (leavesNamesakeEntry(id)) return;
  if (dhcpd_on_depot_) {
    const std::string depot = responsibleDepotOf(context(), id);
    if (depot != own_depot_) {
      dhcpd_backend_log().info("Not responsible for client '%s', forwarding request to depot '%s'",
                               id, depot);
      noteWritten(id, depot);
      links_->connection(depot).call("dhcpd_updateHost", {Node(host)});
      return;
    }
  }
  noteWritten(id, own_depot_);
  writeEntry(host);
}

void DHCPDBackend::deleteRoute(const ObjectPtr& host) {
  const std::string id = host->get("id").text();
  if (leavesNamesakeEntry(id)) return;
  noteWritten(id, own_depot_);
  removeEntry(host);
}

void DHCPDBackend::dhcpd_updateHost(const Node& hostNode) {
  const ObjectPtr host = force_object(hostNode, "Host");
  if (leavesNamesakeEntry(host->get("id").text())) return;
  writeEntry(host);
}

void DHCPDBackend::dhcpd_deleteHost(const Node& hostNode) {
  const ObjectPtr host = force_object(hostNode, "Host");
  if (leavesNamesakeEntry(host->get("id").text())) return;
  removeEntry(host);
}

void DHCPDBackend::writeEntry(const ObjectPtr& host) {
  const std::string id = host->get("id").text();
  const Value hardware = host->get("hardwareAddress");
  if (!dhcpd_filled(hardware)) {
    dhcpd_backend_log().warning(
        "Cannot update dhcpd configuration for client %s: hardware address unknown", id);
    return;
  }
  const std::string hostname = dhcpd_host_name_of(id);
  const std::string fqdn = fixed_address_format_ == "FQDN" ? dhcpd_name(id) : std::string();
  VEMO::Util::File::DHCPDConfFile conf{Value(config_file_)};

  std::string ip;
  if (dhcpd_filled(host->get("ipAddress"))) {
    ip = host->get("ipAddress").text();
  } else {
    dhcpd_backend_log().info("Ip addess of client %s unknown, trying to get host by name", id);
    try {
      const auto found = resolve_(id);
      if (found.empty()) throw vemocommon::OSError("no address");
      ip = found.front();
      dhcpd_backend_log().info("Client fqdn resolved to %s", ip);
    } catch (const std::exception& e) {
      dhcpd_backend_log().debug("Failed to get IP by hostname: %s", vemocommon::error_text(e));
      Value existing;
      dhcpd_lock(lock_file_, "config_read", [&] {
        conf.parse();
        existing = conf.getHost(Value(hostname));
      });
      if (existing.is_null())
        throw vemocommon::BackendIOError("Cannot update dhcpd configuration for client " + id +
                                         ": ip address unknown and failed to get host by name");
      dhcpd_backend_log().debug("Trying to use address for %s from existing DHCP configuration.",
                                hostname);
      const Value* fixed = existing.as_map().find("fixed-address");
      if (!fixed || !dhcpd_filled(*fixed))
        throw vemocommon::BackendIOError(
            "Cannot update dhcpd configuration for client " + id +
            ": ip address unknown and failed to get ip address from DHCP configuration file.");
      ip = fixed->text();
    }
  }
  const std::string fixed_address = fixed_address_format_ == "FQDN" ? fqdn : ip;

  Map parameters = default_parameters_;
  if (!dhcpd_on_depot_) {
    try {
      const std::string depot = responsibleDepotOf(context(), id);
      const auto depots = context().getObjectsOf("host", {}, Map{{"id", Value(depot)}});
      if (!depots.empty() && dhcpd_filled(depots.front()->get("ipAddress")))
        parameters.set("next-server", depots.front()->get("ipAddress"));
    } catch (const std::exception& e) {
      dhcpd_backend_log().error("Failed to get depot info: %s", vemocommon::error_text(e));
    }
  }

  bool unchanged = false;
  dhcpd_lock(lock_file_, "config_update", [&] {
    try {
      conf.parse();
      if (const auto existing = dhcpd_entry_parameters(conf, hostname)) {
        const Value* hw = existing->find("hardware");
        const auto hw_words = hw && hw->is_text() ? vemocommon::utils::split_words(hw->text())
                                                  : std::vector<std::string>{};
        const Value* fixed = existing->find("fixed-address");
        const Value* old_ns = existing->find("next-server");
        const Value* new_ns = parameters.find("next-server");
        const bool same_ns = (!old_ns && !new_ns) || (old_ns && new_ns && *old_ns == *new_ns);
        if (hw_words.size() > 1 && hw_words[1] == hardware.text() && fixed &&
            *fixed == Value(fixed_address) && same_ns) {
          dhcpd_backend_log().debug(
              "DHCPD config of host '%s' unchanged, no need to update config file", id);
          unchanged = true;
          return;
        }
      }
      conf.addHost(Value(hostname), hardware, Value(ip), Value(fixed_address), Value(parameters));
      conf.generate();
    } catch (const std::exception& e) {
      dhcpd_backend_log().exception("%s", vemocommon::error_text(e));
    }
  });
  if (!unchanged) requestReload();
}

void DHCPDBackend::removeEntry(const ObjectPtr& host) {
  const std::string hostname = dhcpd_host_name_of(host->get("id").text());
  VEMO::Util::File::DHCPDConfFile conf{Value(config_file_)};
  bool found = true;
  dhcpd_lock(lock_file_, "config_update", [&] {
    try {
      conf.parse();
      if (conf.getHost(Value(hostname)).is_null()) {
        found = false;
        return;
      }
      conf.deleteHost(Value(hostname));
      conf.generate();
    } catch (const std::exception& e) {
      dhcpd_backend_log().exception("%s", vemocommon::error_text(e));
    }
  });
  if (found) requestReload();
}

void DHCPDBackend::requestReload() {
  std::shared_ptr<Reloader> reloader;
  {
    std::lock_guard guard(reloader_lock_);
    if (!reloader_) {
      reloader_ = std::make_shared<Reloader>();
      reloader_->command = reloadCommand();
      reloader_->lockFile = lock_file_;
      reloader_->thread = std::thread([r = reloader_] { r->run(); });
    }
    reloader = reloader_;
  }
  dhcpd_backend_log().debug("Reload triggered");
  reloader->triggerReload();
}

void DHCPDBackend::backend_exit() {
  std::shared_ptr<Reloader> reloader;
  {
    std::lock_guard guard(reloader_lock_);
    reloader = reloader_;
  }
  if (!reloader) return;
  dhcpd_backend_log().info("Waiting for reload thread");
  const auto& clock = vemocommon::utils::clock();
  for (int i = 0; i < 10; ++i) {
    std::unique_lock guard(reloader->lock);
    if (!(reloader->reloading || reloader->trigger)) return;
    clock.wait_for(reloader->changed, guard, std::chrono::seconds(1),
                   [&] { return !(reloader->reloading || reloader->trigger); });
  }
}

}  // namespace VEMO::Backend
