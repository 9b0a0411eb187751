#include "VEMO/Util/Task/configuration_data.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/System/Posix/distribution.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/exceptions.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace VEMO::Util::Task {

using Backend::Node;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::ObjectPtr;

namespace {

auto& cd_log() { return vemocommon::logging::get_logger("vemo.general"); }

constexpr const char* CD_DEPOT_USER = "wardmin";

List cd_texts(const std::vector<std::string>& texts) {
  List out;
  for (const auto& t : texts) out.push_back(Value(t));
  return out;
}

std::vector<std::string> cd_config_ids(Backend::Backend& backend) {
  return vemocommon::types::forceUnicodeList(
      Backend::plain_value(backend.call("config_getIdents", {Node(Value("unicode"))})));
}

bool cd_has(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

ObjectPtr cd_unicode(const std::string& id, const std::string& description,
                     const std::vector<std::string>& possible,
                     const std::vector<std::string>& defaults, bool editable, bool multiValue) {
  return std::make_shared<vemocommon::objects::BaseObject>(
      vemocommon::objects::UnicodeConfig::named(Map{{"id", Value(id)},
                                                    {"description", Value(description)},
                                                    {"possibleValues", Value(cd_texts(possible))},
                                                    {"defaultValues", Value(cd_texts(defaults))},
                                                    {"editable", Value(editable)},
                                                    {"multiValue", Value(multiValue)}}));
}

ObjectPtr cd_bool(const std::string& id, const std::string& description, bool value) {
  return std::make_shared<vemocommon::objects::BaseObject>(
      vemocommon::objects::BoolConfig::named(Map{{"id", Value(id)},
                                                 {"description", Value(description)},
                                                 {"defaultValues", Value(List{Value(value)})}}));
}

void cd_create_missing_bools(Backend::Backend& backend, const std::vector<SimpleBoolConfig>& rows) {
  const auto ids = cd_config_ids(backend);
  for (const auto& row : rows) {
    if (cd_has(ids, row.id)) continue;
    cd_log().debug("Adding missing config '%s", row.id);
    backend.call("config_createBool",
                 {Node(Value(row.id)), Node(Value(row.description)), Node(Value(row.value))});
  }
}

}  // namespace

std::string readWindowsDomainFromSambaConfig(const std::optional<std::string>& pathToConfig) {
  if (!pathToConfig) return "";
  std::error_code ec;
  if (!std::filesystem::exists(*pathToConfig, ec)) return "";
  std::ifstream in(*pathToConfig, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(errno, *pathToConfig);
  std::ostringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  if (!vemocommon::utils::is_valid_utf8(text))
    throw vemocommon::ValueError("'utf-8' codec can't decode the file '" + *pathToConfig + "'");
  static const vemocommon::types::Regex workgroup(R"(^\s*workgroup\s*=\s*(\S+)\s*$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const auto m = workgroup.match(line)) return vemocommon::types::unicode_upper(*m->group(1));
  }
  return "";
}

std::string readWindowsDomainFromUCR() {
  std::string ucr;
  try {
    ucr = System::Posix::which("ucr");
  } catch (const VEMO::CommandNotFoundException& e) {
    cd_log().info("Could not find ucr: %s", std::string(e.what()));
    return "";
  }
  System::Posix::ExecuteOptions options;
  options.shell = false;
  const auto result =
      System::Posix::execute(std::vector<std::string>{ucr, "get", "windows/domain"}, options);
  for (const auto& line : result.lines) {
    const std::string trimmed = vemocommon::utils::trim(line);
    if (!trimmed.empty()) return vemocommon::types::unicode_upper(trimmed);
  }
  return "";
}

void create_default_configs(Backend::Backend& backend, const ObjectPtr& configServer,
                            const std::optional<std::string>& pathToSMBConf) {
  const auto ids = cd_config_ids(backend);
  std::vector<ObjectPtr> configs;
  const auto missing = [&](const std::string& id) {
    if (cd_has(ids, id)) return false;
    cd_log().debug("Missing %s - adding it.", id);
    return true;
  };
  if (missing("clientconfig.depot.user")) {
    std::string domain;
    if (System::Posix::isUCS()) {
      cd_log().info("Reading domain from UCR");
      domain = readWindowsDomainFromUCR();
      if (domain.empty()) cd_log().info("Reading domain from UCR returned no result");
    }
    if (domain.empty()) {
      cd_log().info("Trying to read domain from samba config");
      domain = readWindowsDomainFromSambaConfig(pathToSMBConf);
    }
    const std::string user =
        domain.empty() ? std::string(CD_DEPOT_USER) : domain + "\\" + CD_DEPOT_USER;
    cd_log().debug("Using '%s' as clientconfig.depot.user", user);
    configs.push_back(
        cd_unicode("clientconfig.depot.user", "User for depot share", {}, {user}, true, false));
  }
  if (configServer) {
    const std::string serverId = vemocommon::types::forceUnicode(configServer->get("id"));
    if (missing("clientconfig.configserver.url")) {
      const std::string url = "https://" + serverId + ":4447/rpc";
      configs.push_back(cd_unicode("clientconfig.configserver.url",
                                   "URL(s) of vemo config service(s) to use", {url}, {url}, true,
                                   true));
    }
    if (missing("clientconfig.depot.id"))
      configs.push_back(cd_unicode("clientconfig.depot.id", "ID of the vemo depot to use",
                                   {serverId}, {serverId}, true, false));
  }
  if (missing("clientconfig.depot.dynamic"))
    configs.push_back(cd_bool("clientconfig.depot.dynamic", "Use dynamic depot selection", false));
  if (missing("clientconfig.depot.drive")) {
    std::vector<std::string> drives;
    for (char letter = 'a'; letter <= 'z'; ++letter) drives.push_back(std::string(1, letter) + ":");
    drives.push_back("dynamic");
    configs.push_back(cd_unicode("clientconfig.depot.drive", "Drive letter for depot share", drives,
                                 {"p:"}, false, false));
  }
  if (missing("clientconfig.depot.protocol"))
    configs.push_back(cd_unicode("clientconfig.depot.protocol",
                                 "Protocol to use when mounting an depot share on the client",
                                 {"cifs", "webdav"}, {"cifs"}, false, false));
  if (missing("clientconfig.depot.protocol.netboot"))
    configs.push_back(
        cd_unicode("clientconfig.depot.protocol.netboot",
                   "Protocol to use when mounting an depot share in netboot environment",
                   {"cifs", "webdav"}, {"cifs"}, false, false));
  if (missing("clientconfig.windows.domain"))
    configs.push_back(cd_unicode("clientconfig.windows.domain", "Windows domain", {},
                                 {readWindowsDomainFromSambaConfig(pathToSMBConf)}, true, false));
  // Clients rely on this default; the table keeps it.
  if (missing("vemoclientd.global.verify_server_cert"))
    configs.push_back(cd_bool("vemoclientd.global.verify_server_cert",
                              "Verify vemo server TLS certificates", false));
  if (missing("vemoclientd.global.install_vemo_ca_into_os_store"))
    configs.push_back(
        cd_bool("vemoclientd.global.install_vemo_ca_into_os_store",
                "Automatically install vemo CA into operating systems certificate store", false));
  if (missing("vemo-linux-bootimage.append"))
    configs.push_back(
        cd_unicode("vemo-linux-bootimage.append", "Extra options to append to kernel command line",
                   {"acpi=off", "irqpoll", "noapic", "pci=nomsi", "vga=normal", "reboot=b",
                    "mem=2G", "nomodeset", "ramdisk_size=2097152", "dhclienttimeout=N"},
                   {""}, true, true));
  if (missing("license-management.use"))
    configs.push_back(cd_bool("license-management.use", "Activate license management", false));
  if (missing("software-on-demand.active"))
    configs.push_back(cd_bool("software-on-demand.active", "Activate software-on-demand", false));
  if (missing("software-on-demand.product-group-ids"))
    configs.push_back(cd_unicode(
        "software-on-demand.product-group-ids",
        "Product group ids containing products which are allowed to be installed on demand",
        {"software-on-demand"}, {"software-on-demand"}, true, true));
  if (missing("clientconfig.dhcpd.filename"))
    configs.push_back(cd_unicode(
        "clientconfig.dhcpd.filename",
        "The name of the file that will be presented to the client on an TFTP request. For an "
        "client that should boot via UEFI this must include the term 'elilo'.",
        {"elilo"}, {""}, true, false));
  backend.call("config_createObjects", {Backend::object_list_node(configs)});
}

void addDynamicDepotDriveSelection(Backend::Backend& backend) {
  const auto configs =
      backend.getObjectsOf("config", {}, Map{{"id", Value("clientconfig.depot.drive")}});
  if (configs.empty()) throw vemocommon::ValueError("Config 'clientconfig.depot.drive' not found");
  const ObjectPtr drive = configs.front();
  List possible = drive->get("possibleValues").is_null()
                      ? List{}
                      : vemocommon::types::forceList(drive->get("possibleValues"));
  for (const Value& v : possible)
    if (v == Value("dynamic")) return;
  cd_log().debug(
      "Could not find possibility to select dynamic drive selection. Adding it to "
      "'clientconfig.depot.drive'.");
  possible.push_back(Value("dynamic"));
  drive->set("possibleValues", Value(possible));
  backend.call("config_updateObject", {Node(drive)});
}

void createWANconfigs(Backend::Backend& backend) {
  cd_create_missing_bools(
      backend, {{"vemoclientd.event_gui_startup.active", "gui_startup active", true},
                {"vemoclientd.event_gui_startup{user_logged_in}.active",
                 "gui_startup{user_logged_in} active", true},
                {"vemoclientd.event_net_connection.active", "event_net_connection active", false},
                {"vemoclientd.event_timer.active", "event_timer active", false}});
}

void createInstallByShutdownConfig(Backend::Backend& backend) {
  cd_create_missing_bools(
      backend, {{"clientconfig.install_by_shutdown.active", "install_by_shutdown active", false}});
}

void createUserProfileManagementDefaults(Backend::Backend& backend) {
  cd_create_missing_bools(backend,
                          {{"vemoclientd.event_user_login.active", "user_login active", false}});
  const SimpleUnicodeConfig command{
      "vemoclientd.event_user_login.action_processor_command",
      "user_login action_processor",
      {"%action_processor.command% /sessionid service_session /loginscripts /silent"}};
  if (cd_has(cd_config_ids(backend), command.id)) return;
  cd_log().debug("Adding missing config '%s'", command.id);
  backend.call("config_createUnicode",
               {Node(Value(command.id)), Node(Value(command.description)),
                Node(Value(cd_texts(command.values))), Node(Value(cd_texts(command.values)))});
}

void initializeConfigs(Backend::Backend* backend, const ObjectPtr& configServer,
                       const std::optional<std::string>& pathToSMBConf) {
  std::unique_ptr<Backend::BackendManager> own;
  if (!backend) {
    own = std::make_unique<Backend::BackendManager>();
    own->call("backend_createBase");
    backend = own.get();
  }
  cd_log().notice("Setting up default values.");
  create_default_configs(*backend, configServer, pathToSMBConf);
  addDynamicDepotDriveSelection(*backend);
  createWANconfigs(*backend);
  createInstallByShutdownConfig(*backend);
  createUserProfileManagementDefaults(*backend);
  cd_log().notice("Finished setting up default values.");
  if (own) own->call("backend_exit");
}

}  // namespace VEMO::Util::Task
