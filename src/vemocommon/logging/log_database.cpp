#include "vemocommon/logging/log_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vemocommon/logging/secret.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemocommon::logging {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS log_records (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp_ms INTEGER NOT NULL,\n"
    "    level INTEGER NOT NULL,\n"
    "    message TEXT NOT NULL,\n"
    "    filename TEXT NOT NULL,\n"
    "    line_number INTEGER NOT NULL,\n"
    "    pid INTEGER NOT NULL,\n"
    "    context TEXT\n"
    ")";
constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_log_records_timestamp ON log_records (timestamp_ms)",
    "CREATE INDEX IF NOT EXISTS idx_log_records_level ON log_records (level)",
    "CREATE INDEX IF NOT EXISTS idx_log_records_pid ON log_records (pid)",
};
constexpr const char* kInsert =
    "INSERT INTO log_records (timestamp_ms, level, message, filename, line_number, pid, "
    "context) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kColumns = "id, timestamp_ms, level, message, filename, line_number, context";
constexpr const char* kNotInitialized = "SQLite database connection is not initialized";

// With several threads on one connection the engine's last message may belong to another call;
// it is used only when it reports the same code as the call that failed.
[[noreturn]] void raise_engine_error(sqlite3* db, int rc) {
  if (sqlite3_extended_errcode(db) == rc) throw SQLiteError(sqlite3_errmsg(db), rc);
  throw SQLiteError(sqlite3_errstr(rc), rc);
}

// Owns a prepared statement; reset and cleared for reuse.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(sqlite3* db, const std::string& sql) {
    const int rc =
        sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) raise_engine_error(db, rc);
  }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v) {
  int rc;
  switch (v.kind()) {
    case Value::Kind::Null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Value::Kind::Bool:
      rc = sqlite3_bind_int(stmt, index, v.as_bool() ? 1 : 0);
      break;
    case Value::Kind::Int:
      rc = sqlite3_bind_int64(stmt, index, v.as_int());
      break;
    case Value::Kind::Float:
      rc = sqlite3_bind_double(stmt, index, v.as_float());
      break;
    case Value::Kind::Text: {
      const auto& s = v.as_text();
      rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      break;
    }
    case Value::Kind::Bytes: {
      const auto& b = v.as_bytes().data;
      rc = sqlite3_bind_blob(stmt, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      break;
    }
    default:
      throw TypeError("Error binding parameter " + std::to_string(index) + ": type '" +
                      v.type_name() + "' is not supported");
  }
  if (rc != SQLITE_OK) raise_engine_error(db, rc);
}

void exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise_engine_error(db, rc);
}

std::string column_text(sqlite3_stmt* stmt, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)))
           : std::string();
}

// Modification time with nanoseconds; a vanished file raises FileNotFoundError.
std::pair<int64_t, int64_t> file_mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) OSError::raise_from_errno(errno, path);
  return {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// What a file holds of our layout.
struct Layout {
  bool table = false;
  bool pid = false;
  int64_t indexes = 0;
  bool ready() const { return table && pid && indexes == 3; }
};

Layout read_layout(sqlite3* db) {
  Layout l;
  {
    Statement info(db, "PRAGMA table_info(log_records)");
    int rc;
    while ((rc = sqlite3_step(info.stmt)) == SQLITE_ROW) {
      l.table = true;
      if (column_text(info.stmt, 1) == "pid") l.pid = true;
    }
    if (rc != SQLITE_DONE) raise_engine_error(db, rc);
  }
  Statement idx(db,
                "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                "'log_records' AND name IN ('idx_log_records_timestamp', "
                "'idx_log_records_level', 'idx_log_records_pid')");
  const int rc = sqlite3_step(idx.stmt);
  if (rc != SQLITE_ROW) raise_engine_error(db, rc);
  l.indexes = sqlite3_column_int64(idx.stmt, 0);
  return l;
}

// A mistyped path must not cost the file it names: an existing file with content that does not
// begin with the engine's header is no log database, and it is left exactly as it is. A missing
// or empty file becomes a new database.
void refuse_foreign_file(const std::string& path) {
  static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;  // missing (created), or unreadable (the engine says why)
  struct stat st {};
  char head[sizeof kHeader] = {};
  ssize_t got = 0;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (!regular || st.st_size == 0) return;
  if (got == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kHeader, sizeof head) == 0)
    return;
  throw LoggingError("not an SQLite database, left as it is");
}

}  // namespace

struct SQLiteLogDatabase::Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  ~Connection() {
    // No handle when the engine failed to load (a destructor must not throw on that).
    if (!db) return;
    sqlite3_finalize(insert);
    // close_v2 lets statements still running in another thread finish first.
    sqlite3_close_v2(db);
  }
};

int64_t time_value_to_ms(const Value& v) {
  if (v.is_datetime()) {
    const DateTime& dt = v.as_datetime();
    if (dt.is_aware()) return dt.epoch_microseconds() / 1000;
    const int64_t t = dt.local_epoch_seconds();
    return t * 1000 + dt.microsecond / 1000;
  }
  // A value beyond the milliseconds that a column holds is refused rather than wrapped.
  const auto out_of_range = [&] { return ValueError("Time value out of range: " + v.display()); };
  if (v.is_int() || v.is_bool()) {
    int64_t ms = 0;
    if (__builtin_mul_overflow(v.as_int(), int64_t{1000}, &ms)) throw out_of_range();
    return ms;
  }
  if (v.is_float()) {
    const double ms = std::trunc(v.as_float() * 1000.0);
    // 2^63 is exact as a double; NaN fails both comparisons.
    if (!(ms >= -9223372036854775808.0 && ms < 9223372036854775808.0)) throw out_of_range();
    return static_cast<int64_t>(ms);
  }
  throw TypeError(std::string("Unsupported time value of type '") + v.type_name() + "'");
}

SQLiteLogDatabase::SQLiteLogDatabase(std::string db_path, LogDatabaseOptions options)
    : db_path_(std::move(db_path)), options_(options) {
  try {
    open();
  } catch (const std::exception& e) {
    conn_.reset();
    throw LoggingError("Failed to connect to SQLite database at " + db_path_ + ": " +
                       error_text(e));
  }
}

SQLiteLogDatabase::~SQLiteLogDatabase() { SQLiteLogDatabase::close(); }

bool SQLiteLogDatabase::is_open() const {
  std::lock_guard guard(conn_mutex_);
  return conn_ != nullptr;
}

void SQLiteLogDatabase::open() {
  auto connect = [this] {
    // The engine creates a new file with the process's default mode (0644): made first, it is
    // the owner's alone, and the engine's journal files take its mode.
    const int made =
        ::open(db_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made >= 0) ::close(made);
    auto c = std::make_shared<Connection>();
    // One connection serves every thread of the object; readers take no lock of ours, so the
    // engine serialises the calls itself.
    const int rc = sqlite3_open_v2(
        db_path_.c_str(), &c->db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      if (!c->db) throw SQLiteError(sqlite3_errstr(rc), rc);
      raise_engine_error(c->db, rc);
    }
    sqlite3_extended_result_codes(c->db, 1);
    sqlite3_busy_timeout(c->db, static_cast<int>(options_.busy_timeout.count()));
    return c;
  };

  auto c = connect();
  Layout layout;
  try {
    exec(c->db, "PRAGMA synchronous = EXTRA");
    layout = read_layout(c->db);
  } catch (const SQLiteError& e) {
    // Only a file that begins like a database and that the engine then calls no database or
    // corrupt is set aside; a busy, locked or read-only file holds records somebody may still
    // need. The damaged file is kept for whoever wants to look into it.
    if (e.primary_code() != SQLITE_NOTADB && e.primary_code() != SQLITE_CORRUPT) throw;
    c.reset();
    // Only now, with the engine's refusal in hand: closing a descriptor of the file drops every
    // lock this process holds on it, and another connection of this process to a sound file
    // (the log handler that a reload is replacing) may be in the middle of a write.
    refuse_foreign_file(db_path_);
    const std::string aside = db_path_ + ".corrupt";
    if (::rename(db_path_.c_str(), aside.c_str()) != 0) OSError::raise_from_errno(errno, db_path_);
    c = connect();
    exec(c->db, "PRAGMA synchronous = EXTRA");
    layout = read_layout(c->db);
  }

  // A file that is ready is only read: readers open files they may not write to, and many
  // processes open one file at the same moment.
  if (!layout.ready()) {
    // IMMEDIATE takes the write lock before anything is read, waiting for it as long as the
    // busy time-out allows. A transaction that read first and then wanted to write would fail at
    // once with "database is locked" when another process prepares the same new file.
    exec(c->db, "BEGIN IMMEDIATE");
    try {
      layout = read_layout(c->db);
      // Records of the layout without process ids are not worth a migration.
      if (layout.table && !layout.pid) exec(c->db, "DROP TABLE log_records");
      exec(c->db, kCreateTable);
      for (const char* sql : kCreateIndexes) exec(c->db, sql);
      exec(c->db, "COMMIT");
    } catch (...) {
      sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  std::lock_guard guard(conn_mutex_);
  conn_ = std::move(c);
}

void SQLiteLogDatabase::close() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard guard(conn_mutex_);
    c = std::move(conn_);
  }
  if (!c) return;
  // Wait for a write in progress; the engine closes once the last reader lets go.
  std::lock_guard guard(write_lock_);
  c.reset();
}

void SQLiteLogDatabase::read_pass(const std::string& sql, const std::vector<Value>& params,
                                  int64_t& last_id, const RowConsumer& consumer, bool& stopped) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard guard(conn_mutex_);
    c = conn_;
  }
  if (!c) throw LoggingError(kNotInitialized);
  Statement st(c->db, sql);
  for (std::size_t i = 0; i < params.size(); ++i)
    bind_value(c->db, st.stmt, static_cast<int>(i + 1), params[i]);
  int rc;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    StoredLogRow row;
    row.id = sqlite3_column_int64(st.stmt, 0);
    last_id = row.id;
    row.timestamp_ms = sqlite3_column_int64(st.stmt, 1);
    row.level = sqlite3_column_int(st.stmt, 2);
    row.message = column_text(st.stmt, 3);
    row.filename = column_text(st.stmt, 4);
    row.line_number = sqlite3_column_int64(st.stmt, 5);
    if (sqlite3_column_type(st.stmt, 6) != SQLITE_NULL) {
      const std::string json = column_text(st.stmt, 6);
      if (!json.empty()) {
        try {
          Value decoded = utils::json_decode(json);
          if (!decoded.is_map()) continue;
          row.context = decoded.as_map();
        } catch (const Error&) {
          continue;  // a row without a readable context cannot become a record
        }
      }
    }
    if (!consumer(row)) {
      stopped = true;
      return;
    }
  }
  if (rc != SQLITE_DONE) raise_engine_error(c->db, rc);
}

void SQLiteLogDatabase::get_rows(const RecordQuery& q, const RowConsumer& consumer) {
  if (!is_open()) throw LoggingError(kNotInitialized);

  std::string where;
  std::vector<Value> params;
  auto add = [&](const std::string& cond, Value param) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
    params.push_back(std::move(param));
  };
  if (!q.since.is_null()) add("timestamp_ms >= ?", time_value_to_ms(q.since));
  if (!q.until.is_null()) add("timestamp_ms <= ?", time_value_to_ms(q.until));
  if (q.max_level) add("level >= ?", to_internal_level(*q.max_level));
  if (q.pid) add("pid = ?", *q.pid);
  for (const auto& [key, value] : q.context) {
    where += where.empty() ? " WHERE " : " AND ";
    // The key is one label whatever it holds ('"', '.', '['): the engine's path syntax has no
    // escape that reaches every key (a label is compared with the key as written in the JSON
    // text, escapes and all), so the key is compared as decoded text instead. Key and value are
    // data, bound as parameters, never part of the SQL.
    where += "EXISTS (SELECT 1 FROM json_each(log_records.context) WHERE key = ? AND value = ?)";
    params.emplace_back(key);
    params.push_back(value);
  }
  if (q.search) add("message LIKE ?", "%" + *q.search + "%");

  std::string sql;
  std::vector<Value> first_params = params;
  if (q.max_records) {
    sql = std::string("SELECT * FROM (SELECT ") + kColumns + " FROM log_records" + where +
          " ORDER BY id DESC LIMIT ?) ORDER BY id ASC";
    first_params.emplace_back(*q.max_records);
  } else {
    sql = std::string("SELECT ") + kColumns + " FROM log_records" + where + " ORDER BY id ASC";
  }

  flush();

  const auto start = utils::clock().monotonic();
  auto noted = file_mtime(db_path_);
  int64_t last_id = 0;
  bool stopped = false;
  read_pass(sql, first_params, last_id, consumer, stopped);
  if (!q.follow || stopped) return;

  // New rows only, however few the first pass took.
  const std::string follow_sql = std::string("SELECT ") + kColumns + " FROM log_records" + where +
                                 (where.empty() ? " WHERE " : " AND ") + "id > ? ORDER BY id ASC";
  // A first pass that found nothing leaves last_id at 0: every row of the table is new then.
  for (;;) {
    for (;;) {
      if (q.timeout) {
        const std::chrono::duration<double> elapsed = utils::clock().monotonic() - start;
        if (elapsed.count() > *q.timeout) return;
      }
      if (q.stop_requested && q.stop_requested()) return;
      const auto now = file_mtime(db_path_);
      if (now != noted) {
        noted = now;
        break;
      }
      utils::clock().sleep_for(std::chrono::milliseconds(200));
    }
    std::vector<Value> follow_params = params;
    follow_params.emplace_back(last_id);
    read_pass(follow_sql, follow_params, last_id, consumer, stopped);
    if (stopped) return;
  }
}

LogRecord record_from_row(const StoredLogRow& row) {
  LogRecord r;
  r.levelno = row.level;
  r.levelname = level_name(row.level);
  r.vemolevel = to_vemo_level(row.level);
  r.pathname = row.filename;
  r.filename = row.filename;
  const auto dot = r.filename.rfind('.');
  r.module = dot == std::string::npos ? r.filename : r.filename.substr(0, dot);
  r.lineno = static_cast<int>(row.line_number);
  r.msg = row.message;
  r.created = static_cast<double>(row.timestamp_ms) / 1000.0;
  r.msecs = static_cast<int>(row.timestamp_ms % 1000);
  r.context = row.context;
  return r;
}

void SQLiteLogDatabase::get_records(const RecordQuery& query, const RecordConsumer& consumer) {
  get_rows(query, [&](StoredLogRow& row) {
    LogRecord record = record_from_row(row);
    return consumer(record);
  });
}

void SQLiteLogDatabase::get_lines(const LineQuery& q, const LineConsumer& consumer) {
  const std::string fmt =
      q.format ? *q.format : std::string(q.colored ? DEFAULT_COLORED_FORMAT : DEFAULT_FORMAT);
  std::shared_ptr<const Formatter> inner;
  if (q.colored)
    inner = std::make_shared<ColoredFormatter>(fmt, q.datefmt, LOG_COLORS);
  else
    inner = std::make_shared<Formatter>(fmt, q.datefmt);
  const ContextSecretFormatter formatter(inner);
  RecordQuery rq;
  rq.since = q.since;
  rq.until = q.until;
  rq.max_level = q.max_level;
  rq.context = q.context;
  rq.search = q.search;
  rq.max_records = q.max_records;
  rq.follow = q.follow;
  rq.timeout = q.timeout;
  rq.stop_requested = q.stop_requested;
  get_records(rq, [&](LogRecord& record) { return consumer(formatter.format(record)); });
}

void SQLiteLogDatabase::delete_records(const DeleteQuery& q) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard guard(conn_mutex_);
    c = conn_;
  }
  if (!c) throw LoggingError(kNotInitialized);
  std::string sql = "DELETE FROM log_records";
  std::vector<Value> params;
  const char* glue = " WHERE ";
  if (!q.until.is_null()) {
    sql += glue;
    sql += "timestamp_ms <= ?";
    params.emplace_back(time_value_to_ms(q.until));
    glue = " AND ";
  }
  if (q.keep_number) {
    sql += glue;
    sql += "id NOT IN (SELECT id FROM log_records ORDER BY id DESC LIMIT ?)";
    params.emplace_back(*q.keep_number);
  }
  std::lock_guard guard(write_lock_);
  Statement st(c->db, sql);
  for (std::size_t i = 0; i < params.size(); ++i)
    bind_value(c->db, st.stmt, static_cast<int>(i + 1), params[i]);
  // Outside an explicit transaction the statement commits by itself.
  const int rc = sqlite3_step(st.stmt);
  if (rc != SQLITE_DONE) raise_engine_error(c->db, rc);
}

void SQLiteLogDatabase::insert_rows(const LogRowBatch& rows) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard guard(conn_mutex_);
    c = conn_;
  }
  if (!c) throw LoggingError(kNotInitialized);
  std::lock_guard guard(write_lock_);
  sqlite3* db = c->db;
  if (!c->insert) {
    const int rc = sqlite3_prepare_v2(db, kInsert, -1, &c->insert, nullptr);
    if (rc != SQLITE_OK) raise_engine_error(db, rc);
  }
  // IMMEDIATE takes the write lock up front, so the busy wait covers the whole batch.
  exec(db, "BEGIN IMMEDIATE");
  try {
    sqlite3_stmt* st = c->insert;
    for (const LogRow& r : rows) {
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, r.timestamp_ms);
      sqlite3_bind_int(st, 2, r.level);
      sqlite3_bind_text(st, 3, r.message.data(), static_cast<int>(r.message.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 4, r.filename.data(), static_cast<int>(r.filename.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(st, 5, r.line_number);
      sqlite3_bind_int64(st, 6, r.pid);
      if (r.context_json)
        sqlite3_bind_blob(st, 7, r.context_json->data(), static_cast<int>(r.context_json->size()),
                          SQLITE_STATIC);
      else
        sqlite3_bind_null(st, 7);
      const int rc = sqlite3_step(st);
      if (rc != SQLITE_DONE) raise_engine_error(db, rc);
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_reset(c->insert);
    sqlite3_clear_bindings(c->insert);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace vemocommon::logging
