// The service client against a loopback HTTPS service: connect time, and requests per second
// on one kept-alive connection. bench/compare_service_client.sh starts the service and runs
// curl beside it; by hand: VEMO_BENCH_URL=https://127.0.0.1:<port> VEMO_BENCH_CA=<ca.pem>.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "vemocommon/client/service_client.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using vemocommon::Value;
namespace cl = vemocommon::client;

std::string setting(const char* name) {
  auto v = vemocommon::utils::get_env(name);
  return v ? *v : std::string();
}

cl::ServiceClientOptions options() {
  cl::ServiceClientOptions o;
  o.ca_cert_file = setting("VEMO_BENCH_CA");
  o.proxy_url = std::nullopt;
  return o;
}

void max_rss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void BM_Connect(benchmark::State& state) {
  const std::string url = setting("VEMO_BENCH_URL");
  if (url.empty()) {
    state.SkipWithError("VEMO_BENCH_URL not set");
    return;
  }
  for (auto _ : state) {
    cl::ServiceClient client(Value(url), options());
    client.connect();
    state.PauseTiming();
    client.stop();
    state.ResumeTiming();
  }
  max_rss(state);
}
BENCHMARK(BM_Connect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RequestKeptAlive(benchmark::State& state) {
  const std::string url = setting("VEMO_BENCH_URL");
  if (url.empty()) {
    state.SkipWithError("VEMO_BENCH_URL not set");
    return;
  }
  cl::ServiceClient client(Value(url), options());
  client.connect();
  for (auto _ : state) {
    auto response = client.get("/status/200");
    benchmark::DoNotOptimize(response.content.data());
  }
  state.SetItemsProcessed(state.iterations());
  client.stop();
  max_rss(state);
}
BENCHMARK(BM_RequestKeptAlive)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

}  // namespace
