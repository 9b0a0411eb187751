// Object model throughput: 100,000 ProductOnClient maps (as decoded from JSON) through fromHash,
// setDefaults and serialize, and the heap held per built object. The maps are copied outside
// the timing (fromHash consumes them, as it does without copy_from_hash). The side-by-side Python
// figure comes from bench_objects.py on the same generated maps.
//
//   build/bench/bench_objects
//   /usr/bin/python3 bench/bench_objects.py
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

// Live heap bytes, for the per-object footprint, and allocations made, for the work per object.
// The benchmarks allocate from one thread: plain loads and stores keep the counting out of the
// figures (a locked add per allocation would cost the C++ side several per cent).
std::atomic<long long> g_live{0};
std::atomic<long long> g_allocations{0};

void count_allocation(long long bytes, long long made = 1) {
  g_live.store(g_live.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  g_allocations.store(g_allocations.load(std::memory_order_relaxed) + made,
                      std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  count_allocation(static_cast<long long>(n));
  return static_cast<char*>(p) + 16;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  count_allocation(-static_cast<long long>(*reinterpret_cast<std::size_t*>(base)), 0);
  std::free(base);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace vemocommon;
using namespace vemocommon::objects;

constexpr std::size_t kMaps = 100000;

// The same maps as bench_objects.py makes: every other one without a modification time, so
// setDefaults has work to do.
std::string map_json(std::size_t i) {
  std::string s = R"({"productId":"product)" + std::to_string(i % 500) +
                  R"(","productType":"LocalbootProduct","clientId":"client)" + std::to_string(i) +
                  R"(.example.org","targetConfiguration":"installed",)"
                  R"("installationStatus":"installed","actionRequest":"none",)"
                  R"("lastAction":"setup","actionProgress":"","actionResult":"successful",)"
                  R"("productVersion":"1.2.3","packageVersion":"4",)";
  s += (i % 2) ? R"("modificationTime":null,)" : R"("modificationTime":"2024-01-02 03:04:05",)";
  s += R"("actionSequence":-1,"type":"ProductOnClient"})";
  return s;
}

const std::vector<Value>& maps() {
  static const std::vector<Value> all = [] {
    std::vector<Value> v;
    v.reserve(kMaps);
    for (std::size_t i = 0; i < kMaps; ++i) v.push_back(utils::json_decode(map_json(i)));
    return v;
  }();
  return all;
}

// A fresh copy of every map for one pass: fromHash consumes the map it is given (no
// copy_from_hash), so each pass needs its own, made outside the timing.
std::vector<Map> fresh_copies() {
  std::vector<Map> out;
  out.reserve(maps().size());
  for (const Value& v : maps()) out.push_back(v.as_map());
  return out;
}

// fromHash + setDefaults + serialize of each of the 100,000 maps.
void BM_FromHashDefaultsSerialize(benchmark::State& state) {
  const ClassInfo& cls = ProductOnClient::info();
  std::size_t n = 0;
  long long allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Map> work = fresh_copies();
    state.ResumeTiming();
    const long long before = g_allocations.load(std::memory_order_relaxed);
    for (Map& m : work) {
      BaseObject obj = BaseObject::fromHash(cls, m);
      obj.setDefaults();
      Map s = obj.serialize();
      benchmark::DoNotOptimize(s);
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    n += work.size();
    state.PauseTiming();
    work.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["allocations_per_object"] =
      static_cast<double>(allocations) / static_cast<double>(n ? n : 1);
}
BENCHMARK(BM_FromHashDefaultsSerialize)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same, with the serialised form written as JSON text.
void BM_FromHashDefaultsToJson(benchmark::State& state) {
  const ClassInfo& cls = ProductOnClient::info();
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Map> work = fresh_copies();
    state.ResumeTiming();
    for (Map& m : work) {
      BaseObject obj = BaseObject::fromHash(cls, m);
      obj.setDefaults();
      std::string s = obj.to_json();
      benchmark::DoNotOptimize(s);
    }
    n += work.size();
    state.PauseTiming();
    work.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_FromHashDefaultsToJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Heap held by 100,000 built objects (after setDefaults), per object.
void BM_BytesPerObject(benchmark::State& state) {
  const auto& all = maps();
  const ClassInfo& cls = ProductOnClient::info();
  double per_object = 0;
  for (auto _ : state) {
    std::vector<BaseObject> kept;
    kept.reserve(all.size());
    const long long before = g_live.load();
    for (const Value& v : all) {
      Map m = v.as_map();
      kept.push_back(BaseObject::fromHash(cls, m));
      kept.back().setDefaults();
    }
    const long long after = g_live.load();
    // The vector's own slots count as part of each object.
    per_object = static_cast<double>(after - before) / static_cast<double>(all.size()) +
                 static_cast<double>(sizeof(BaseObject));
    benchmark::DoNotOptimize(kept);
  }
  state.counters["bytes_per_object"] = per_object;
}
BENCHMARK(BM_BytesPerObject)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
