// The log handler that writes into the log database. Logging threads only queue rows; the
// writer thread "SQLiteHandlerWriter" writes whatever arrived within one flush interval in a
// single transaction, so a logging call never waits for the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "vemocommon/logging/handler.hpp"
#include "vemocommon/logging/log_database.hpp"

namespace vemocommon::logging {

struct SQLiteHandlerOptions {
  // Newest records kept by pruning; 0 keeps everything.
  int64_t max_records = 0;
  double flush_interval = 0.01;
  double truncate_interval = 60.0;
  // Rows held while the file cannot be written; beyond it the oldest are dropped and counted.
  std::size_t max_queued_rows = 200000;
  LogDatabaseOptions database{};
};

// Made through std::make_shared (handlers live in shared_ptr).
class SQLiteHandler : public Handler, public SQLiteLogDatabase {
 public:
  explicit SQLiteHandler(std::string db_path, int64_t max_records = 0, double flush_interval = 0.01,
                         double truncate_interval = 60.0);
  SQLiteHandler(std::string db_path, const SQLiteHandlerOptions& options);
  ~SQLiteHandler() override;

  // Turns the record into a row (message with its arguments, secrets masked, context as
  // JSON) and queues it. A record with an error keeps its rendered text for the handlers that
  // come later, but the stored message goes without it.
  void emit(LogRecord& record) override;
  // Queues one row; never touches the file. Dropped once the handler is stopping.
  void enqueue(LogRow row);
  std::string type_name() const override { return "SQLiteHandler"; }

  // Writes everything queued at this moment in one transaction.
  void flush() override;
  // Stops the writer, writes what is still queued and closes the file. Rows that cannot be
  // written then, and rows that came while it closed, are counted in dropped() and reported,
  // each with its reason. Harmless twice.
  void close() override;

  int64_t max_records() const { return options_.max_records; }
  int64_t pid() const { return pid_; }
  std::size_t queued() const;
  // Rows that never reached the file: dropped because the queue was full (the file could not be
  // written for a while, or logging outran the disk), because the last write of close failed,
  // or because they came after close. After close it is the whole loss of the handler's life.
  // Losses are reported on standard error as well.
  uint64_t dropped() const {
    return dropped_full_.load() + dropped_late_.load() + dropped_unwritten_.load();
  }

 private:
  void writer_loop();
  void write_queued(bool stopping);
  void put_back(LogRowBatch& batch);
  void maybe_prune();
  void drop_late();

  SQLiteHandlerOptions options_;
  int64_t pid_;

  mutable std::mutex queue_mutex_;
  LogRowBatch queue_;
  // One count per reason: each report names its own, and a row that came while the handler was
  // closing is no sign of a queue that ran full.
  std::atomic<uint64_t> dropped_full_{0};
  std::atomic<uint64_t> dropped_late_{0};
  std::atomic<uint64_t> dropped_unwritten_{0};

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::atomic<bool> writer_idle_{false};
  std::atomic<bool> stopping_{false};
  bool writer_done_ = false;
  std::thread writer_;
  std::mutex join_mutex_;

  // Writer-thread state: failure reporting and retry pacing.
  std::atomic<bool> failing_{false};
  uint64_t dropped_full_reported_ = 0;
  uint64_t dropped_late_reported_ = 0;
  // On the clock seam's monotonic clock, as are the flush ticks.
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::nanoseconds retry_delay_{0};
  std::chrono::steady_clock::time_point next_drop_report_{};
  std::chrono::steady_clock::time_point last_prune_;
  bool prune_failing_ = false;
};

}  // namespace vemocommon::logging
