// The log database's write path: sustained records per second from 8 logging threads through
// the handler (emit, queue, writer, commit), side by side with raw sqlite3 C API inserts of the
// same rows at synchronous = EXTRA in 10 ms transactions, and the cost of one logging call.
//
//   build/bench/bench_logdb [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/sqlite_handler.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::logging;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kPerThread = 20000;  // 160,000 records: below the queue bound, nothing dropped

std::string scratch_db(const char* name) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("bench_logdb_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-journal");
  return path.string();
}

VEMOLogger& bench_logger() {
  auto& log = get_logger("bench.logdb");
  log.set_level(SECRET);
  log.set_propagate(false);
  return log;
}

class NullHandler : public Handler {
 public:
  void emit(LogRecord&) override {}
  std::string type_name() const override { return "NullHandler"; }
};

// 8 threads log through the handler; the time runs until the last record is committed. The
// slowest call and the calls above 1 ms show whether a logging thread ever waited; with
// `null_handler` the same run goes into a handler that does nothing, for the scheduling noise
// of the machine itself.
void sustained(benchmark::State& state, bool null_handler) {
  auto& log = bench_logger();
  int64_t written = 0, over_1ms = 0;
  double max_emit_us = 0;
  for (auto _ : state) {
    std::shared_ptr<SQLiteHandler> db;
    std::shared_ptr<Handler> handler;
    if (null_handler) {
      handler = std::make_shared<NullHandler>();
    } else {
      db = std::make_shared<SQLiteHandler>(scratch_db("handler.db"));
      handler = db;
    }
    log.add_handler(handler);
    std::vector<double> slowest(kThreads, 0);
    std::vector<int64_t> slow_calls(kThreads, 0);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        log_context scope(Value::map({{"instance", "worker-" + std::to_string(t)}}));
        double worst = 0;
        for (int i = 0; i < kPerThread; ++i) {
          const auto a = Clock::now();
          log.info("request %d of worker %d done in %s ms", i, t, "12.5");
          const double us = std::chrono::duration<double, std::micro>(Clock::now() - a).count();
          worst = std::max(worst, us);
          if (us > 1000) ++slow_calls[t];
        }
        slowest[t] = worst;
      });
    for (auto& th : threads) th.join();
    log.remove_handler(handler);
    handler->close();  // the database handler writes whatever is still queued
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    written += int64_t{kThreads} * kPerThread - (db ? static_cast<int64_t>(db->dropped()) : 0);
    max_emit_us = std::max(max_emit_us, *std::max_element(slowest.begin(), slowest.end()));
    for (auto n : slow_calls) over_1ms += n;
  }
  state.SetItemsProcessed(written);
  state.counters["max_call_us"] = max_emit_us;
  state.counters["calls_over_1ms"] = static_cast<double>(over_1ms);
}

void BM_HandlerSustained8Threads(benchmark::State& state) { sustained(state, false); }
BENCHMARK(BM_HandlerSustained8Threads)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_NullHandlerSustained8Threads(benchmark::State& state) { sustained(state, true); }
BENCHMARK(BM_NullHandlerSustained8Threads)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The same rows written straight through the C API: one connection, synchronous = EXTRA, one
// transaction per 10 ms of inserting.
void BM_RawSqliteInserts10msTransactions(benchmark::State& state) {
  const int total = kThreads * kPerThread;
  std::vector<std::string> messages, contexts;
  for (int i = 0; i < total; ++i) {
    messages.push_back("request " + std::to_string(i / kThreads) + " of worker " +
                       std::to_string(i % kThreads) + " done in 12.5 ms");
    contexts.push_back(R"({"instance":"worker-)" + std::to_string(i % kThreads) +
                       R"(","logger":"bench.logdb"})");
  }
  for (auto _ : state) {
    const auto path = scratch_db("raw.db");
    { SQLiteLogDatabase create(path); }  // the same table and indexes
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO log_records (timestamp_ms, level, message, filename, "
                       "line_number, pid, context) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    const auto start = Clock::now();
    int i = 0;
    while (i < total) {
      const auto batch_end = Clock::now() + std::chrono::milliseconds(10);
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      do {
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, 1797239778750 + i);
        sqlite3_bind_int(st, 2, 40);
        sqlite3_bind_text(st, 3, messages[i].data(), static_cast<int>(messages[i].size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(st, 4, "bench_logdb.cpp", -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 5, 60);
        sqlite3_bind_int64(st, 6, ::getpid());
        sqlite3_bind_blob(st, 7, contexts[i].data(), static_cast<int>(contexts[i].size()),
                          SQLITE_STATIC);
        sqlite3_step(st);
        ++i;
      } while (i < total && ((i & 63) != 0 || Clock::now() < batch_end));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(int64_t{total} * state.iterations());
}
BENCHMARK(BM_RawSqliteInserts10msTransactions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// One logging call on the logging thread while the writer commits in the background. The
// queue bound may drop records here (the calls outrun the disk); the call never waits.
void BM_EmitCost(benchmark::State& state) {
  static std::shared_ptr<SQLiteHandler> handler;
  auto& log = bench_logger();
  if (state.thread_index() == 0) {
    handler = std::make_shared<SQLiteHandler>(scratch_db("emit.db"));
    log.add_handler(handler);
  }
  log_context scope(Value::map({{"instance", "worker"}}));
  int i = 0;
  for (auto _ : state) log.info("request %d done in %s ms", ++i, "12.5");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(handler->dropped());
    log.remove_handler(handler);
    handler->close();
    handler.reset();
  }
}
BENCHMARK(BM_EmitCost)->Threads(1)->Threads(8)->UseRealTime();

// The same call into a handler that does nothing: what the logger itself costs (record, context,
// handler lock), so the difference to BM_EmitCost is the database handler's own share.
void BM_NullHandlerCost(benchmark::State& state) {
  static std::shared_ptr<NullHandler> handler;
  auto& log = bench_logger();
  if (state.thread_index() == 0) {
    handler = std::make_shared<NullHandler>();
    log.add_handler(handler);
  }
  log_context scope(Value::map({{"instance", "worker"}}));
  int i = 0;
  for (auto _ : state) log.info("request %d done in %s ms", ++i, "12.5");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    log.remove_handler(handler);
    handler.reset();
  }
}
BENCHMARK(BM_NullHandlerCost)->Threads(1)->Threads(8)->UseRealTime();

// The same call with the record stopped by the logger's level: the floor of a logging call.
void BM_DisabledCall(benchmark::State& state) {
  auto& log = get_logger("bench.logdb.disabled");
  log.set_level(ERROR);
  int i = 0;
  for (auto _ : state) log.info("request %d done in %s ms", ++i, "12.5");
}
BENCHMARK(BM_DisabledCall);

}  // namespace
