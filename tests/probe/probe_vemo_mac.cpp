// The macOS layer of the management library, run here with its tools served from PATH (errors
// "!Class: text", exit 1; the library's log at debug level on stderr).
//   mac mount <url> <mountpoint> [--username U] [--password P]   mounts; prints "mounted"
//   mac is_mounted <device-or-mountpoint>                         true or false
//   mac sessions                                                  the active session ids
//   mac audit --config F --fixtures DIR [--host ID]   the audit over the recorded listings
//                       DIR/system_profiler.txt, sysctl.txt and ioreg.txt (a missing one is
//                       an empty listing): the objects' dictionaries as one JSON list
#include <fstream>
#include <iostream>
#include <sstream>

#include "VEMO/System/Darwin/darwin.hpp"
#include "VEMO/System/Darwin/hardware.hpp"
#include "VEMO/System/Darwin/inventory.hpp"
#include "VEMO/System/Posix/hardware_values.hpp"
#include "VEMO/System/Posix/uefi.hpp"
#include "VEMO/System/system.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;

int mac_run(const probe::Args& a) {
  namespace D = VEMO::System::Darwin;
  if (!a.empty() && a[0] == "mount") {
    std::vector<std::string> positional;
    D::MountOptions options;
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i] == "--username" && i + 1 < a.size())
        options.username = Value(a[++i]);
      else if (a[i] == "--password" && i + 1 < a.size())
        options.password = Value(a[++i]);
      else
        positional.push_back(a[i]);
    }
    if (positional.size() != 2)
      throw ValueError("mac mount <url> <mountpoint> [--username U] [--password P]");
    D::mount(Value(positional[0]), Value(positional[1]), options);
    std::cout << "mounted\n";
    return 0;
  }
  if (a.size() == 2 && a[0] == "is_mounted") {
    std::cout << (D::is_mounted(Value(a[1])) ? "true" : "false") << "\n";
    return 0;
  }
  if (a.size() == 1 && a[0] == "sessions") {
    for (auto id : D::getActiveSessionIds()) std::cout << id << "\n";
    return 0;
  }
  if (!a.empty() && a[0] == "audit") {
    std::string config, fixtures, host = "mac.vemo.test";
    for (std::size_t i = 1; i + 1 < a.size(); i += 2) {
      if (a[i] == "--config")
        config = a[i + 1];
      else if (a[i] == "--fixtures")
        fixtures = a[i + 1];
      else if (a[i] == "--host")
        host = a[i + 1];
      else
        throw ValueError("mac audit --config F --fixtures DIR [--host ID]");
    }
    if (config.empty() || fixtures.empty() || a.size() % 2 == 0)
      throw ValueError("mac audit --config F --fixtures DIR [--host ID]");
    const auto lines_of = [&](const std::string& name) {
      std::vector<std::string> lines;
      std::ifstream in(fixtures + "/" + name);
      for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
      return lines;
    };
    std::ifstream cf(config);
    if (!cf) OSError::raise_from_errno(errno ? errno : ENOENT, config);
    std::stringstream text;
    text << cf.rdbuf();
    D::HardwareTrees trees;
    trees.profiler = D::parse_profiler_output(lines_of("system_profiler.txt"));
    trees.sysctl = D::parse_sysctl_output(lines_of("sysctl.txt"));
    trees.ioreg = D::parse_ioreg_output(lines_of("ioreg.txt"));
    const auto objects = VEMO::System::auditHardware(
        utils::json_decode(text.str()), Value(host), nullptr,
        [&](const VEMO::System::HardwareAuditConfig& c) { return D::mapHardwareTrees(c, trees); },
        [](const VEMO::System::HardwareAuditConfig& c, Map values) {
          return VEMO::System::hardwarePredefinedInventory(c, std::move(values),
                                                           VEMO::System::darwinFirmwareFacts());
        });
    List out;
    for (const auto& o : objects) out.emplace_back(o.to_hash());
    std::cout << utils::json_encode(Value(std::move(out))) << "\n";
    return 0;
  }
  throw ValueError("mac mount|is_mounted|sessions|audit ...");
}

int mac_cmd(const probe::Args& a) {
  logging::LoggingConfig config;
  config.stderr_level = logging::LOG_DEBUG;
  logging::logging_config(config);
  try {
    // The macOS layer fills the POSIX base's table, so its umount asks the macOS is_mounted.
    VEMO::System::ScopedPlatformOverride darwin("darwin");
    return mac_run(a);
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar mac_reg{"mac", "mac mount|is_mounted|sessions|audit ...: the macOS layer",
                         mac_cmd};

}  // namespace
