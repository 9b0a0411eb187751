// Mounts of the management library (errors "!Class: text", exit 1).
//   mount <url|dev> <mountpoint> [--option K=V]... [--username U] [--password P]
//                               (a bare K in --option is K with the empty value)
//   umount <mountpoint> [--max-attempts N]
//   disk-usage <path>           {"capacity":..,"available":..,"used":..,"usage":..}
#include <iostream>

#include "VEMO/System/Posix/mount.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;
namespace P = VEMO::System::Posix;

void quiet_logs() {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
}

int guarded_mount(const std::function<void()>& body) {
  quiet_logs();
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

int mount_cmd(const probe::Args& a) {
  return guarded_mount([&] {
    std::vector<std::string> positional;
    Map options;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::string& arg = a[i];
      const bool takes_value = arg == "--option" || arg == "--username" || arg == "--password";
      if (takes_value && i + 1 >= a.size()) throw ValueError(arg + " needs a value");
      if (arg == "--option") {
        const std::string kv = a[++i];
        const auto eq = kv.find('=');
        options.set(kv.substr(0, eq), Value(eq == std::string::npos ? "" : kv.substr(eq + 1)));
      } else if (arg == "--username") {
        options.set("username", Value(a[++i]));
      } else if (arg == "--password") {
        options.set("password", Value(a[++i]));
      } else {
        positional.push_back(arg);
      }
    }
    if (positional.size() != 2)
      throw ValueError(
          "mount <url|dev> <mountpoint> [--option K=V]... [--username U] [--password P]");
    P::mount(Value(positional[0]), Value(positional[1]), options);
  });
}

int umount_cmd(const probe::Args& a) {
  return guarded_mount([&] {
    if (a.size() == 3 && a[1] == "--max-attempts")
      P::umount(Value(a[0]), Value(static_cast<int64_t>(std::stoll(a[2]))));
    else if (a.size() == 1)
      P::umount(Value(a[0]));
    else
      throw ValueError("umount <mountpoint> [--max-attempts N]");
  });
}

int disk_usage_cmd(const probe::Args& a) {
  return guarded_mount([&] {
    if (a.size() != 1) throw ValueError("disk-usage <path>");
    std::cout << utils::json_encode(Value(P::getDiskSpaceUsage(Value(a[0])))) << "\n";
  });
}

probe::Registrar mount_reg{
    "mount", "mount <url|dev> <mountpoint> [--option K=V]... [--username U] [--password P]",
    mount_cmd};
probe::Registrar umount_reg{"umount", "umount <mountpoint> [--max-attempts N]", umount_cmd};
probe::Registrar disk_usage_reg{"disk-usage", "disk-usage <path>: the file system's space as JSON",
                                disk_usage_cmd};

}  // namespace
