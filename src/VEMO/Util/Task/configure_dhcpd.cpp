#include "VEMO/Util/Task/configure_dhcpd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/System/Posix/distribution.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/network.hpp"
#include "VEMO/System/Posix/sessions.hpp"
#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "VEMO/config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/server/rights.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::Task {

namespace fs = std::filesystem;
using VEMO::Util::File::DHCPDConf_Block;
using VEMO::Util::File::DHCPDConf_Parameter;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& configure_dhcpd_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string configure_dhcpd_text(const Map& m, const char* key) {
  const Value* v = m.find(key);
  return v && v->is_text() ? v->text() : std::string();
}

bool configure_dhcpd_filled(const Map& m, const char* key) {
  const Value* v = m.find(key);
  return v && v->truthy();
}

std::string configure_dhcpd_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(vemocommon::utils::clock().now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H:%M", &local);
  return buf;
}

}  // namespace

const std::string& DHCPD_CONF() {
  static const std::string path = System::Posix::locateDHCPDConfig("/etc/dhcp/dhcpd.conf");
  return path;
}

void configureDHCPD(const std::string& configFile, const ConfigureDHCPDOptions& options) {
  auto& log = configure_dhcpd_log();
  std::error_code ec;
  if (!fs::exists(configFile, ec)) {
    log.warning("Can't find an dhcpd.conf. Aborting configuration.");
    return;
  }
  log.notice("Configuring dhcpd");
  const Map network =
      options.networkConfig ? *options.networkConfig : System::Posix::getNetworkConfiguration();
  const std::string ip = configure_dhcpd_text(network, "ipAddress");
  if (ip.empty()) throw vemocommon::ValueError("Failed to find local ip address");

  VEMO::Util::File::DHCPDConfFile conf{Value(configFile)};
  conf.parse();
  const auto global = conf.getGlobalBlock();
  bool changed = false;

  if (const Value* v = global->getParameters_hash().find("use-host-decl-names"); v && v->truthy()) {
    log.info("  use-host-decl-names already enabled");
  } else {
    log.notice("  enabling use-host-decl-names");
    global->addComponent(
        std::make_shared<DHCPDConf_Parameter>(-1, global, "use-host-decl-names", Value(true)));
    changed = true;
  }

  if (global->getBlocks("subnet", true).empty()) {
    log.notice("  No subnets found, adding subnet");
    global->addComponent(std::make_shared<DHCPDConf_Block>(
        -1, global, "subnet",
        std::vector<std::string>{"subnet", configure_dhcpd_text(network, "subnet"), "netmask",
                                 configure_dhcpd_text(network, "netmask")}));
    changed = true;
  }

  const std::string filename = System::Posix::isSLES() || System::Posix::isOpenSUSE()
                                   ? "vemo/pxelinux.0"
                                   : "linux/pxelinux.0";
  for (const auto& subnet : global->getBlocks("subnet", true)) {
    log.info("  Found subnet %s/%s", subnet->settings.size() > 1 ? subnet->settings[1] : "",
             subnet->settings.size() > 3 ? subnet->settings[3] : "");
    if (subnet->getBlocks("group").empty()) {
      log.notice("    No groups found, adding group");
      subnet->addComponent(std::make_shared<DHCPDConf_Block>(-1, subnet, "group",
                                                             std::vector<std::string>{"group"}));
      changed = true;
    }
    for (const auto& group : subnet->getBlocks("group")) {
      log.info("    Configuring group");
      const Map params = group->getParameters_hash("global");
      if (configure_dhcpd_filled(params, "next-server")) {
        log.info("      next-server already set");
      } else {
        group->addComponent(
            std::make_shared<DHCPDConf_Parameter>(-1, group, "next-server", Value(ip)));
        log.notice("      next-server set to %s", ip);
        changed = true;
      }
      if (configure_dhcpd_filled(params, "filename")) {
        log.info("      filename already set");
      } else {
        group->addComponent(
            std::make_shared<DHCPDConf_Parameter>(-1, group, "filename", Value(filename)));
        log.notice("      filename set to %s", filename);
        changed = true;
      }
    }
  }

  const std::string restartCommand =
      options.restartCommand
          ? *options.restartCommand
          : System::Posix::getDHCPDRestartCommand("/etc/init.d/dhcp3-server restart");

  if (changed) {
    log.notice("  Creating backup of %s", configFile);
    fs::copy_file(configFile, configFile + "." + configure_dhcpd_stamp(),
                  fs::copy_options::overwrite_existing);
    log.notice("  Writing new %s", configFile);
    conf.generate();
    log.notice("  Restarting dhcpd");
    try {
      System::Posix::ExecuteOptions run;
      run.shell = false;
      System::Posix::execute(vemocommon::utils::split_words(restartCommand), run);
    } catch (const std::exception& e) {
      log.warning("%s", vemocommon::error_text(e));
    }
  }

  const auto& constants = VEMO::Config::constants();
  const std::string owner = options.owner ? *options.owner : constants.VEMOCONFD_USER;
  const std::string groupName = options.group ? *options.group : constants.VEMO_ADMIN_GROUP;
  const int uid = vemocommon::server::FilePermission::username_to_uid(owner);
  const int gid = vemocommon::server::FilePermission::groupname_to_gid(groupName);
  if (gid < 0) throw vemocommon::KeyError("getgrnam(): name not found: '" + groupName + "'");
  if (::chown(configFile.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    vemocommon::OSError::raise_from_errno(errno, configFile);
  if (::chmod(configFile.c_str(), 0664) != 0)
    vemocommon::OSError::raise_from_errno(errno, configFile);

  if (System::Posix::isRHEL() || System::Posix::isCentOS()) {
    const std::string dir = fs::path(configFile).parent_path().string();
    if (dir != "/etc") {
      log.notice("Detected Red Hat-family system. Providing rights on \"%s\" for group \"%s\"", dir,
                 groupName);
      if (::chown(dir.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0)
        vemocommon::OSError::raise_from_errno(errno, dir);
    }
  }
  // Also with dhcpd.conf directly in /etc on the Red Hat family: the backend still needs the
  // command.
  log.notice("Configuring backend file %s", options.backendConfigFile);
  insertDHCPDRestartCommand(options.backendConfigFile, restartCommand);
}

void insertDHCPDRestartCommand(const std::string& dhcpBackendConfigFile,
                               const std::string& restartCommand) {
  auto& log = configure_dhcpd_log();
  Map config = VEMO::Backend::getBackendConfiguration(dhcpBackendConfigFile);
  // A file without the option gains it.
  const Value* found = config.find("reloadConfigCommand");
  const std::string current = found && found->is_text() ? found->text() : std::string();
  log.debug("Found command: '%s'", current);
  const bool sudo = current.starts_with("sudo ");
  log.debug("Cleaned command: '%s'", sudo ? current.substr(5) : current);
  config.set("reloadConfigCommand", Value(sudo ? "sudo " + restartCommand : restartCommand));
  VEMO::Backend::updateConfigFile(dhcpBackendConfigFile, config);
}

}  // namespace VEMO::Util::Task
