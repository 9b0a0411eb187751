#include "VEMO/Util/Task/initialize_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/System/Posix/network.hpp"
#include "VEMO/Util/Task/configuration_data.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::Task {

using Backend::Node;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ObjectPtr;

namespace {

auto& ib_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string ib_text(const Map& map, const char* key) {
  const Value* v = map.find(key);
  return v && !v->is_null() ? vemocommon::types::forceUnicode(*v) : std::string();
}

// The password file holds secrets from its first byte: made 0600 whatever the umask says.
void ib_ensure_password_file(const std::string& path) {
  vemocommon::utils::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return;
    vemocommon::OSError::raise_from_errno(errno, path);
  }
  if (::fchmod(fd.get(), 0600) != 0) vemocommon::OSError::raise_from_errno(errno, path);
}

Map ib_server_record(const std::string& fqdn, const Map& network, const std::string& varLib) {
  Map record{
      {"id", Value(fqdn)},
      {"depotLocalUrl", Value("file://" + varLib + "/depot")},
      {"depotRemoteUrl", Value("smb://" + fqdn + "/vemo_depot")},
      {"depotWebdavUrl", Value("webdavs://" + fqdn + ":4447/depot")},
      {"repositoryLocalUrl", Value("file://" + varLib + "/repository")},
      {"repositoryRemoteUrl", Value("webdavs://" + fqdn + ":4447/repository")},
      {"workbenchLocalUrl", Value("file://" + varLib + "/workbench")},
      {"workbenchRemoteUrl", Value("smb://" + fqdn + "/vemo_workbench")},
      {"networkAddress", Value(ib_text(network, "subnet") + "/" + ib_text(network, "netmask"))},
      {"maxBandwidth", Value(int64_t{0})},
      {"isMasterDepot", Value(true)}};
  for (const char* key : {"hardwareAddress", "ipAddress"}) {
    const std::string v = ib_text(network, key);
    record.set(key, v.empty() ? Value() : Value(v));
  }
  return record;
}

// The typed create of the API layer when the stack offers it, else the same object through
// host_createObjects.
void ib_create_server(Backend::Backend& backend, const std::string& type, const Map& record) {
  const std::string method = "host_create" + type;
  if (backend.findMethod(method)) {
    Backend::CallKwargs kwargs;
    for (const auto& [key, value] : record) kwargs.emplace_back(key.str(), Node(value));
    backend.call(method, {}, kwargs);
    return;
  }
  Map hash = record;
  hash.set("type", Value(type));
  backend.call("host_createObjects", {Node(Value(List{Value(hash)}))});
}

void ib_make_directory(const std::string& path, bool depot) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return;
  const std::string error = std::strerror(errno);
  if (depot)
    ib_log().warning("Failed to create depot directory '%s': %s", path, error);
  else
    ib_log().warning("Failed to create workbench directory: %s", error);
}

}  // namespace

void initializeBackends(const std::optional<std::string>& ipAddress,
                        const Map& backendManagerConfig, const InitializeBackendPaths& paths) {
  ib_ensure_password_file(paths.passwdFile);
  {
    Backend::ManagerArgs args;
    args.options = Map{{"depotBackend", Value(false)}};
    for (const auto& [key, value] : backendManagerConfig) args.options.set(key.str(), value);
    Backend::BackendManager manager(args);
    manager.call("backend_createBase");

    const Map network = paths.networkConfiguration
                            ? paths.networkConfiguration(ipAddress)
                            : System::Posix::getNetworkConfiguration(ipAddress);
    const std::string fqdn = System::Posix::getLocalFqdn();
    ib_log().info("Trying to find a Configserver...");
    const auto hosts = [&](const std::string& type, bool ownOnly) {
      Map filter{{"type", Value(type)}};
      if (ownOnly) filter.set("id", Value(fqdn));
      return manager.getObjectsOf("host", {}, filter);
    };
    std::vector<ObjectPtr> configServers = hosts("VemoConfigserver", false);
    const Map record = ib_server_record(fqdn, network, paths.varLibVemo);
    if (configServers.empty() && hosts("VemoConfigserver", true).empty()) {
      const auto depots = hosts("VemoDepotserver", true);
      if (depots.empty()) {
        ib_log().notice("Creating config server '%s'", fqdn);
        ib_log().debug("Server configuration is: %s", Value(record));
        ib_create_server(manager, "VemoConfigserver", record);
        configServers = hosts("VemoConfigserver", true);
      } else {
        ib_log().notice("Converting depot server '%s' to config server", fqdn);
        Map hash = depots.front()->to_hash();
        hash.set("type", Value("VemoConfigserver"));
        manager.call("host_createObjects", {Node(Value(List{Value(hash)}))});
        configServers = hosts("VemoConfigserver", true);
      }
    }
    if (!configServers.empty() && hosts("VemoDepotserver", true).empty()) {
      ib_log().notice("Creating depot server '%s'", fqdn);
      ib_log().debug("Server configuration is: %s", Value(record));
      ib_create_server(manager, "VemoDepotserver", record);
    }
    ObjectPtr configServer = configServers.empty() ? nullptr : configServers.front();
    if (configServer && vemocommon::types::forceUnicode(configServer->get("id")) == fqdn) {
      const auto current = hosts("VemoConfigserver", false);
      if (current.empty()) throw vemocommon::RuntimeError("Config server '" + fqdn + "' not found");
      configServer = current.front();
      if (const std::string ip = ib_text(network, "ipAddress"); !ip.empty())
        configServer->set("ipAddress", Value(ip));
      if (const std::string mac = ib_text(network, "hardwareAddress"); !mac.empty())
        configServer->set("hardwareAddress", Value(mac));
      manager.call("host_insertObject", {Node(configServer)});
    }
    initializeConfigs(&manager, configServer);
    manager.call("backend_exit");
  }
  ib_make_directory(paths.varLibVemo + "/depot", true);
  ib_make_directory(paths.varLibVemo + "/workbench", false);
}

}  // namespace VEMO::Util::Task
