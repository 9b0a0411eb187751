#include <sqlite3.h>

#include <unistd.h>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "VEMO/Backend/SQLite/sqlite.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& sqlite_log() { return vemocommon::logging::get_logger("vemo.general"); }

// How long a statement waits for a lock another connection holds.
constexpr int kBusyTimeoutMs = 5000;

DatabaseErrorKind kind_of(int rc) {
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
      return DatabaseErrorKind::NotADatabase;
    case SQLITE_CORRUPT:
      return DatabaseErrorKind::Corrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return DatabaseErrorKind::Busy;
    case SQLITE_READONLY:
      return DatabaseErrorKind::ReadOnly;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return DatabaseErrorKind::CantOpen;
    case SQLITE_FULL:
      return DatabaseErrorKind::Full;
    case SQLITE_CONSTRAINT:
      return DatabaseErrorKind::Constraint;
    case SQLITE_MISUSE:
      return DatabaseErrorKind::Misuse;
    default:
      return DatabaseErrorKind::Other;
  }
}

[[noreturn]] void raise(sqlite3* db, int rc) {
  const char* message =
      db && sqlite3_extended_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Another connection held its lock past the busy time-out: the same call may well go
  // through later.
  if (kind_of(rc) == DatabaseErrorKind::Busy)
    throw vemocommon::BackendTemporaryError(message ? message : "database is locked");
  throw DatabaseError(message ? message : "SQLite error", kind_of(rc), rc);
}

// Whether only blanks, semicolons and comments follow.
bool empty_tail(const char* p, const char* end) {
  while (p < end) {
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
      ++p;
    } else if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
      const char* close = static_cast<const char*>(memmem(p + 2, end - p - 2, "*/", 2));
      if (!close) return true;
      p = close + 2;
    } else {
      return false;
    }
  }
  return true;
}

std::string datetime_text(const vemocommon::DateTime& d) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day,
                d.hour, d.minute, d.second);
  return buffer;
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// The positions of each name's "?" (a name may stand more than once).
using PlaceholderNumbers =
    std::unordered_map<std::string, std::vector<int>, NameHash, std::equal_to<>>;

// SQLite finds a named or numbered placeholder among the statement's names by walking all of
// them, when it parses and codes the statement and again when a value is bound by name, so a
// statement with a long IN list took the square of its length to prepare and bind. Only a bare
// "?" is never looked up: each ":name" becomes one and values are bound by position. Texts,
// quoted names and comments are copied as they are, by SQLite's rules (a doubled quote stands
// for one, no backslash escapes).
std::string numberPlaceholders(std::string_view sql, PlaceholderNumbers& numbers) {
  std::string out;
  out.reserve(sql.size() + sql.size() / 4);
  const std::size_t n = sql.size();
  // The characters SQLite takes into a name: letters, digits, "_", "$" and any non-ASCII byte.
  auto name_char = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
  };
  std::size_t i = 0;
  int count = 0;
  while (i < n) {
    const char c = sql[i];
    std::size_t end = i + 1;
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      for (;;) {
        const auto q = sql.find(close, end);
        if (q == std::string_view::npos) {
          end = n;
          break;
        }
        end = q + 1;
        if (close == ']' || end >= n || sql[end] != close) break;
        ++end;  // a doubled quote
      }
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const auto nl = sql.find('\n', i);
      end = nl == std::string_view::npos ? n : nl;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const auto close = sql.find("*/", i + 2);
      end = close == std::string_view::npos ? n : close + 2;
    } else if (c == ':' && i + 1 < n && name_char(sql[i + 1])) {
      end = i + 1;
      while (end < n && name_char(sql[end])) ++end;
      numbers[std::string(sql.substr(i + 1, end - i - 1))].push_back(++count);
      out += '?';
      i = end;
      continue;
    }
    out.append(sql.substr(i, end - i));
    i = end;
  }
  return out;
}

class SQLiteStatement : public Statement {
 public:
  SQLiteStatement(sqlite3* db, sqlite3_stmt* stmt, PlaceholderNumbers numbers)
      : db_(db), stmt_(stmt), numbers_(std::move(numbers)) {
    const int n = sqlite3_column_count(stmt_);
    bools_.resize(n);
    for (int i = 0; i < n; ++i) {
      const char* decl = sqlite3_column_decltype(stmt_, i);
      bools_[i] = decl && strcasecmp(decl, "bool") == 0;
    }
  }
  ~SQLiteStatement() override { sqlite3_finalize(stmt_); }

  void bind(std::string_view name, const Value& v) override {
    const auto it = numbers_.find(name);
    if (it == numbers_.end()) return;  // a value the statement does not use
    for (const int index : it->second) bindAt(index, v);
  }

  void bindAt(int index, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Value::Kind::Null:
        rc = sqlite3_bind_null(stmt_, index);
        break;
      case Value::Kind::Bool:
        rc = sqlite3_bind_int(stmt_, index, v.as_bool() ? 1 : 0);
        break;
      case Value::Kind::Int:
        rc = sqlite3_bind_int64(stmt_, index, v.as_int());
        break;
      case Value::Kind::Float:
        rc = sqlite3_bind_double(stmt_, index, v.as_float());
        break;
      case Value::Kind::Text: {
        const auto s = v.as_text();
        rc =
            sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
      }
      case Value::Kind::Bytes: {
        const auto& b = v.as_bytes().data;
        rc =
            sqlite3_bind_blob(stmt_, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        break;
      }
      case Value::Kind::DateTime: {
        const std::string s = datetime_text(v.as_datetime());
        rc =
            sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
      }
      default:
        throw vemocommon::TypeError("A list or a map is no SQL value");
    }
    if (rc != SQLITE_OK) raise(db_, rc);
  }

  bool step() override {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
      changes_ = sqlite3_changes(db_);
      last_id_ = sqlite3_last_insert_rowid(db_);
      return false;
    }
    raise(db_, rc);
  }
  int columnCount() const override { return sqlite3_column_count(stmt_); }
  std::string columnName(int i) const override {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? n : "";
  }
  Value column(int i) const override {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL:
        return Value();
      case SQLITE_INTEGER: {
        const int64_t n = sqlite3_column_int64(stmt_, i);
        if (bools_[i]) return Value(n != 0);
        return Value(n);
      }
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(stmt_, i));
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt_, i);
        return Value(
            vemocommon::Bytes(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
      }
      default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return Value(
            std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
      }
    }
  }
  int64_t affectedRows() const override { return changes_; }
  int64_t lastInsertId() const override { return last_id_; }
  bool readOnly() const override { return sqlite3_stmt_readonly(stmt_) != 0; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::vector<bool> bools_;
  PlaceholderNumbers numbers_;
  int64_t changes_ = 0;
  int64_t last_id_ = 0;
};

class SQLiteConnection : public Connection {
 public:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {}
  ~SQLiteConnection() override { sqlite3_close_v2(db_); }

  std::unique_ptr<Statement> prepare(std::string_view text) override {
    PlaceholderNumbers numbers;
    const std::string sql = numberPlaceholders(text, numbers);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) raise(db_, rc);
    if (!stmt) throw DatabaseError("No statement given", DatabaseErrorKind::Misuse, SQLITE_MISUSE);
    auto statement = std::make_unique<SQLiteStatement>(db_, stmt, std::move(numbers));
    if (tail && !empty_tail(tail, sql.data() + sql.size()))
      throw DatabaseError("You can only execute one statement at a time.",
                          DatabaseErrorKind::Misuse, SQLITE_MISUSE);
    return statement;
  }
  void exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(db_, rc);
  }
  void begin() override {
    exec("BEGIN");
    writeBegun_ = false;
  }
  // The write lock at once: a deferred transaction that read and then wants to write while
  // another holds the write lock is refused at once, never waited for.
  void beginWrite() override {
    exec("BEGIN IMMEDIATE");
    writeBegun_ = true;
  }
  bool writeBegun() const override { return writeBegun_; }
  void commit() override { exec("COMMIT"); }
  void rollback() override {
    if (inTransaction()) exec("ROLLBACK");
  }
  bool inTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }
  bool ping() override {
    return sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_;
  bool writeBegun_ = false;
};

std::atomic<uint64_t> g_memory_counter{0};

}  // namespace

std::unique_ptr<Connection> openSQLite(const std::string& path, bool readOnly, bool uri) {
  sqlite3* db = nullptr;
  int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  flags |= SQLITE_OPEN_NOMUTEX;
  if (uri) flags |= SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DatabaseError(message + ": " + path, kind_of(rc), rc);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto conn = std::make_unique<SQLiteConnection>(db);
  if (readOnly) conn->exec("PRAGMA query_only = 1");
  return conn;
}

SQLite::SQLite(const Map& options) : SQL(options) {
  for (const auto& [key, value] : options) {
    std::string k(key.view());
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == "database")
      database_ = vemocommon::types::forceFilename(value);
    else if (k == "databasecharset")
      charset_ = vemocommon::types::forceUnicode(value);
  }
  {
    // SQLite keeps every text as UTF-8 whatever a stored configuration names (one written for
    // MySQL may say latin1): the value is kept and noted, the database opens as ever.
    std::string cs = charset_;
    for (auto& c : cs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (cs != "utf8" && cs != "utf-8")
      sqlite_log().warning("SQLite stores text as UTF-8: database charset '%s' is ignored",
                           charset_);
  }
  try {
    init_connection();
  } catch (const DatabaseError& e) {
    if (!e.defective()) throw;
    sqlite_log().error("SQLite database '%s' is defective: %s, recreating", database_,
                       std::string(e.message()));
    delete_db();
    init_connection();
  }
}

SQLite::~SQLite() { disconnect(); }

void SQLite::init_connection() {
  std::string target = database_;
  bool uri = false;
  if (inMemory()) {
    if (memoryUri_.empty())
      memoryUri_ = "file:vemo-memory-" + std::to_string(getpid()) + "-" +
                   std::to_string(++g_memory_counter) + "?mode=memory&cache=shared";
    target = memoryUri_;
    uri = true;
    // The database lives as long as one connection holds it.
    if (!keeper_) keeper_ = openSQLite(target, false, true);
  }
  sqlite_log().info("Connecting to %s", "sqlite:///" + database_);
  PoolSettings settings;
  if (inMemory()) {
    // One connection: a shared in-memory database locks per table and never waits.
    settings.size = 1;
    settings.overflow = 0;
  }
  setEngine(std::make_shared<Engine>(
      withConnectHook([target, uri] { return openSQLite(target, false, uri); }), settings));
  auto scope = reading();
  getTables(&scope.session());
  sqlite_log().debug("SQLite connected: %s", str());
}

TableMap SQLite::getTables(Session* session, bool allow_cached) {
  if (allow_cached && !tables_.empty()) return tables_;
  if (!session)
    throw vemocommon::RuntimeError("Session required to get tables, if allow_cached is False");
  tables_.clear();
  TableMap tables;
  std::vector<std::string> names;
  forEachRow(*session, "SELECT name FROM sqlite_master WHERE type = 'table'", {},
             [&](Statement& s) {
               names.push_back(s.column(0).text());
               return true;
             });
  for (const auto& name : names) {
    std::string quoted;
    for (char c : name) quoted += c == '`' ? std::string("``") : std::string(1, c);
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto& columns = tables[upper];
    forEachRow(*session, "PRAGMA table_info(`" + quoted + "`)", {}, [&](Statement& s) {
      columns.push_back(s.column(1).text());
      return true;
    });
  }
  tables_ = tables;
  return tables;
}

std::unique_ptr<Connection> SQLite::readOnlyConnection() {
  if (inMemory()) return openSQLite(memoryUri_, true, true);
  return openSQLite(database_, true);
}

std::string SQLite::setAside() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string target = database_ + ".defective-" + stamp;
  for (int i = 1; std::filesystem::exists(target); ++i)
    target = database_ + ".defective-" + stamp + "-" + std::to_string(i);
  std::filesystem::rename(database_, target);
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    std::error_code ec;
    if (std::filesystem::exists(database_ + side, ec))
      std::filesystem::rename(database_ + side, target + side, ec);
  }
  return target;
}

void SQLite::delete_db() {
  disconnect();
  if (inMemory()) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(database_, ec)) return;
  const std::string aside = setAside();
  sqlite_log().error("SQLite database '%s' moved aside to '%s'", database_, aside);
}

std::string SQLite::turnKey() const {
  if (inMemory()) return {};
  std::error_code ec;
  const auto path = std::filesystem::weakly_canonical(database_, ec);
  return "sqlite:" + (ec ? database_ : path.string());
}

}  // namespace VEMO::Backend
