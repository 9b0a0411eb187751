#include "VEMO/Backend/VemoPXEConfd/pxeconfd_backend.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/DepotLink/depot_link.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace types = vemocommon::types;

namespace {

auto& pxe_log() { return vemocommon::logging::get_logger("vemo.general"); }

constexpr const char* PXE_RUN_DIR = "/var/run/vemopxeconfd";
constexpr int PXE_DELAY_STEPS = 15;  // of 0.2 s: the 3.0 s delay

std::string pxe_option_key(std::string_view key) {
  std::string out;
  for (char c : key) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

void pxe_socket_timeout(int fd, double timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout);
  tv.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string pxe_errno_text(int err) {
  return std::string("[Errno ") + std::to_string(err) + "] " + std::strerror(err);
}

// The socket scope: a unix stream socket connected to `port`.
vemocommon::utils::UniqueFd pxe_create_unix_socket(const std::string& port, double timeout) {
  pxe_log().notice("Creating unix socket %s", port);
  vemocommon::utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw vemocommon::OSError(pxe_errno_text(errno), errno);
  pxe_socket_timeout(fd.get(), timeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (port.size() >= sizeof addr.sun_path) throw vemocommon::OSError("AF_UNIX path too long");
  std::memcpy(addr.sun_path, port.data(), port.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw vemocommon::OSError(pxe_errno_text(errno), errno);
  return fd;
}

bool pxe_text_filled(const Value& v) { return v.is_text() ? !v.text().empty() : !v.is_null(); }

Value pxe_first(const Value& list) {
  if (!list.is_list() || list.as_list().empty()) return Value();
  return list.as_list().front();
}

// A property value as the daemon reads it: booleans as Python writes them.
std::string pxe_value_text(const Value& v) {
  if (v.is_bool()) return v.truthy() ? "True" : "False";
  if (v.is_text()) return v.text();
  return v.display();
}

}  // namespace

std::string shellQuote(const std::string& text) {
  if (text.empty()) return "''";
  bool plain = true;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || std::strchr("@%+=:,./-_", c))) {
      plain = false;
      break;
    }
  }
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

ServerConnection::ServerConnection(std::string port, double timeout)
    : port_(std::move(port)), timeout_(timeout) {}

std::string ServerConnection::sendCommand(const std::string& cmd) {
  std::string result;
  try {
    auto fd = pxe_create_unix_socket(port_, timeout_);
    std::size_t done = 0;
    while (done < cmd.size()) {
      const ssize_t n = ::send(fd.get(), cmd.data() + done, cmd.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw vemocommon::OSError(pxe_errno_text(errno), errno);
      }
      done += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw vemocommon::RuntimeError("Failed to receive: " + pxe_errno_text(errno));
      }
      if (n == 0) break;
      const std::string part(buf, static_cast<std::size_t>(n));
      pxe_log().trace("Received %s", part);
      result += part;
    }
  } catch (const std::exception& e) {
    throw vemocommon::RuntimeError("Failed to connect to socket '" + port_ +
                                   "': " + vemocommon::error_text(e));
  }
  if (result.starts_with("(ERROR)"))
    throw vemocommon::RuntimeError("Command '" + cmd + "' failed: " + result);
  return result;
}

// The pending commands, shared with their threads so that a thread may outlive the backend.
struct VemoPXEConfdBackend::Registry {
  struct Update {
    std::string clientId, command;
    std::atomic<int> steps{PXE_DELAY_STEPS};
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
  };
  std::string port;
  double timeout = 10;
  mutable std::mutex lock;
  std::map<std::string, std::shared_ptr<Update>> pending;

  static void run(const std::shared_ptr<Registry>& self, const std::shared_ptr<Update>& update) {
    pxe_log().debug("UpdateThread %s waiting until delay is done...", update->clientId);
    while (update->steps.load() > 0) {
      vemocommon::utils::sleep_seconds(0.2);
      update->steps.fetch_sub(1);
    }
    {
      std::lock_guard guard(self->lock);
      try {
        pxe_log().info("Updating pxe boot configuration for client '%s'", update->clientId);
        pxe_log().debug("Sending command %s", update->command);
        const std::string result =
            ServerConnection(self->port, self->timeout).sendCommand(update->command);
        pxe_log().debug("Got result %s", result);
      } catch (const std::exception& e) {
        pxe_log().critical("Failed to update PXE boot configuration for client '%s': %s",
                           update->clientId, vemocommon::error_text(e));
      }
      if (auto it = self->pending.find(update->clientId);
          it != self->pending.end() && it->second == update)
        self->pending.erase(it);
    }
    std::lock_guard guard(update->lock);
    update->done = true;
    update->finished.notify_all();
  }
};

const MethodTable& VemoPXEConfdBackend::methodTable() {
  static const MethodTable table = [] {
    MethodTable t(ConfigDataBackend::methodTable());
    t.add<&VemoPXEConfdBackend::vemopxeconfd_updatePXEBootConfiguration>(
        "vemopxeconfd_updatePXEBootConfiguration", {{"clientId"}, {"data", Value()}});
    return t;
  }();
  return table;
}

VemoPXEConfdBackend::VemoPXEConfdBackend(const BackendArgs& args)
    : ConfigDataBackend(args), registry_(std::make_shared<Registry>()) {
  own_depot_ = types::forceHostId(Value(VEMO::Util::getfqdn()));
  for (const auto& [key, value] : args.options) {
    const std::string k = pxe_option_key(key.view());
    if (k == "port")
      port_ = types::forceUnicode(value);
    else if (k == "timeout")
      timeout_ = static_cast<double>(types::forceInt(value));
    else if (k == "cachedir")
      cache_dir_ = types::forceFilename(value);
  }
  registry_->port = port_;
  registry_->timeout = timeout_;
  links_ = std::make_unique<DepotLinks>(*this, own_depot_, "vemopxeconfd");
}

VemoPXEConfdBackend::~VemoPXEConfdBackend() {
  // Pending commands are sent before the backend goes, as the process would wait for them;
  // each is bounded by its delay and the socket time-outs.
  std::vector<std::shared_ptr<Registry::Update>> updates;
  {
    std::lock_guard guard(registry_->lock);
    for (const auto& [id, update] : registry_->pending) updates.push_back(update);
  }
  for (const auto& update : updates) {
    std::unique_lock guard(update->lock);
    update->finished.wait(guard, [&] { return update->done; });
  }
}

std::vector<std::string> VemoPXEConfdBackend::pendingClients() const {
  std::lock_guard guard(registry_->lock);
  std::vector<std::string> out;
  for (const auto& [id, update] : registry_->pending) out.push_back(id);
  return out;
}

void VemoPXEConfdBackend::_init_backend(Backend* configDataBackend) {
  try {
    links_->hostKey(configDataBackend ? *configDataBackend : context());
  } catch (const std::exception& e) {
    pxe_log().info("%s", vemocommon::error_text(e));
  }
}

void VemoPXEConfdBackend::backend_exit() {
  links_->exitAll();
  std::vector<std::shared_ptr<Registry::Update>> updates;
  {
    std::lock_guard guard(registry_->lock);
    for (const auto& [id, update] : registry_->pending) updates.push_back(update);
  }
  const auto& clock = vemocommon::utils::clock();
  for (const auto& update : updates) {
    std::unique_lock guard(update->lock);
    clock.wait_for(update->finished, guard, std::chrono::seconds(5), [&] { return update->done; });
  }
}

void VemoPXEConfdBackend::insertObject(const ObjectType& type, BaseObject& object) {
  const std::string_view prefix = type.prefix;
  if (prefix == "productOnClient") {
    updateByProductOnClient(object);
  } else if (prefix == "configState") {
    if (object.get("configId") == Value("clientconfig.depot.id"))
      vemopxeconfd_updatePXEBootConfiguration(object.get("objectId").text(), Value());
  } else {
    ConfigDataBackend::insertObject(type, object);
  }
}

void VemoPXEConfdBackend::updateObject(const ObjectType& type, BaseObject& object) {
  const std::string_view prefix = type.prefix;
  if (prefix == "productOnClient") {
    updateByProductOnClient(object);
  } else if (prefix == "host") {
    if (!pxe_text_filled(object.get("ipAddress")) &&
        !pxe_text_filled(object.get("hardwareAddress")))
      return;
    if (!storedClient(object)) return;
    vemopxeconfd_updatePXEBootConfiguration(object.get("id").text(), Value());
  } else if (prefix == "configState") {
    if (object.get("configId") == Value("clientconfig.depot.id"))
      vemopxeconfd_updatePXEBootConfiguration(object.get("objectId").text(), Value());
  } else {
    ConfigDataBackend::updateObject(type, object);
  }
}

void VemoPXEConfdBackend::deleteObjects(const ObjectType& type,
                                        const std::vector<ObjectPtr>& objects) {
  const std::string_view prefix = type.prefix;
  std::vector<std::string> errors;
  if (prefix == "productOnClient") {
    for (const auto& poc : objects) {
      try {
        updateByProductOnClient(*poc);
      } catch (const std::exception& e) {
        pxe_log().exception("_updateByProductOnClient failed: %s", vemocommon::error_text(e));
        errors.push_back(vemocommon::error_text(e));
      }
    }
  } else if (prefix == "configState") {
    std::set<std::string> seen;
    for (const auto& state : objects) {
      if (state->get("configId") != Value("clientconfig.depot.id")) continue;
      const std::string id = state->get("objectId").text();
      if (!seen.insert(id).second) continue;
      try {
        vemopxeconfd_updatePXEBootConfiguration(id, Value());
      } catch (const std::exception& e) {
        errors.push_back(vemocommon::error_text(e));
      }
    }
  } else {
    ConfigDataBackend::deleteObjects(type, objects);
  }
  if (!errors.empty()) {
    std::string text;
    for (const auto& e : errors) text += (text.empty() ? "" : ", ") + e;
    throw vemocommon::RuntimeError(text);
  }
}

void VemoPXEConfdBackend::updateByProductOnClient(const BaseObject& poc) {
  const std::string productId = poc.get("productId").text();
  const std::string clientId = poc.get("clientId").text();
  if (poc.get("productType") != Value("NetbootProduct")) {
    pxe_log().debug("Not a netboot product: %s, nothing to do", productId);
    return;
  }
  if (!pxe_text_filled(poc.get("actionRequest"))) {
    pxe_log().debug("No action request update for product %s, client %s, nothing to do", productId,
                    clientId);
    return;
  }
  noteSent(clientId);
  requestWithData(clientId);
}

bool VemoPXEConfdBackend::storedClient(const BaseObject& update) {
  const auto& client = vemocommon::objects::get_object_type("VemoClient");
  if (update.is_instance_of(client)) return true;
  // An update without a class of its own is of the class the stored record has.
  if (update.getType() != "Host") return false;
  try {
    const auto stored = context().getObjectsOf("host", {}, Map{{"id", update.get("id")}});
    return !stored.empty() && stored.front()->is_instance_of(client);
  } catch (const std::exception& e) {
    pxe_log().exception("%s", vemocommon::error_text(e));
    return false;
  }
}

void VemoPXEConfdBackend::noteSent(const std::string& clientId) {
  CallWrites* call = CallWrites::current();
  if (!call) return;
  std::shared_ptr<std::set<std::string>> sent;
  bool first = false;
  {
    std::lock_guard guard(sent_lock_);
    auto& slot = sent_[call];
    if (!slot) {
      slot = std::make_shared<std::set<std::string>>();
      first = true;
    }
    sent = slot;
  }
  // Only the call's own thread writes through its scope.
  sent->insert(clientId);
  if (!first) return;
  call->follow(this, [this, call, sent](bool keep) {
    {
      std::lock_guard guard(sent_lock_);
      if (auto it = sent_.find(call); it != sent_.end() && it->second == sent) sent_.erase(it);
    }
    if (keep) return;
    // The data went out with the call's records; what the stores kept goes after it.
    for (const auto& clientId : *sent) try {
        requestWithData(clientId);
      } catch (const std::exception& e) {
        pxe_log().exception("_updateByProductOnClient failed: %s", vemocommon::error_text(e));
      }
  });
}

void VemoPXEConfdBackend::requestWithData(const std::string& clientId) {
  const std::string depot = responsibleDepotOf(context(), clientId);
  Backend* destination = this;
  if (const auto colon = port_.find(':'); colon != std::string::npos) {
    destination = &links_->connection(port_.substr(0, colon), port_.substr(colon + 1));
  } else if (depot != own_depot_) {
    pxe_log().info("Not responsible for client '%s', forwarding request to depot %s", clientId,
                   depot);
    destination = &links_->connection(depot);
  }
  bool takesData = true;
  if (destination != this) {
    const Node interface = destination->call("backend_getInterface");
    for (const Value& method : plain_value(interface).as_list()) {
      const Map& m = method.as_map();
      const Value* name = m.find("name");
      if (!name || *name != Value("vemopxeconfd_updatePXEBootConfiguration")) continue;
      const Value* params = m.find("params");
      if (params && params->is_list() && params->as_list().size() < 2) {
        pxe_log().debug("Depot %s does not support receiving cached data.", depot);
        takesData = false;
      }
      break;
    }
  }
  if (!takesData) {
    destination->call("vemopxeconfd_updatePXEBootConfiguration", {Node(Value(clientId))});
    return;
  }
  const Map data = collectData(clientId, depot);
  if (destination == this) {
    vemopxeconfd_updatePXEBootConfiguration(clientId, Value(data));
  } else {
    destination->call("vemopxeconfd_updatePXEBootConfiguration",
                      {Node(Value(clientId)), Node(Value(data))});
  }
}

List VemoPXEConfdBackend::clientConfigStates(const std::string& clientId) {
  static const std::vector<std::string> ids = {"vemo-linux-bootimage.append",
                                               "clientconfig.configserver.url",
                                               "clientconfig.dhcpd.filename"};
  List wanted(ids.begin(), ids.end());
  const auto states = context().getObjectsOf(
      "configState", {}, Map{{"objectId", Value(clientId)}, {"configId", Value(wanted)}});
  std::vector<ObjectPtr> out(states.begin(), states.end());
  for (const auto& id : ids) {
    bool present = false;
    for (const auto& s : states)
      if (s->get("configId") == Value(id)) present = true;
    if (present) continue;
    for (const auto& config : context().getObjectsOf("config", {}, Map{{"id", Value(id)}})) {
      auto state = std::make_shared<BaseObject>(
          BaseObject::construct(vemocommon::objects::get_object_type("ConfigState"), {},
                                Map{{"configId", Value(id)},
                                    {"objectId", Value(clientId)},
                                    {"values", config->get("defaultValues")}}));
      state->setGeneratedDefault(true);
      pxe_log().debug("Got default values for %s: %s", id, config->get("defaultValues").display());
      out.push_back(state);
    }
  }
  List result;
  for (const auto& s : out) result.push_back(Value(s->serialize()));
  return result;
}

Map VemoPXEConfdBackend::collectData(const std::string& clientId, const std::string& depotId) {
  pxe_log().debug("Collecting data for vemopxeconfd...");
  try {
    Backend& ctx = context();
    const auto hosts = ctx.getObjectsOf("host", {"hardwareAddress", "vemoHostKey", "ipAddress"},
                                        Map{{"id", Value(clientId)}});
    if (hosts.empty()) {
      pxe_log().debug("No matching host found - fast exit.");
      return Map{{"host", Value()}, {"productOnClient", Value(List{})}};
    }
    const Value host(hosts.front()->serialize());
    const auto pocs = ctx.getObjectsOf(
        "productOnClient", {},
        Map{{"clientId", Value(clientId)},
            {"productType", Value("NetbootProduct")},
            {"actionRequest", Value(List{Value("setup"), Value("uninstall"), Value("update"),
                                         Value("always"), Value("once"), Value("custom")})}});
    if (pocs.empty()) {
      pxe_log().debug("No productOnClient found - fast exit.");
      return Map{{"host", host}, {"productOnClient", Value(List{})}};
    }
    const auto& poc = pocs.front();
    const std::string productId = poc->get("productId").text();
    const auto pods = ctx.getObjectsOf("productOnDepot", {},
                                       Map{{"productId", Value(productId)},
                                           {"depotId", Value(depotId)},
                                           {"productType", Value("NetbootProduct")}});
    if (pods.empty()) {
      pxe_log().debug("No productOnDepot found - fast exit.");
      return Map{{"host", host},
                 {"productOnClient", Value(poc->serialize())},
                 {"productOnDepot", Value()}};
    }
    const auto& pod = pods.front();
    const auto products = ctx.getObjectsOf("product", {"id", "pxeConfigTemplate"},
                                           Map{{"type", Value("NetbootProduct")},
                                               {"id", Value(productId)},
                                               {"productVersion", pod->get("productVersion")},
                                               {"packageVersion", pod->get("packageVersion")}});
    const Value product = products.empty() ? Value() : Value(products.front()->serialize());

    Value serviceAddress, bootimageAppend(""), elilo;
    for (const Value& state : clientConfigStates(clientId)) {
      const Map& s = state.as_map();
      const std::string configId = s.at("configId").text();
      const Value& values = s.at("values");
      if (configId == "clientconfig.configserver.url") {
        if (!values.is_list() || values.as_list().empty())
          throw vemocommon::IndexError("list index out of range");
        serviceAddress = values.as_list().front();
      } else if (configId == "vemo-linux-bootimage.append") {
        bootimageAppend = state;
      } else if (configId == "clientconfig.dhcpd.filename") {
        try {
          const Value first = pxe_first(values);
          if (first.is_text()) {
            const std::string f = first.text();
            if (f.find("elilo") != std::string::npos || f.find("shim") != std::string::npos)
              elilo = Value(f.find("x86") != std::string::npos ? "x86" : "x64");
          }
        } catch (const std::exception& e) {
          pxe_log().debug("Failed to detect elilo setting for %s: %s", clientId,
                          vemocommon::error_text(e));
        }
      }
    }

    Map properties;
    std::set<std::string> own;
    const auto pps =
        ctx.getObjectsOf("productPropertyState", {},
                         Map{{"productId", Value(productId)},
                             {"objectId", Value(List{Value(clientId), Value(depotId)})}});
    auto values_text = [](const Value& values) {
      std::string text;
      if (values.is_list())
        for (const Value& v : values.as_list())
          text += (text.empty() ? "" : ",") + pxe_value_text(v);
      return text;
    };
    for (const auto& pps_client : pps) {
      if (pps_client->get("objectId") != Value(clientId)) continue;
      const std::string pid = pps_client->get("propertyId").text();
      own.insert(pid);
      properties.set(pid, Value(values_text(pps_client->get("values"))));
    }
    for (const auto& pps_depot : pps) {
      if (pps_depot->get("objectId") != Value(depotId)) continue;
      const std::string pid = pps_depot->get("propertyId").text();
      if (own.count(pid)) continue;
      properties.set(pid, Value(values_text(pps_depot->get("values"))));
    }
    pxe_log().debug("Collected product property states: %s", Value(properties).display());

    Map data{{"host", host},
             {"productOnClient", Value(poc->serialize())},
             {"depotId", Value(depotId)},
             {"productOnDepot", Value(pod->serialize())},
             {"elilo", elilo},
             {"serviceAddress", serviceAddress},
             {"product", product},
             {"bootimageAppend", bootimageAppend},
             {"productPropertyStates", Value(properties)}};
    const Value key = hosts.front()->get("vemoHostKey");
    if (key.is_text() && !key.text().empty())
      vemocommon::logging::secret_filter().add_secrets({key.text()});
    pxe_log().debug("Collected data for vemopxeconfd (client %r): %s", clientId,
                    Value(data).display());
    return data;
  } catch (const std::exception& e) {
    pxe_log().exception("Failed to collect data for vemopxeconfd (client %r): %s", clientId,
                        vemocommon::error_text(e));
    return Map{};
  }
}

std::string VemoPXEConfdBackend::getClientCacheFilePath(const std::string& clientId) const {
  std::string dir;
  struct stat st {};
  if (cache_dir_) {
    dir = *cache_dir_;
  } else if (::stat(PXE_RUN_DIR, &st) == 0 && S_ISDIR(st.st_mode)) {
    dir = PXE_RUN_DIR;
  } else {
    std::string tmp = vemocommon::utils::get_env_or("TMPDIR", "/tmp");
    if (tmp.empty()) tmp = "/tmp";
    dir = tmp + "/.vemopxeconfd";
    // The file holds the client's host key: the fallback below a shared temporary directory
    // is a private directory of ours, never one that someone else made or a link.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      vemocommon::OSError::raise_from_errno(errno, dir);
    vemocommon::utils::UniqueFd fd(
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, dir);
    if (::fstat(fd.get(), &st) != 0) vemocommon::OSError::raise_from_errno(errno, dir);
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      throw vemocommon::OSError(EPERM, "Not a private directory of this user", dir);
  }
  return dir + "/" + clientId + ".json";
}

std::optional<std::string> VemoPXEConfdBackend::writeCacheFile(const std::string& clientId,
                                                               const Map& data) {
  std::string path;
  try {
    path = getClientCacheFilePath(clientId);
    if (const Value* host = data.find("host"); host && host->is_map()) {
      const Value* key = host->as_map().find("vemoHostKey");
      if (key && key->is_text() && !key->text().empty())
        vemocommon::logging::secret_filter().add_secrets({key->text()});
    }
    const std::string text = vemocommon::utils::json_encode_ascii(Value(data));
    pxe_log().trace("Writing data to %s: %s", path, text);
    vemocommon::utils::ReplaceFileOptions options;
    options.new_mode = 0640;
    options.existing_mode = [](mode_t, gid_t) -> mode_t { return 0640; };
    vemocommon::utils::replace_file(path, text, options);
    return path;
  } catch (const std::exception& e) {
    pxe_log().log(vemocommon::logging::DEBUG, "Writing cache file %s failed: %s", path,
                  vemocommon::error_text(e), vemocommon::logging::ExcInfo{});
    return std::nullopt;
  }
}

void VemoPXEConfdBackend::vemopxeconfd_updatePXEBootConfiguration(const std::string& clientIdIn,
                                                                  const Value& data) {
  const std::string clientId = types::forceHostId(Value(clientIdIn));
  pxe_log().debug("Updating PXE boot config of %s", clientId);
  std::string command = "update " + clientId;
  if (data.is_map() && !data.as_map().empty()) {
    if (const auto path = writeCacheFile(clientId, data.as_map()))
      command += " " + shellQuote(*path);
  }
  std::lock_guard guard(registry_->lock);
  auto it = registry_->pending.find(clientId);
  if (it == registry_->pending.end()) {
    auto update = std::make_shared<Registry::Update>();
    update->clientId = clientId;
    update->command = command;
    registry_->pending.emplace(clientId, update);
    std::thread([registry = registry_, update] { Registry::run(registry, update); }).detach();
  } else {
    it->second->steps.store(PXE_DELAY_STEPS);
    pxe_log().debug("Resetted delay for UpdateThread %s", clientId);
  }
}

}  // namespace VEMO::Backend
