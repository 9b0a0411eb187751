#include "vemocommon/logging/sqlite_handler.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vemocommon/logging/secret.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemocommon::logging {

namespace {

constexpr auto kMaxRetryDelay = std::chrono::seconds(1);

void report(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

SQLiteHandler::SQLiteHandler(std::string db_path, int64_t max_records, double flush_interval,
                             double truncate_interval)
    : SQLiteHandler(std::move(db_path),
                    SQLiteHandlerOptions{.max_records = max_records,
                                         .flush_interval = flush_interval,
                                         .truncate_interval = truncate_interval}) {}

SQLiteHandler::SQLiteHandler(std::string db_path, const SQLiteHandlerOptions& options)
    : SQLiteLogDatabase(std::move(db_path), options.database),
      options_(options),
      pid_(static_cast<int64_t>(::getpid())),
      // Monotonic: the system clock may be set backwards (the service client does so), and
      // pruning must not stall until the wall clock catches up again.
      last_prune_(utils::clock().monotonic()) {
  if (options_.max_queued_rows == 0) options_.max_queued_rows = 1;
  // The database is open by now, so a failed opening leaves no thread behind.
  writer_ = std::thread([this] { writer_loop(); });
}

SQLiteHandler::~SQLiteHandler() { SQLiteHandler::close(); }

std::size_t SQLiteHandler::queued() const {
  std::lock_guard guard(queue_mutex_);
  return queue_.size();
}

void SQLiteHandler::drop_late() { dropped_late_.fetch_add(1, std::memory_order_relaxed); }

void SQLiteHandler::enqueue(LogRow row) {
  if (stopping_.load(std::memory_order_relaxed)) return drop_late();
  {
    std::lock_guard guard(queue_mutex_);
    queue_.push_back(std::move(row));
    if (queue_.size() > options_.max_queued_rows) {
      queue_.pop_front();
      dropped_full_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Only a writer at rest needs the nudge; a busy one finds the row at its next tick.
  if (writer_idle_.load()) {
    std::lock_guard lock(stop_mutex_);
    stop_cv_.notify_all();
  }
}

void SQLiteHandler::emit(LogRecord& record) {
  if (stopping_.load(std::memory_order_relaxed)) return drop_late();
  try {
    LogRow row;
    // Whole seconds and the millisecond part as the record shows them, so the stored time
    // agrees with the record's msecs.
    const double whole = std::floor(record.created);
    row.timestamp_ms = static_cast<int64_t>(whole) * 1000 +
                       static_cast<int64_t>((record.created - whole) * 1000.0);
    row.level = record.levelno;
    try {
      row.message = record.get_message();
    } catch (const TypeError&) {
      row.message = record.msg;
    }
    secret_filter().mask(row.message);
    row.filename = record.filename;
    row.line_number = record.lineno;
    row.pid = pid_;
    if (!record.context.empty()) row.context_json = utils::json_encode(Value(record.context));
    if (record.exc_info) {
      // Renders the error text onto the record for the handlers that follow.
      format(record);
      record.exc_info = nullptr;
    }
    enqueue(std::move(row));
  } catch (const std::exception&) {
    handle_error(record);
  }
}

void SQLiteHandler::put_back(LogRowBatch& batch) {
  // The failed batch is older than anything queued meanwhile, so it goes in front. The rows
  // are moved outside the queue's lock: logging threads only ever wait for a swap or a push.
  auto trim = [this](LogRowBatch& rows) {
    while (rows.size() > options_.max_queued_rows) {
      rows.pop_front();
      dropped_full_.fetch_add(1, std::memory_order_relaxed);
    }
  };
  LogRowBatch newer;
  {
    std::lock_guard guard(queue_mutex_);
    newer.swap(queue_);
  }
  for (auto& r : newer) batch.push_back(std::move(r));
  trim(batch);
  std::lock_guard guard(queue_mutex_);
  // Rows that arrived during the merge are the newest of all.
  for (auto& r : queue_) batch.push_back(std::move(r));
  trim(batch);
  queue_.swap(batch);
}

void SQLiteHandler::write_queued(bool stopping) {
  if (!is_open()) return;
  std::lock_guard guard(write_lock());
  LogRowBatch batch;
  {
    std::lock_guard qguard(queue_mutex_);
    batch.swap(queue_);
  }
  if (batch.empty()) return;
  try {
    insert_rows(batch);
  } catch (const std::exception& e) {
    if (stopping) {
      // Nothing comes after the last write: the rows are lost, and the caller of close and the
      // user are told how many.
      dropped_unwritten_.fetch_add(batch.size(), std::memory_order_relaxed);
      report("Log database " + db_path() + ": " + std::to_string(batch.size()) +
             " log records could not be written before closing: " + error_text(e));
      return;
    }
    put_back(batch);
    throw;
  }
}

void SQLiteHandler::flush() { write_queued(stopping_.load()); }

void SQLiteHandler::maybe_prune() {
  if (options_.max_records <= 0) return;
  const auto now = utils::clock().monotonic();
  if (now - last_prune_ < utils::seconds_span(options_.truncate_interval)) return;
  last_prune_ = now;
  try {
    DeleteQuery prune;
    prune.keep_number = options_.max_records;
    delete_records(prune);
    prune_failing_ = false;
  } catch (const std::exception& e) {
    // Tried again at the next interval; one report per failing stretch.
    if (!prune_failing_) report("Failed to prune log database " + db_path() + ": " + error_text(e));
    prune_failing_ = true;
  }
}

void SQLiteHandler::writer_loop() {
  // The kernel keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), std::string("SQLiteHandlerWriter").substr(0, 15).c_str());
  const auto interval = utils::seconds_span(options_.flush_interval);
  // At rest the writer sleeps until a row arrives (a logging thread wakes it) or pruning is due,
  // instead of looking every tick; the first row is written at once. While rows keep coming it
  // writes once per flush interval, each time what gathered meanwhile in one transaction.
  const auto rest = std::max(interval, utils::seconds_span(options_.truncate_interval));
  for (;;) {
    if (!failing_ && queued() == 0) {
      std::unique_lock lock(stop_mutex_);
      auto wait = rest;
      if (options_.max_records > 0)
        wait = std::clamp<std::chrono::nanoseconds>(
            last_prune_ + utils::seconds_span(options_.truncate_interval) -
                utils::clock().monotonic(),
            interval, rest);
      // Set before the queue is looked at again under the lock: a row pushed meanwhile is either
      // seen by the predicate or its pusher sees the flag and notifies.
      writer_idle_.store(true);
      utils::clock().wait_for(stop_cv_, lock, wait, [this] { return stop_ || queued() > 0; });
      writer_idle_.store(false);
      if (stop_) break;
    } else {
      std::unique_lock lock(stop_mutex_);
      if (utils::clock().wait_for(stop_cv_, lock, interval, [this] { return stop_; })) break;
    }
    const auto now = utils::clock().monotonic();
    if (!failing_ || now >= next_attempt_) {
      try {
        if (queued() > 0) write_queued(false);
        if (failing_) {
          const uint64_t lost = dropped_full_.load() - dropped_full_reported_;
          dropped_full_reported_ += lost;
          report("Log database " + db_path() + " is writable again; " + std::to_string(lost) +
                 " log records were dropped meanwhile");
          failing_ = false;
          retry_delay_ = {};
        } else if (dropped_full_.load() != dropped_full_reported_ && now >= next_drop_report_) {
          // Logging outran the disk: say so, at most once a second.
          const uint64_t lost = dropped_full_.load() - dropped_full_reported_;
          dropped_full_reported_ += lost;
          next_drop_report_ = now + std::chrono::seconds(1);
          report("Log database " + db_path() + ": " + std::to_string(lost) +
                 " log records were dropped because the queue was full");
        }
      } catch (const std::exception& e) {
        // Keep the rows and try again later; the queue bound keeps memory in check.
        if (!failing_) {
          report("Failed to write to log database " + db_path() + ": " + error_text(e) +
                 "; keeping the records to retry");
        }
        failing_ = true;
        retry_delay_ = std::min<std::chrono::nanoseconds>(
            retry_delay_.count() ? retry_delay_ * 2 : interval, kMaxRetryDelay);
        next_attempt_ = utils::clock().monotonic() + retry_delay_;
      }
    }
    maybe_prune();
  }
  std::lock_guard lock(stop_mutex_);
  writer_done_ = true;
  stop_cv_.notify_all();
}

void SQLiteHandler::close() {
  {
    std::unique_lock lock(stop_mutex_);
    stop_ = true;
    stopping_ = true;
    stop_cv_.notify_all();
    if (writer_.joinable())
      utils::clock().wait_for(stop_cv_, lock, std::chrono::seconds(2),
                              [this] { return writer_done_; });
  }
  write_queued(true);
  Handler::close();
  SQLiteLogDatabase::close();
  // The writer has nothing left to do once the connection is gone; it ends at its next tick.
  // Two closes may meet here (the exit-time shutdown and a reconfiguration): one joins.
  std::lock_guard join_guard(join_mutex_);
  if (writer_.joinable()) writer_.join();
  // Records logged by other threads while the handler shut down (the agent logs as it stops).
  if (const uint64_t late = dropped_late_.load() - dropped_late_reported_) {
    dropped_late_reported_ += late;
    report("Log database " + db_path() + ": " + std::to_string(late) +
           " log records came while the handler was closing and were dropped");
  }
}

}  // namespace vemocommon::logging
