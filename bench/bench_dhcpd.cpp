// The dhcpd.conf model: reading and writing a 10,000-host file in memory, and 5,000 host
// additions (each with its clash checks over every host) into a file of 5,000 hosts; and one host
// added to a 5,000-host file through the DHCP backend, lock file included. The side-by-side with
// dhcpd's own syntax check is compare_dhcpd.sh.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace VEMO::Util::File;

std::string dhcpd_bench_mac(int i) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
                i & 0xff);
  return text;
}

std::string dhcpd_bench_ip(int i) {
  return "10.1." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff);
}

std::vector<std::string> dhcpd_bench_conf(int hosts) {
  std::vector<std::string> lines = {"# generated\n",
                                    "use-host-decl-names on;\n",
                                    "subnet 10.1.0.0 netmask 255.255.0.0 {\n",
                                    "  option routers 10.1.0.1;\n",
                                    "  group {\n",
                                    "    next-server 10.1.0.2;\n",
                                    "    filename \"pxelinux.0\";\n"};
  for (int i = 0; i < hosts; ++i) {
    lines.push_back("    host h" + std::to_string(i) + " {\n");
    lines.push_back("      hardware ethernet " + dhcpd_bench_mac(i) + ";\n");
    lines.push_back("      fixed-address " + dhcpd_bench_ip(i + 10) + "; # pc\n");
    lines.push_back("    }\n");
  }
  lines.push_back("  }\n");
  lines.push_back("}\n");
  return lines;
}

void BM_ParseAndWrite10000Hosts(benchmark::State& state) {
  const auto lines = dhcpd_bench_conf(10000);
  for (auto _ : state) {
    const auto tree = parseDHCPDConf(lines);
    benchmark::DoNotOptimize(tree->asText());
  }
}
BENCHMARK(BM_ParseAndWrite10000Hosts)->Unit(benchmark::kMillisecond);

void BM_Add5000Hosts(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "vemo_bench_dhcpd.conf";
  {
    std::ofstream out(path);
    for (const auto& line : dhcpd_bench_conf(5000)) out << line;
  }
  for (auto _ : state) {
    DHCPDConfFile file(path.string());
    file.parse();
    for (int i = 5000; i < 10000; ++i)
      file.addHost(vemocommon::Value("n" + std::to_string(i)),
                   vemocommon::Value(dhcpd_bench_mac(i)), vemocommon::Value(dhcpd_bench_ip(i + 10)),
                   vemocommon::Value(dhcpd_bench_ip(i + 10)));
    benchmark::DoNotOptimize(file.getGlobalBlock());
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_Add5000Hosts)->Unit(benchmark::kMillisecond)->Iterations(1);

// One host through the backend into a 5,000-host file: lock file, parse, look-up, add with its
// clash checks, write. Each iteration gives the host the other of two addresses, so that every
// one rewrites the file. The backend's reload thread runs on a manual clock that each iteration
// moves on by a second: the reloads it asks for still run (and take the lock now and then), but
// the 4 s that each holds the lock afterwards pass at once (that hold is the lock's purpose, not
// a cost of the update).
void BM_BackendAddHostTo5000(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "vemo_bench_dhcpd_backend";
  std::filesystem::create_directories(dir);
  const auto path = dir / "dhcpd.conf";
  {
    std::ofstream out(path);
    for (const auto& line : dhcpd_bench_conf(5000)) out << line;
  }
  auto manual = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(manual);
  vemocommon::utils::set_env("VEMO_HOST_ID", "srv.bench.local");
  using vemocommon::Map;
  using vemocommon::Value;
  VEMO::Backend::DHCPDBackend::Seams seams;
  seams.resolve = [](const std::string&) { return std::vector<std::string>{"10.1.0.2"}; };
  auto backend = std::make_unique<VEMO::Backend::DHCPDBackend>(
      VEMO::Backend::BackendArgs(
          Map{{"dhcpdConfigFile", Value(path.string())},
              {"reloadConfigCommand", Value("/bin/true")},
              {"lockFile", Value((dir / "lock").string())},
              {"dhcpdOnDepot", Value(true)},
              {"defaultClientParameters",
               Value(Map{{"next-server", Value("10.1.0.2")}, {"filename", Value("pxelinux.0")}})}}),
      seams);
  int i = 0;
  for (auto _ : state) {
    const Map host{{"type", Value("VemoClient")},
                   {"id", Value("added.bench.local")},
                   {"hardwareAddress", Value("02:00:01:00:00:01")},
                   {"ipAddress", Value(++i % 2 ? "10.1.200.1" : "10.1.200.2")}};
    backend->dhcpd_updateHost(VEMO::Backend::Node(Value(host)));
    manual->advance(std::chrono::seconds(1));
  }
  // The waits of the last reload end as the clock moves on.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      manual->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  backend->backend_exit();
  backend.reset();
  done = true;
  ticker.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BackendAddHostTo5000)->Unit(benchmark::kMillisecond);

}  // namespace
