// One host added to a dhcpd.conf through the DHCP backend as a whole process of its own, for
// compare_dhcpd.sh to set beside dhcpd's: start, backend construction, lock file, parse, clash
// checks, write, the reload command, exit. The backend's clock is moved on by a thread, so that
// the seconds a reload holds the lock for the daemon's sake pass at once: they are the daemon's
// time, not the edit's.
// Usage: dhcpd_add_host CONF LOCK_FILE HOST_ID MAC IP   (prints the host id when it was added)
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: dhcpd_add_host CONF LOCK_FILE HOST_ID MAC IP\n";
    return 2;
  }
  using vemocommon::Map;
  using vemocommon::Value;
  auto manual = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(manual);
  vemocommon::utils::set_env("VEMO_HOST_ID", "srv.bench.local");
  VEMO::Backend::DHCPDBackend::Seams seams;
  seams.resolve = [](const std::string&) { return std::vector<std::string>{"10.1.0.2"}; };
  auto backend = std::make_unique<VEMO::Backend::DHCPDBackend>(
      VEMO::Backend::BackendArgs(
          Map{{"dhcpdConfigFile", Value(argv[1])},
              {"reloadConfigCommand", Value("/bin/true")},
              {"lockFile", Value(argv[2])},
              {"dhcpdOnDepot", Value(true)},
              {"defaultClientParameters",
               Value(Map{{"next-server", Value("10.1.0.2")}, {"filename", Value("pxelinux.0")}})}}),
      seams);
  backend->dhcpd_updateHost(VEMO::Backend::Node(Value(Map{{"type", Value("VemoClient")},
                                                          {"id", Value(argv[3])},
                                                          {"hardwareAddress", Value(argv[4])},
                                                          {"ipAddress", Value(argv[5])}})));
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      manual->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  backend->backend_exit();
  backend.reset();
  done = true;
  ticker.join();
  std::cout << argv[3] << "\n";
  return 0;
}
