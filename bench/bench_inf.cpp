// INF driver files: parse 500 files and make their driver-database and services registry text,
// for comparison with `cat` of the same bytes as the floor (bench/compare_inf.sh). The files
// are made once in VEMO_BENCH_INF_DIR (default: a folder in the temporary directory).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vemosystem/inf_file.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int INF_FILES = 500;

// A network driver of ordinary size: 40 devices over two decorations, an install section with
// AddReg lines in a section of their own, a service and 60 strings.
std::string bench_inf_text(int n) {
  std::string t = "; generated driver " + std::to_string(n) +
                  "\r\n[Version]\r\nSignature = \"$WINDOWS NT$\"\r\nClass = Net\r\n"
                  "ClassGUID = {4d36e972-e325-11ce-bfc1-08002be10318}\r\nProvider = %Vendor%\r\n"
                  "DriverVer = 06/21/2023,10.1." +
                  std::to_string(n) +
                  ".0\r\nCatalogFile = drv.cat\r\n\r\n[Manufacturer]\r\n"
                  "%Vendor% = Models, NTamd64.10.0, NTamd64.6.3, NTx86\r\n\r\n";
  for (const char* deco : {"NTamd64.10.0", "NTamd64.6.3"}) {
    t += std::string("[Models.") + deco + "]\r\n";
    for (int d = 0; d < 20; ++d) {
      char id[80];
      std::snprintf(id, sizeof id, "PCI\\VEN_8086&DEV_%04X&SUBSYS_%04X8086", 0x1500 + d,
                    0x10 + n % 200);
      t += "%Desc" + std::to_string(d) + "% = inst, " + id + "\r\n";
    }
    t += "\r\n";
  }
  t += "[inst.NTamd64]\r\nAddReg = inst.reg\r\nCopyFiles = files\r\n\r\n[inst.reg]\r\n";
  for (int r = 0; r < 20; ++r)
    t += "HKR, Ndi\\Params\\P" + std::to_string(r) + ", ParamDesc, 0, \"%Param" +
         std::to_string(r % 10) + "%\"\r\nHKR, Ndi\\Params\\P" + std::to_string(r) +
         ", default, 0x00010001, " + std::to_string(r) + "\r\n";
  t += "\r\n[inst.NTamd64.Services]\r\nAddService = drv" + std::to_string(n) +
       ", 2, svc\r\n\r\n[svc]\r\nDisplayName = %Svc%\r\nServiceType = 1\r\nStartType = 3\r\n"
       "ErrorControl = 1\r\nServiceBinary = %12%\\drv" +
       std::to_string(n) + ".sys\r\nLoadOrderGroup = NDIS\r\n\r\n[Strings]\r\n";
  t += "Vendor = \"Example Networks \\\"Inc\\\"\"\r\nSvc = \"Example Service\"\r\n";
  for (int d = 0; d < 20; ++d)
    t += "Desc" + std::to_string(d) + " = \"Example Ethernet Adapter " + std::to_string(d) +
         "\"\r\n";
  for (int p = 0; p < 10; ++p)
    t += "Param" + std::to_string(p) + " = \"Parameter number " + std::to_string(p) + "\"\r\n";
  return t;
}

const std::vector<std::string>& bench_inf_files() {
  static const std::vector<std::string> files = [] {
    const char* given = std::getenv("VEMO_BENCH_INF_DIR");
    const fs::path dir = given ? fs::path(given) : fs::temp_directory_path() / "vemo_bench_inf";
    fs::create_directories(dir);
    std::vector<std::string> out;
    for (int n = 0; n < INF_FILES; ++n) {
      const fs::path p = dir / ("drv" + std::to_string(n) + ".inf");
      if (!fs::exists(p)) std::ofstream(p, std::ios::binary) << bench_inf_text(n);
      out.push_back(p.string());
    }
    return out;
  }();
  return files;
}

void BM_InfParseAndRegistryText(benchmark::State& state) {
  const auto& files = bench_inf_files();
  const auto target = vemosystem::INFTargetOSVersion::from_string("NTamd64.10.0");
  int64_t bytes = 0;
  for (const auto& f : files) bytes += static_cast<int64_t>(fs::file_size(f));
  for (auto _ : state) {
    for (const auto& f : files) {
      vemosystem::INFFile inf(f);
      inf.parse();
      benchmark::DoNotOptimize(inf.get_driver_database_reg(target, std::nullopt, "oem1.inf"));
      benchmark::DoNotOptimize(inf.get_services_reg(target, std::nullopt, "oem1.inf"));
    }
  }
  state.SetBytesProcessed(bytes * state.iterations());
  // Seconds per file (printed with SI prefixes: "1.2m" is 1.2 ms).
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(files.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_InfParseAndRegistryText)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
