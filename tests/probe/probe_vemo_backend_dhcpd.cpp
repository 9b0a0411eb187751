// vemo-probe backend: the DHCP server set-up task from the shell.
//   backend configure-dhcpd <dhcpd.conf> --backend-conf <DHCPD backend file>
//       --restart-command <command> [--network JSON] [--owner NAME] [--group NAME]
// The restart command and the backend file are always given, so the probe never restarts the
// machine's DHCP service nor touches its files. --network stands for the host's network facts
// ({"ipAddress","subnet","netmask"}); the owner and group default to the server's user and
// administrators group, or to this process's own where the user database lacks those.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <iostream>

#include "VEMO/Util/Task/configure_dhcpd.hpp"
#include "VEMO/config.hpp"
#include "probe_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

std::string probe_dhcpd_user(const std::string& wanted) {
  if (::getpwnam(wanted.c_str())) return wanted;
  const passwd* own = ::getpwuid(::geteuid());
  return own ? own->pw_name : wanted;
}

std::string probe_dhcpd_group(const std::string& wanted) {
  if (::getgrnam(wanted.c_str())) return wanted;
  const group* own = ::getgrgid(::getegid());
  return own ? own->gr_name : wanted;
}

probe_backend::OpRegistrar probe_dhcpd_configure{
    "configure-dhcpd", [](const probe::Args& args) {
      std::optional<std::string> file;
      VEMO::Util::Task::ConfigureDHCPDOptions options;
      bool backend_conf = false, restart = false;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
          if (i + 1 >= args.size()) throw vemocommon::ValueError("Missing value of " + a);
          return args[++i];
        };
        if (a == "--backend-conf") {
          options.backendConfigFile = value();
          backend_conf = true;
        } else if (a == "--restart-command") {
          options.restartCommand = value();
          restart = true;
        } else if (a == "--network") {
          options.networkConfig =
              vemocommon::types::forceDict(vemocommon::utils::json_decode(value()));
        } else if (a == "--owner") {
          options.owner = value();
        } else if (a == "--group") {
          options.group = value();
        } else if (!a.starts_with("--") && !file) {
          file = a;
        } else {
          throw vemocommon::ValueError("Unknown argument: " + a);
        }
      }
      if (!file || !backend_conf || !restart)
        throw vemocommon::ValueError(
            "usage: backend configure-dhcpd <dhcpd.conf> --backend-conf <file> "
            "--restart-command <command> [--network JSON] [--owner NAME] [--group NAME]");
      const auto& constants = VEMO::Config::constants();
      if (!options.owner) options.owner = probe_dhcpd_user(constants.VEMOCONFD_USER);
      if (!options.group) options.group = probe_dhcpd_group(constants.VEMO_ADMIN_GROUP);
      VEMO::Util::Task::configureDHCPD(*file, options);
      std::cout << "null\n";
    }};

}  // namespace
