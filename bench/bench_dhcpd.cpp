// The dhcpd.conf model: reading and writing a 10,000-host file in memory, and 5,000 host
// additions (each with its clash checks over every host) into a file of 5,000 hosts. The
// side-by-side with dhcpd's own syntax check is compare_dhcpd.sh.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VEMO/Util/File/dhcpd_conf_file.hpp"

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

}  // namespace
