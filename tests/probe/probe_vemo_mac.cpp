// The macOS layer of the management library, run here with its tools served from PATH (errors
// "!Class: text", exit 1; the library's log at debug level on stderr).
//   mac mount <url> <mountpoint> [--username U] [--password P]   mounts; prints "mounted"
//   mac is_mounted <device-or-mountpoint>                         true or false
//   mac sessions                                                  the active session ids
#include <iostream>

#include "VEMO/System/Darwin/darwin.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logging_config.hpp"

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
  throw ValueError("mac mount|is_mounted|sessions ...");
}

int mac_cmd(const probe::Args& a) {
  logging::LoggingConfig config;
  config.stderr_level = logging::LOG_DEBUG;
  logging::logging_config(config);
  try {
    return mac_run(a);
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar mac_reg{"mac", "mac mount|is_mounted|sessions ...: the macOS layer", mac_cmd};

}  // namespace
