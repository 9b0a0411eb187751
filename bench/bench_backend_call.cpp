// A backend method called by name: backend_info through 0, 1 and 7 forwarding layers beside a
// plain virtual call that builds the same map; and the attribute filter of in-memory stores
// over 100,000 dictionary forms beside a hand-written loop over the same maps.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/Base/extended.hpp"
#include "vemocommon/types/value.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

struct PlainBase {
  virtual ~PlainBase() = default;
  virtual Map info() = 0;
};
struct Plain : PlainBase {
  Map info() override { return Map{{"vemoVersion", Value("4.3.10.8")}}; }
};

void BM_PlainVirtualInfo(benchmark::State& state) {
  std::unique_ptr<PlainBase> p = std::make_unique<Plain>();
  for (auto _ : state) benchmark::DoNotOptimize(p->info());
}
BENCHMARK(BM_PlainVirtualInfo);

void BM_BackendInfoLayers(benchmark::State& state) {
  Backend bottom;
  std::vector<std::unique_ptr<ExtendedBackend>> layers;
  Backend* top = &bottom;
  for (int i = 0; i < state.range(0); ++i) {
    layers.push_back(std::make_unique<ExtendedBackend>(top));
    top = layers.back().get();
  }
  for (auto _ : state) benchmark::DoNotOptimize(top->call("backend_info"));
}
BENCHMARK(BM_BackendInfoLayers)->Arg(0)->Arg(1)->Arg(7);

// A forwarded method that is no layer's own: each layer's forwarder binds and looks up.
void BM_ForwardedGetObjectsLayers(benchmark::State& state) {
  ConfigDataBackend bottom(BackendArgs{Map{{"depotId", Value("d.example.org")}}});
  std::vector<std::unique_ptr<ExtendedBackend>> layers;
  Backend* top = &bottom;
  for (int i = 0; i < state.range(0); ++i) {
    layers.push_back(std::make_unique<ExtendedBackend>(top));
    top = layers.back().get();
  }
  const CallKwargs filter{{"clientId", Node(Value("c1.example.org"))}};
  for (auto _ : state)
    benchmark::DoNotOptimize(top->call("productOnClient_getObjects", {}, filter));
}
BENCHMARK(BM_ForwardedGetObjectsLayers)->Arg(0)->Arg(1)->Arg(7);

std::vector<Map> dictionary_forms() {
  std::vector<Map> out;
  out.reserve(100000);
  const char* products[] = {"firefox", "thunderbird", "vemo-client-agent", "javavm", "vlc"};
  for (int i = 0; i < 100000; ++i) {
    out.push_back(Map{{"productId", Value(products[i % 5])},
                      {"productType", Value("LocalbootProduct")},
                      {"clientId", Value("c" + std::to_string(i % 2000) + ".example.org")},
                      {"targetConfiguration", Value("installed")},
                      {"installationStatus", Value("installed")},
                      {"actionRequest", Value("none")},
                      {"lastAction", Value("setup")},
                      {"actionProgress", Value("")},
                      {"actionResult", Value("successful")},
                      {"productVersion", Value("1.2." + std::to_string(i % 13))},
                      {"packageVersion", Value("1")},
                      {"modificationTime", Value("2024-01-01 00:00:00")},
                      {"actionSequence", Value(-1)},
                      {"type", Value("ProductOnClient")}});
  }
  return out;
}

const Map FILTER{{"clientId", Value("c42.example.org")},
                 {"productId", Value(List{Value("firefox"), Value("thunderbird")})}};

void BM_ObjectHashMatches(benchmark::State& state) {
  const auto forms = dictionary_forms();
  for (auto _ : state) {
    int hits = 0;
    for (const Map& m : forms) hits += Backend::_objectHashMatches(m, FILTER);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(forms.size()));
}
BENCHMARK(BM_ObjectHashMatches)->Unit(benchmark::kMillisecond);

void BM_HandLoop(benchmark::State& state) {
  const auto forms = dictionary_forms();
  for (auto _ : state) {
    int hits = 0;
    for (const Map& m : forms) {
      const Value* client = m.find("clientId");
      if (!client || !client->is_text() || client->as_text() != "c42.example.org") continue;
      const Value* product = m.find("productId");
      if (product && product->is_text() &&
          (product->as_text() == "firefox" || product->as_text() == "thunderbird"))
        ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(forms.size()));
}
BENCHMARK(BM_HandLoop)->Unit(benchmark::kMillisecond);

// A wildcard and a version comparison, the costlier element tests.
void BM_ObjectHashMatchesPatterns(benchmark::State& state) {
  const auto forms = dictionary_forms();
  const Map filter{{"clientId", Value("c4*.example.org")}, {"productVersion", Value(">=1.2.10")}};
  for (auto _ : state) {
    int hits = 0;
    for (const Map& m : forms) hits += Backend::_objectHashMatches(m, filter);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(forms.size()));
}
BENCHMARK(BM_ObjectHashMatchesPatterns)->Unit(benchmark::kMillisecond);

}  // namespace
