// The API layer's cost over the memory store: one call through the layer beside the same call
// on the store, and products on clients with the depot's defaults for many clients (time per
// read, heap held per generated record).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "support/memory_backend.hpp"
#include "vemocommon/logging/logging.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

Value host(const std::string& id) {
  return Value(Map{{"type", Value("VemoClient")}, {"id", Value(id)}});
}

void quiet() {
  vemocommon::logging::get_logger("vemo.general").set_level(vemocommon::logging::ERROR);
}

// range(0): 0 the store, 1 through the layer.
void BM_HostInsert(benchmark::State& state) {
  quiet();
  support::MemoryBackend store;
  ExtendedConfigDataBackend layer(&store);
  Backend& target = state.range(0) ? static_cast<Backend&>(layer) : store;
  const CallArgs args = {Node(host("h.example.org"))};
  for (auto _ : state) benchmark::DoNotOptimize(target.call("host_insertObject", args));
}
BENCHMARK(BM_HostInsert)->Arg(0)->Arg(1);

void BM_HostGetById(benchmark::State& state) {
  quiet();
  support::MemoryBackend store;
  for (int i = 0; i < 100; ++i)
    store.call("host_insertObject", {Node(host("h" + std::to_string(i) + ".example.org"))});
  ExtendedConfigDataBackend layer(&store);
  Backend& target = state.range(0) ? static_cast<Backend&>(layer) : store;
  const CallKwargs kwargs = {{"id", Node(Value("h50.example.org"))}};
  for (auto _ : state) benchmark::DoNotOptimize(target.call("host_getObjects", {}, kwargs));
}
BENCHMARK(BM_HostGetById)->Arg(0)->Arg(1);

// range(0) clients spread over range(1) depots, each depot holding the same 200 products;
// no client has a record of its own, so every record read is generated.
void BM_ProductOnClientDefaults(benchmark::State& state) {
  quiet();
  const int clients = static_cast<int>(state.range(0));
  const int depots = static_cast<int>(state.range(1));
  constexpr int products = 200;
  support::MemoryBackend store;
  ExtendedConfigDataBackend layer(&store);
  store.call("config_insertObject",
             {Node(Value(Map{{"type", Value("UnicodeConfig")},
                             {"id", Value("clientconfig.depot.id")},
                             {"defaultValues", Value(List{Value("d0.example.org")})}}))});
  for (int d = 0; d < depots; ++d) {
    const std::string depot = "d" + std::to_string(d) + ".example.org";
    store.seed(vemocommon::objects::VemoDepotserver(depot));
    for (int p = 0; p < products; ++p)
      store.seed(vemocommon::objects::ProductOnDepot("p" + std::to_string(p), "LocalbootProduct",
                                                     "1.0", "1", depot));
  }
  for (int c = 0; c < clients; ++c) {
    const std::string client = "c" + std::to_string(c) + ".example.org";
    store.seed(vemocommon::objects::VemoClient(client));
    if (c % depots)
      store.seed(vemocommon::objects::ConfigState(
          "clientconfig.depot.id", client,
          List{Value("d" + std::to_string(c % depots) + ".example.org")}));
  }
  layer.backend_setOptions(Value(Map{{"addProductOnClientDefaults", Value(true)}}));
  std::size_t held = 0, count = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    const Node result = layer.call("productOnClient_getObjects");
    held = mallinfo2().uordblks - before;
    count = result.items().size();
  }
  std::size_t reads = 0;
  for (const auto& type : objectTypes()) reads += store.filtersOf(type.prefix).size();
  state.counters["store_reads"] = static_cast<double>(reads) / state.iterations();
  state.counters["records"] = static_cast<double>(count);
  state.counters["bytes_per_record"] = count ? static_cast<double>(held) / count : 0;
}
BENCHMARK(BM_ProductOnClientDefaults)
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1000, 4})
    ->Args({1000, 8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
