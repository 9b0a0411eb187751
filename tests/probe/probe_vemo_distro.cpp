// Subcommands of the distribution and host facts (JSON on stdout; errors "!Class: text", exit 1).
//   distro [--root DIR]   the Distribution's fields, read below DIR when given
//   sysinfo               every SysInfo property, each value or its error line
#include <iostream>

#include "VEMO/System/Posix/distribution.hpp"
#include "VEMO/System/root.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using namespace vemocommon;
namespace P = VEMO::System::Posix;

Value distro_numbers(const std::vector<int64_t>& numbers) {
  List out;
  for (const auto n : numbers) out.emplace_back(n);
  return Value(std::move(out));
}

int distro_cmd(const probe::Args& args) {
  try {
    std::optional<VEMO::System::ScopedRootPrefix> root;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--root" && i + 1 < args.size())
        root.emplace(args[++i]);
      else
        throw ValueError("distro [--root DIR]");
    }
    const P::Distribution d;
    Value numbers;
    try {
      numbers = distro_numbers(d.version());
    } catch (const ValueError& e) {
      numbers = Value(probe::error_line(e));
    }
    std::cout << probe::write_value(Value::map({{"distribution", Value(d.distribution)},
                                                {"version", Value(d.versionText())},
                                                {"versionNumbers", numbers},
                                                {"id", Value(d.id)},
                                                {"distributor", Value(d.distributor)},
                                                {"hostname", Value(d.hostname)},
                                                {"kernel", Value(d.kernel)},
                                                {"detailedVersion", Value(d.detailedVersion)},
                                                {"arch", Value(d.arch)},
                                                {"str", Value(d.str())},
                                                {"repr", Value(d.repr())}}))
              << '\n';
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  return 0;
}

int sysinfo_cmd(const probe::Args&) {
  try {
    const P::SysInfo info;
    Map out;
    const auto put = [&](const char* name, const std::function<Value()>& get) {
      try {
        out.set(name, get());
      } catch (const std::exception& e) {
        out.set(name, Value(probe::error_line(e)));
      }
    };
    put("hostname", [&] { return Value(info.hostname()); });
    put("fqdn", [&] { return Value(info.fqdn()); });
    put("domainname", [&] { return Value(info.domainname()); });
    put("distribution", [&] { return Value(info.distribution()); });
    put("sysVersion", [&] { return distro_numbers(info.sysVersion()); });
    put("distributionId", [&] { return Value(info.distributionId()); });
    put("ipAddress", [&] { return Value(info.ipAddress()); });
    put("hardwareAddress", [&] { return info.hardwareAddress(); });
    put("netmask", [&] { return Value(info.netmask()); });
    put("broadcast", [&] { return Value(info.broadcast()); });
    put("subnet", [&] { return Value(info.subnet()); });
    std::cout << probe::write_value(Value(std::move(out))) << '\n';
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  return 0;
}

probe::Registrar distro_reg{"distro", "distro [--root DIR]: the distribution facts", distro_cmd};
probe::Registrar sysinfo_reg{"sysinfo", "sysinfo: the host facts of SysInfo", sysinfo_cmd};

}  // namespace
