// Host and network facts of the management library (errors "!Class: text", exit 1).
//   net devices                        the Ethernet devices, one per line
//   net device-config <iface>          the device configuration as JSON
//   net config [<ip>]                  the network configuration as JSON
//   net kernel-params                  the kernel parameters as JSON
//   net counter <iface> <seconds>      "<bytes in/s> <bytes out/s>" once a second, from the
//                                      network performance counter
#include <chrono>
#include <iostream>

#include "VEMO/System/Posix/network.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

using namespace vemocommon;
namespace P = VEMO::System::Posix;

void net_quiet_logging() {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
}

int counter_cmd(const std::string& interface, int seconds) {
  P::NetworkPerformanceCounter counter(interface);
  const auto& clock = utils::clock();
  // Half a second off the counter's own beat, so that each line follows a fresh sample.
  clock.sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < seconds; ++i) {
    clock.sleep_for(std::chrono::seconds(1));
    std::cout << static_cast<int64_t>(counter.getBytesInPerSecond()) << ' '
              << static_cast<int64_t>(counter.getBytesOutPerSecond()) << std::endl;
  }
  counter.stop();
  return 0;
}

int net_cmd(const probe::Args& args) {
  net_quiet_logging();
  try {
    const std::string op = args.empty() ? "" : args[0];
    if (op == "devices" && args.size() == 1) {
      for (const auto& d : P::getEthernetDevices()) std::cout << d << '\n';
    } else if (op == "device-config" && args.size() == 2) {
      std::cout << probe::write_value(Value(P::getNetworkDeviceConfig(args[1]))) << '\n';
    } else if (op == "config" && args.size() <= 2) {
      const auto ip = args.size() == 2 ? std::optional<std::string>(args[1]) : std::nullopt;
      std::cout << probe::write_value(Value(P::getNetworkConfiguration(ip))) << '\n';
    } else if (op == "kernel-params" && args.size() == 1) {
      Map params;
      for (const auto& [k, v] : P::getKernelParams()) params.set(k, Value(v));
      std::cout << probe::write_value(Value(params)) << '\n';
    } else if (op == "counter" && args.size() == 3) {
      return counter_cmd(args[1], std::stoi(args[2]));
    } else {
      throw ValueError(
          "net devices|device-config <iface>|config [ip]|kernel-params|counter <iface> <s>");
    }
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar net_reg{"net",
                         "net devices|device-config|config|kernel-params|counter: "
                         "host and network facts",
                         net_cmd};

}  // namespace
