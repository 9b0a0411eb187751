// The log database: one SQLite file that a long-running process writes through its log handler
// while command-line processes read, follow and prune it. This header keeps SQLite itself out
// of its includers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/record.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::logging {

// An error reported by the database engine while the file is open (busy, read-only, full
// disk...). The text is the engine's own ("database is locked").
class SQLiteError : public Error {
 public:
  SQLiteError(std::string text, int code) : Error(std::move(text)), code_(code) {}
  const char* class_name() const noexcept override { return "SQLiteError"; }
  // The engine's extended result code (SQLITE_BUSY, SQLITE_READONLY, ...).
  int code() const noexcept { return code_; }
  int primary_code() const noexcept { return code_ & 0xff; }

 private:
  int code_;
};

// One row as the handler queues it, in the column order of the table.
struct LogRow {
  int64_t timestamp_ms = 0;
  int level = 0;
  std::string message;
  std::string filename;
  int64_t line_number = 0;
  int64_t pid = 0;
  std::optional<std::string> context_json;  // compact JSON; none for an empty context
};

using LogRowBatch = std::deque<LogRow>;

// One row as a reader gets it back.
struct StoredLogRow {
  int64_t id = 0;
  int64_t timestamp_ms = 0;
  int level = 0;
  std::string message;
  std::string filename;
  int64_t line_number = 0;
  Map context;  // empty when the row holds none
};

// The selection of get_records. Time values: a date-time (with a time zone its instant,
// without one local time) or a number of seconds since the epoch; null when not given.
struct RecordQuery {
  Value since;
  Value until;
  // Under the user-level rule: below 10 a user level, else an internal level.
  std::optional<int> max_level;
  std::optional<int64_t> pid;
  // Each entry must equal the value at the key in the stored context.
  Map context;
  std::optional<std::string> search;
  std::optional<int64_t> max_records;
  bool follow = false;
  // Seconds on the monotonic clock after which following ends.
  std::optional<double> timeout;
  // Asked between looks at the file while following; following ends once it returns true (an
  // interrupted command line, say).
  std::function<bool()> stop_requested{};
};

// The selection and line format of get_lines.
struct LineQuery {
  Value since;
  Value until;
  std::optional<int> max_level;
  Map context;
  std::optional<std::string> search;
  std::optional<int64_t> max_records;
  bool follow = false;
  // DEFAULT_FORMAT, or DEFAULT_COLORED_FORMAT when colored, unless given.
  std::optional<std::string> format;
  std::string datefmt = std::string(DATETIME_FORMAT);
  bool colored = false;
  std::optional<double> timeout;
  std::function<bool()> stop_requested{};
};

struct DeleteQuery {
  Value until;
  std::optional<int64_t> keep_number;
};

struct LogDatabaseOptions {
  // How long a statement waits for a lock that another connection holds.
  std::chrono::milliseconds busy_timeout{5000};
};

// The time value of a query in milliseconds since the epoch, truncated toward zero. A value
// that is neither a date-time nor a number raises TypeError.
int64_t time_value_to_ms(const Value& v);

// Each stops a reading when it returns false.
using RowConsumer = std::function<bool(StoredLogRow& row)>;
using RecordConsumer = std::function<bool(LogRecord& record)>;
using LineConsumer = std::function<bool(const std::string& line)>;

// The record a stored row stands for: no logger name, the row's level, file, line, message
// (a template without arguments), creation time and context.
LogRecord record_from_row(const StoredLogRow& row);

class SQLiteLogDatabase {
 public:
  // Opens the file, creating it (and the table and indexes) when it is missing or empty. A file
  // that does not begin with the engine's header is never touched: opening fails. A file that
  // does but that the engine then calls no database or corrupt is moved aside to
  // "<path>.corrupt" (replacing an older one) and a new one is made, once. Any failure raises
  // LoggingError "Failed to connect to SQLite database at <path>: <reason>".
  explicit SQLiteLogDatabase(std::string db_path, LogDatabaseOptions options = {});
  virtual ~SQLiteLogDatabase();
  SQLiteLogDatabase(const SQLiteLogDatabase&) = delete;
  SQLiteLogDatabase& operator=(const SQLiteLogDatabase&) = delete;

  const std::string& db_path() const { return db_path_; }
  bool is_open() const;

  // Nothing to write for a plain database; the handler writes its queue.
  virtual void flush() {}

  // Produces the matching rows in ascending id order. With follow it keeps producing new rows
  // until the time-out or until the consumer returns false. A followed file that disappears
  // raises FileNotFoundError.
  void get_rows(const RecordQuery& query, const RowConsumer& consumer);
  // The same rows as log records.
  void get_records(const RecordQuery& query, const RecordConsumer& consumer);
  // The same records as formatted lines, without line feeds; times in local time.
  void get_lines(const LineQuery& query, const LineConsumer& consumer);

  void delete_records(const DeleteQuery& query = {});

  // Closes the connection; errors while closing are ignored.
  virtual void close();

 protected:
  // Inserts the rows in one transaction. Raises SQLiteError (nothing of the batch is stored
  // then) or LoggingError when closed.
  void insert_rows(const LogRowBatch& rows);
  // Guards every write on the connection.
  std::recursive_mutex& write_lock() { return write_lock_; }

 private:
  struct Connection;
  void open();
  void read_pass(const std::string& sql, const std::vector<Value>& params, int64_t& last_id,
                 const RowConsumer& consumer, bool& stopped);

  std::string db_path_;
  LogDatabaseOptions options_;
  std::shared_ptr<Connection> conn_;
  mutable std::mutex conn_mutex_;  // guards the pointer itself, not the engine
  std::recursive_mutex write_lock_;
};

}  // namespace vemocommon::logging
