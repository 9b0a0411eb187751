// The Windows layer's default-interface look-up and interface matching over 64 interfaces, on
// the scripted port: the cost of the layer's own work (buffer growth, record walk, similarity
// ratios), not of the system calls.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "VEMO/System/Windows/windows.hpp"
#include "support/recording_windows_api.hpp"
#include "vemocommon/logging/logger.hpp"

namespace {

namespace W = VEMO::System::Windows;
namespace wapi = vemocommon::system;

// 64 adapters of realistic descriptions; only the last has a gateway, so the walk sees them all.
std::shared_ptr<vemotest::RecordingWindowsApi> bench_port() {
  auto api = std::make_shared<vemotest::RecordingWindowsApi>();
  for (int i = 0; i < 64; ++i) {
    wapi::AdapterInfo a;
    a.description = "Intel(R) Ethernet Connection (" + std::to_string(i) + ") I219-LM #" +
                    std::to_string(i * 7 % 13);
    if (i == 63) a.gateway_list.push_back({"192.168.1.1", "", 0});
    api->adapters.push_back(a);
    api->if_rows.push_back({static_cast<uint32_t>(i), a.description, 1000u * i, 2000u * i});
  }
  return api;
}

void BM_DefaultInterfaceOf64(benchmark::State& state) {
  auto api = bench_port();
  const auto previous = wapi::set_windows_api(api);
  for (auto _ : state) {
    api->calls.clear();
    benchmark::DoNotOptimize(W::getDefaultNetworkInterfaceName());
  }
  wapi::set_windows_api(previous);
}
BENCHMARK(BM_DefaultInterfaceOf64);

// What the bandwidth limiter does: the default interface, then a counter matched to it among
// the interface table's 64 rows (no sampling thread).
void BM_DefaultInterfaceAndCounterOf64(benchmark::State& state) {
  auto api = bench_port();
  const auto previous = wapi::set_windows_api(api);
  vemocommon::logging::get_logger("vemo.general").set_level("ERROR");
  for (auto _ : state) {
    api->calls.clear();
    const auto name = W::getDefaultNetworkInterfaceName();
    W::NetworkPerformanceCounter counter(*name, false);
    benchmark::DoNotOptimize(counter.interface());
  }
  wapi::set_windows_api(previous);
}
BENCHMARK(BM_DefaultInterfaceAndCounterOf64);

}  // namespace
