// Costs of the logging package: a call below the logger's level, a call formatted with the
// default line format into a file, and the value formatting that messages rely on.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "vemocommon/logging/logging.hpp"

namespace {
// Counts allocations so the disabled call can show that it makes none.
thread_local long t_allocations = 0;
}  // namespace

// GCC pairs the replaced operators with malloc/free itself and warns about the pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace lg = vemocommon::logging;
using vemocommon::List;
using vemocommon::Value;

static void BM_DisabledCall(benchmark::State& state) {
  auto& l = lg::get_logger("bench.disabled");
  l.set_level(lg::WARNING);
  std::string host = "example.org";
  long before = t_allocations;
  for (auto _ : state) l.debug("connected to %s:%d after %0.2f s", host, 443, 0.25);
  state.counters["allocs_per_call"] =
      static_cast<double>(t_allocations - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DisabledCall);

static void BM_EnabledCallToFile(benchmark::State& state) {
  char path[] = "/tmp/vemo_bench_log_XXXXXX";
  int fd = ::mkstemp(path);
  std::FILE* file = ::fdopen(fd, "a");
  auto handler = std::make_shared<lg::StreamHandler>(lg::LogStream::from_file(file, path));
  handler->set_formatter(std::make_shared<lg::ContextSecretFormatter>(
      std::make_shared<lg::Formatter>(lg::DEFAULT_FORMAT, std::string(lg::DATETIME_FORMAT))));
  auto& l = lg::get_logger("bench.enabled");
  l.set_level(lg::DEBUG);
  l.set_propagate(false);
  l.set_context_name("bench");
  l.add_handler(handler);
  lg::log_context scope(Value::map({{"instance", "worker_1"}}));
  std::string host = "example.org";
  long before = t_allocations;
  for (auto _ : state) l.info("connected to %s:%d after %0.2f s", host, 443, 0.25);
  state.counters["allocs_per_call"] =
      static_cast<double>(t_allocations - before) / static_cast<double>(state.iterations());
  l.remove_handler(handler);
  handler->close();
  std::fclose(file);
  ::unlink(path);
}
BENCHMARK(BM_EnabledCallToFile);

static void BM_DisplayTypicalValue(benchmark::State& state) {
  Value v = Value::map({{"id", "client.example.org"},
                        {"ports", List{80, 443}},
                        {"ratio", 0.1},
                        {"active", true},
                        {"note", Value()}});
  for (auto _ : state) benchmark::DoNotOptimize(v.display());
}
BENCHMARK(BM_DisplayTypicalValue);

static void BM_PercentFormat(benchmark::State& state) {
  List args{"example.org", 443, 0.25, "it's"};
  for (auto _ : state)
    benchmark::DoNotOptimize(vemocommon::percent_format("%s:%d after %0.2f s (%r)", args));
}
BENCHMARK(BM_PercentFormat);
