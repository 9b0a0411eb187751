#include "VEMO/Backend/MySQL/mysql_driver.hpp"

#include <mysql.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "VEMO/Backend/MySQL/mysql_lexer.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::Backend {

using vemocommon::Value;

namespace {

DatabaseErrorKind mysql_error_kind(unsigned code) {
  switch (code) {
    case 1205:  // lock wait timeout
    case 1213:  // deadlock
      return DatabaseErrorKind::Busy;
    case 1048:  // column cannot be null
    case 1062:  // duplicate entry
    case 1216:
    case 1217:
    case 1364:  // field has no default value
    case 1451:  // a child row references it
    case 1452:  // no parent row
      return DatabaseErrorKind::Constraint;
    case 1792:  // read-only transaction
    case 1290:  // the server runs with --read-only
      return DatabaseErrorKind::ReadOnly;
    case 1044:  // access to the database denied
    case 1045:  // access denied (user or password)
    case 1049:  // unknown database
    case 2002:  // no local socket
    case 2003:  // no TCP server
    case 2005:  // unknown host
    case 2006:  // server gone
    case 2013:  // connection lost
      return DatabaseErrorKind::CantOpen;
    case 1021:  // disk full
      return DatabaseErrorKind::Full;
    default:
      return DatabaseErrorKind::Other;
  }
}

[[noreturn]] void raise_mysql(unsigned code, const char* message) {
  throw DatabaseError("(" + std::to_string(code) + ") " + (message ? message : "MySQL error"),
                      mysql_error_kind(code), static_cast<int>(code));
}

void mysql_ensure_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::string mysql_datetime_text(const vemocommon::DateTime& d) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day,
                d.hour, d.minute, d.second);
  return buffer;
}

// Prepared statements of one connection kept for their next use: the storage repeats a few
// texts many times, and each prepare is a round trip to the server. Only reads and writes of
// rows are kept; any other statement (DDL above all) empties the cache, so no kept statement
// outlives a change of the tables it names on this connection.
struct MySQLStatementCache {
  static constexpr std::size_t kLimit = 128;
  std::unordered_map<std::string, MYSQL_STMT*> idle;
  ~MySQLStatementCache() { clear(); }
  void clear() {
    for (auto& [text, stmt] : idle) mysql_stmt_close(stmt);
    idle.clear();
  }
  MYSQL_STMT* take(const std::string& text) {
    const auto it = idle.find(text);
    if (it == idle.end()) return nullptr;
    MYSQL_STMT* stmt = it->second;
    idle.erase(it);
    return stmt;
  }
  void give(const std::string& text, MYSQL_STMT* stmt) {
    if (idle.size() >= kLimit || idle.contains(text)) {
      mysql_stmt_close(stmt);
      return;
    }
    idle.emplace(text, stmt);
  }
  static bool keeps(const std::string& word) {
    return word == "select" || word == "insert" || word == "update" || word == "delete";
  }
};

class MySQLStatement : public Statement {
 public:
  MySQLStatement(MYSQL* db, MYSQL_STMT* stmt, std::vector<std::string> names, bool readOnly,
                 int* writes)
      : db_(db), stmt_(stmt), names_(std::move(names)), readOnly_(readOnly), writes_(writes) {
    values_.resize(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) positions_[names_[i]].push_back(i);
    readColumns();
  }
  ~MySQLStatement() override {
    // The whole result was stored at the client: freeing it readies the statement for its next
    // execution without a round trip (a reset would be one).
    if (auto cache = cache_.lock(); cache && !failed_ && !mysql_stmt_free_result(stmt_)) {
      cache->give(sql_, stmt_);
      return;
    }
    mysql_stmt_close(stmt_);
  }
  void keepIn(const std::shared_ptr<MySQLStatementCache>& cache) { cache_ = cache; }

  // The result's columns as the server describes them now (a table may have changed since the
  // statement was prepared).
  void readColumns() {
    columns_.clear();
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (!meta) return;
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    columns_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      Column& c = columns_[i];
      c.name.assign(fields[i].name, fields[i].name_length);
      c.type = fields[i].type;
      c.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      c.isBool = fields[i].type == MYSQL_TYPE_TINY && fields[i].length == 1;
      c.isBinary = fields[i].charsetnr == 63;
    }
    mysql_free_result(meta);
  }

  // A name may stand at several places; a long IN list binds each of its names once, so the
  // look-up must not walk every name of the statement.
  void bind(std::string_view name, const Value& value) override {
    if (auto it = positions_.find(name); it != positions_.end())
      for (std::size_t i : it->second) values_[i] = value;
  }

  bool step() override {
    try {
      return stepOnce();
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  bool stepOnce() {
    if (!executed_) {
      execute();
      executed_ = true;
      if (columns_.empty()) return false;
    }
    if (columns_.empty()) return false;
    const int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) raise_mysql(mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_));
    // Columns longer than their buffer are fetched again whole.
    for (unsigned i = 0; i < columns_.size(); ++i) {
      Column& c = columns_[i];
      if (c.null || !c.isText() || c.length <= c.buffer.size()) continue;
      c.buffer.resize(c.length);
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.buffer.data();
      b.buffer_length = c.buffer.size();
      b.length = &c.length;
      if (mysql_stmt_fetch_column(stmt_, &b, i, 0) != 0)
        raise_mysql(mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_));
      rebind_ = true;
    }
    if (rebind_) bindResult();
    return true;
  }

  int columnCount() const override { return static_cast<int>(columns_.size()); }
  std::string columnName(int i) const override { return columns_.at(i).name; }

  Value column(int i) const override {
    const Column& c = columns_.at(i);
    if (c.null) return Value();
    switch (c.kind()) {
      case Column::Kind::Integer:
        if (c.isBool) return Value(c.integer != 0);
        if (c.isUnsigned && static_cast<uint64_t>(c.integer) > INT64_MAX)
          return Value(static_cast<uint64_t>(c.integer));
        return Value(c.integer);
      case Column::Kind::Real:
        return Value(c.real);
      case Column::Kind::Text:
        break;
    }
    const std::string_view text(c.buffer.data(), std::min<std::size_t>(c.length, c.buffer.size()));
    if (c.isBinary && (c.type == MYSQL_TYPE_BLOB || c.type == MYSQL_TYPE_TINY_BLOB ||
                       c.type == MYSQL_TYPE_MEDIUM_BLOB || c.type == MYSQL_TYPE_LONG_BLOB ||
                       c.type == MYSQL_TYPE_STRING || c.type == MYSQL_TYPE_VAR_STRING))
      return Value(vemocommon::Bytes(text.data(), text.size()));
    if (c.type == MYSQL_TYPE_NEWDECIMAL || c.type == MYSQL_TYPE_DECIMAL)
      return Value(std::strtod(std::string(text).c_str(), nullptr));
    return Value(text);
  }

  int64_t affectedRows() const override { return affected_; }
  int64_t lastInsertId() const override { return lastId_; }
  // By the statement's text; on a read-only connection the server refuses every change as well.
  bool readOnly() const override {
    const std::string w = mysqlFirstWord(sql_);
    return (w == "select" || w == "show" || w == "describe" || w == "desc" || w == "explain") &&
           mysqlReadsRowsOnly(sql_);
  }
  void setText(std::string text) { sql_ = std::move(text); }

 private:
  struct Column {
    enum class Kind { Integer, Real, Text };
    std::string name;
    enum_field_types type{};
    bool isUnsigned = false, isBool = false, isBinary = false;
    std::vector<char> buffer;
    unsigned long length = 0;
    my_bool null = 0;
    my_bool error = 0;
    int64_t integer = 0;
    double real = 0;
    Kind kind() const {
      switch (type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          return Kind::Integer;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          return Kind::Real;
        default:
          return Kind::Text;
      }
    }
    bool isText() const { return kind() == Kind::Text; }
  };

  void execute() {
    std::vector<MYSQL_BIND> binds(values_.size());
    std::vector<std::string> texts(values_.size());
    std::vector<int64_t> ints(values_.size());
    std::vector<double> reals(values_.size());
    std::vector<unsigned long> lengths(values_.size());
    std::vector<my_bool> nulls(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      const Value& v = values_[i];
      switch (v.kind()) {
        case Value::Kind::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          nulls[i] = 1;
          b.is_null = &nulls[i];
          break;
        case Value::Kind::Bool:
          ints[i] = v.as_bool() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Value::Kind::Int:
          ints[i] = v.as_int();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Value::Kind::Float:
          reals[i] = v.as_float();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &reals[i];
          break;
        case Value::Kind::Text:
          texts[i] = std::string(v.as_text());
          b.buffer_type = MYSQL_TYPE_STRING;
          break;
        case Value::Kind::Bytes: {
          texts[i] = v.as_bytes().data;
          b.buffer_type = MYSQL_TYPE_BLOB;
          break;
        }
        case Value::Kind::DateTime:
          texts[i] = mysql_datetime_text(v.as_datetime());
          b.buffer_type = MYSQL_TYPE_STRING;
          break;
        default:
          throw vemocommon::TypeError("A list or a map is no SQL value");
      }
      if (b.buffer_type == MYSQL_TYPE_STRING || b.buffer_type == MYSQL_TYPE_BLOB) {
        b.buffer = texts[i].data();
        lengths[i] = texts[i].size();
        b.buffer_length = texts[i].size();
        b.length = &lengths[i];
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()))
      raise_mysql(mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_));
    if (mysql_stmt_execute(stmt_)) fail();
    readColumns();
    if (columns_.empty()) {
      affected_ = static_cast<int64_t>(mysql_stmt_affected_rows(stmt_));
      lastId_ = static_cast<int64_t>(mysql_stmt_insert_id(stmt_));
      if (!readOnly() && writes_) ++*writes_;
      return;
    }
    // The whole result comes over at once: the connection is free for the next statement while
    // the caller still walks these rows.
    if (mysql_stmt_store_result(stmt_)) fail();
    for (auto& c : columns_)
      if (c.isText()) c.buffer.resize(256);
    bindResult();
  }

  [[noreturn]] void fail() {
    const unsigned code = mysql_stmt_errno(stmt_);
    raise_mysql(code, mysql_stmt_error(stmt_));
  }

  void bindResult() {
    std::vector<MYSQL_BIND> binds(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      Column& c = columns_[i];
      MYSQL_BIND& b = binds[i];
      b.is_null = &c.null;
      b.length = &c.length;
      b.error = &c.error;
      switch (c.kind()) {
        case Column::Kind::Integer:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.integer;
          b.is_unsigned = c.isUnsigned;
          break;
        case Column::Kind::Real:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.real;
          break;
        case Column::Kind::Text:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = c.buffer.data();
          b.buffer_length = c.buffer.size();
          break;
      }
    }
    if (mysql_stmt_bind_result(stmt_, binds.data()))
      raise_mysql(mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_));
    rebind_ = false;
  }

  MYSQL* db_;
  MYSQL_STMT* stmt_;
  std::vector<std::string> names_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> positions_;
  std::vector<Value> values_;
  std::vector<Column> columns_;
  bool readOnly_;
  int* writes_;
  std::string sql_;
  std::weak_ptr<MySQLStatementCache> cache_;
  bool failed_ = false;
  bool executed_ = false;
  bool rebind_ = false;
  int64_t affected_ = 0;
  int64_t lastId_ = 0;
};

class MySQLConnectionImpl : public MySQLConnection {
 public:
  MySQLConnectionImpl(MYSQL* db, bool readOnly, unsigned readTimeout)
      : db_(db), readOnly_(readOnly), readTimeout_(readTimeout) {}
  ~MySQLConnectionImpl() override {
    // Statements still out close their own handles once the cache is gone.
    cache_.reset();
    mysql_close(db_);
  }

  std::unique_ptr<Statement> prepare(std::string_view sql) override {
    std::vector<std::string> names;
    std::string text = rewriteMySQLPlaceholders(sql, names);
    // A read-only connection serves raw queries: a text that does more than read rows is refused
    // before the server parses any of it.
    if (readOnly_ && !mysqlReadsRowsOnly(text))
      throw vemocommon::ValueError("Only queries to SELECT/SHOW/PRAGMA data are allowed.");
    const bool keep = MySQLStatementCache::keeps(mysqlFirstWord(text));
    if (!keep) cache_->clear();
    MYSQL_STMT* stmt = keep ? cache_->take(text) : nullptr;
    if (stmt) {
      auto statement =
          std::make_unique<MySQLStatement>(db_, stmt, std::move(names), readOnly_, &writes_);
      statement->setText(std::move(text));
      statement->keepIn(cache_);
      return std::make_unique<Guarded>(std::move(statement), *this);
    }
    stmt = mysql_stmt_init(db_);
    if (!stmt) raise_mysql(mysql_errno(db_), mysql_error(db_));
    const auto asked = std::chrono::steady_clock::now();
    if (mysql_stmt_prepare(stmt, text.data(), text.size())) {
      const unsigned code = mysql_stmt_errno(stmt);
      const std::string message = mysql_stmt_error(stmt);
      mysql_stmt_close(stmt);
      raise_after(code, message, asked);
    }
    // Connection errors while a statement runs end the transaction at the server.
    auto statement =
        std::make_unique<MySQLStatement>(db_, stmt, std::move(names), readOnly_, &writes_);
    statement->setText(std::move(text));
    if (keep) statement->keepIn(cache_);
    return std::make_unique<Guarded>(std::move(statement), *this);
  }

  // The connection runs without autocommit: its first statement begins the transaction at the
  // server, which saves a round trip per unit of work.
  void begin() override {
    inTransaction_ = true;
    writes_ = 0;
  }
  // The named locks go with the end of the unit of work, whatever the end meets.
  struct Release {
    MySQLConnectionImpl& c;
    ~Release() { c.releaseLocks(); }
  };
  void commit() override {
    Release release{*this};
    inTransaction_ = false;
    const auto asked = std::chrono::steady_clock::now();
    if (mysql_commit(db_)) raise_after(mysql_errno(db_), mysql_error(db_), asked);
    answered();
  }
  void rollback() override {
    Release release{*this};
    if (!inTransaction_) return;
    inTransaction_ = false;
    const auto asked = std::chrono::steady_clock::now();
    if (mysql_rollback(db_)) raise_after(mysql_errno(db_), mysql_error(db_), asked);
    answered();
  }
  bool usable() const override { return !broken_; }
  bool inTransaction() const override { return inTransaction_; }
  void lockUntilEnd(const std::string& name, unsigned seconds) override {
    if (std::find(locks_.begin(), locks_.end(), name) != locks_.end()) return;
    Value got;
    {
      auto statement = prepare("SELECT GET_LOCK(:name, :wait)");
      statement->bind("name", Value(name));
      statement->bind("wait", Value(static_cast<int64_t>(seconds)));
      if (statement->step()) got = statement->column(0);
      while (statement->step()) {
      }
    }
    // 0: another connection held it all the time; NULL: the server could not take it.
    if (!got.is_int() || got.as_int() != 1)
      throw vemocommon::BackendTemporaryError("Timed out after " + std::to_string(seconds) +
                                              " s waiting for the database lock '" + name + "'");
    locks_.push_back(name);
    inTransaction_ = true;
  }
  // The pool asks before every hand-out, and a round trip each time would cost as much as a
  // statement. What the question guards against is a connection the server closed while it lay
  // idle (a timeout, a kill, a restart): its socket then reads as ended or holds the server's
  // last error, which the kernel tells without asking the server. A connection that answered
  // moments ago and whose socket is quiet is therefore taken as alive; any other is asked.
  bool ping() override {
    if (broken_) return false;
    if (std::chrono::steady_clock::now() - lastAnswer_ < kTrustedIdle && socketQuiet()) return true;
    const auto asked = std::chrono::steady_clock::now();
    if (mysql_ping(db_) == 0) {
      answered();
      return true;
    }
    broken_ = true;
    // No answer within the read time-out: the server is there but does not answer, and a new
    // connection would wait for it as long again. The call fails here.
    if (readTimeout_ > 0 &&
        std::chrono::steady_clock::now() - asked >= std::chrono::seconds(readTimeout_))
      throw DatabaseError(
          "(2013) The server did not answer within " + std::to_string(readTimeout_) + " s",
          DatabaseErrorKind::CantOpen, 2013);
    return false;
  }
  void answered() { lastAnswer_ = std::chrono::steady_clock::now(); }

  std::string quoted(std::string_view text) override {
    std::string out(text.size() * 2 + 3, '\0');
    out[0] = '\'';
    const unsigned long n = mysql_real_escape_string(db_, out.data() + 1, text.data(),
                                                     static_cast<unsigned long>(text.size()));
    if (n == static_cast<unsigned long>(-1))
      throw DatabaseError("Text cannot be quoted", DatabaseErrorKind::Misuse, 0);
    out.resize(n + 1);
    out += '\'';
    return out;
  }
  std::string serverVersion() override {
    const char* v = mysql_get_server_info(db_);
    return v ? v : "";
  }
  int writesInTransaction() const override { return writes_; }

  void query(const char* sql) {
    const auto asked = std::chrono::steady_clock::now();
    if (mysql_real_query(db_, sql, std::strlen(sql)))
      raise_after(mysql_errno(db_), mysql_error(db_), asked);
  }
  // A deadlock or a lost connection ended the transaction at the server; after a lost one (the
  // server went away, or did not answer within the read or write time-out) the connection is
  // done.
  void after_error(unsigned code) {
    // A unit of work that holds named locks goes on until its commit or rollback, which gives
    // them back (and takes back what it wrote after the server ended its transaction).
    if ((code == 1213 && locks_.empty()) || code == 2006 || code == 2013) inTransaction_ = false;
    if (code == 2006 || code == 2013) {
      broken_ = true;
      locks_.clear();
    }
  }
  // The error of a request sent at `asked`, through after_error. The client's words for a
  // reply that never came are those of a dropped connection: the time-out is named beside them.
  [[noreturn]] void raise_after(unsigned code, std::string message,
                                std::chrono::steady_clock::time_point asked) {
    after_error(code);
    if (code == 2013 && readTimeout_ > 0 &&
        std::chrono::steady_clock::now() - asked >= std::chrono::seconds(readTimeout_))
      message += " (no answer within " + std::to_string(readTimeout_) + " s)";
    raise_mysql(code, message.c_str());
  }

 private:
  // Passes a statement's errors through after_error.
  class Guarded : public Statement {
   public:
    Guarded(std::unique_ptr<MySQLStatement> inner, MySQLConnectionImpl& conn)
        : inner_(std::move(inner)), conn_(conn) {}
    void bind(std::string_view name, const Value& value) override { inner_->bind(name, value); }
    bool step() override {
      const auto asked = std::chrono::steady_clock::now();
      try {
        return inner_->step();
      } catch (const DatabaseError& e) {
        // The message without the code raise_mysql put in front of it.
        std::string message = e.message();
        if (const auto end = message.find(") "); message.starts_with("(") && end != message.npos)
          message.erase(0, end + 2);
        conn_.raise_after(static_cast<unsigned>(e.code()), message, asked);
      }
    }
    int columnCount() const override { return inner_->columnCount(); }
    std::string columnName(int i) const override { return inner_->columnName(i); }
    Value column(int i) const override { return inner_->column(i); }
    int64_t affectedRows() const override { return inner_->affectedRows(); }
    int64_t lastInsertId() const override { return inner_->lastInsertId(); }
    bool readOnly() const override { return inner_->readOnly(); }

   private:
    std::unique_ptr<MySQLStatement> inner_;
    MySQLConnectionImpl& conn_;
  };

  // Nothing to read and no hang-up on the socket: no reply is outstanding on an idle
  // connection, so anything there is the end of it.
  bool socketQuiet() const {
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(db_));
    if (p.fd < 0) return false;
    p.events = POLLIN | POLLRDHUP;
    return ::poll(&p, 1, 0) == 0;
  }

  // Longer idle than this, a connection is asked for real: a peer that vanished without closing
  // (a host gone down, a dropped route) leaves a quiet socket.
  static constexpr std::chrono::seconds kTrustedIdle{1};

  // A connection that broke lost its locks at the server with it.
  void releaseLocks() noexcept {
    std::vector<std::string> held;
    held.swap(locks_);
    if (broken_) return;
    for (const auto& name : held) try {
        auto statement = prepare("SELECT RELEASE_LOCK(:name)");
        statement->bind("name", Value(name));
        while (statement->step()) {
        }
      } catch (...) {
        // The connection is not used again: the server gives its locks back when it goes.
        broken_ = true;
      }
  }

  MYSQL* db_;
  std::shared_ptr<MySQLStatementCache> cache_ = std::make_shared<MySQLStatementCache>();
  std::vector<std::string> locks_;
  bool readOnly_;
  unsigned readTimeout_;
  bool inTransaction_ = false;
  bool broken_ = false;
  int writes_ = 0;
  std::chrono::steady_clock::time_point lastAnswer_ = std::chrono::steady_clock::now();
};

// The storage's session settings in one statement, so a new connection pays one round trip for
// them: the session's sql_mode without the flags that refuse the storage's grouped reads and zero
// dates, without those that read texts and names otherwise than the storage (and the check of
// raw queries) writes them, and without the names of combined modes, which would bring such a
// flag back when the list is written (each cut out between commas, the list's own commas
// trimmed); the limit of joined texts, the wait for metadata locks, and no autocommit. A SET
// reads no table: it leaves no transaction open.
const std::string& mysql_session_settings() {
  static const std::string text = [] {
    std::string mode = "CONCAT(',', @@SESSION.sql_mode, ',')";
    for (const char* flag :
         {"ONLY_FULL_GROUP_BY", "NO_ZERO_IN_DATE", "NO_ZERO_DATE", "NO_BACKSLASH_ESCAPES",
          "ANSI_QUOTES", "ANSI", "TRADITIONAL", "ORACLE", "DB2", "MSSQL", "POSTGRESQL", "MAXDB"})
      mode = "REPLACE(" + mode + ", '," + flag + ",', ',')";
    return "SET SESSION sql_mode = TRIM(BOTH ',' FROM " + mode +
           "), group_concat_max_len = 1000000, lock_wait_timeout = 60, autocommit = 0";
  }();
  return text;
}

}  // namespace

std::string rewriteMySQLPlaceholders(std::string_view sql, std::vector<std::string>& names) {
  std::string out;
  out.reserve(sql.size());
  const std::size_t n = sql.size();
  std::size_t i = 0;
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted text or name, copied as it is; inside texts a backslash escapes the next
      // character and a doubled quote stands for one.
      out += c;
      ++i;
      while (i < n) {
        const char d = sql[i];
        out += d;
        ++i;
        if (d == '\\' && c != '`' && i < n) {
          out += sql[i++];
        } else if (d == c) {
          if (i < n && sql[i] == c) {
            out += sql[i++];
          } else {
            break;
          }
        }
      }
    } else if (c == '#' || (c == '-' && i + 2 < n + 1 && sql.substr(i, 2) == "--" &&
                            (i + 2 == n || std::isspace(static_cast<unsigned char>(sql[i + 2]))))) {
      const auto nl = sql.find('\n', i);
      const std::size_t end = nl == std::string_view::npos ? n : nl;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const auto close = sql.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? n : close + 2;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == ':' && i + 1 < n &&
               (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_') &&
               (i == 0 || sql[i - 1] != ':')) {
      std::size_t j = i + 1;
      while (j < n && is_name(sql[j])) ++j;
      names.emplace_back(sql.substr(i + 1, j - i - 1));
      out += '?';
      i = j;
    } else if (c == ';') {
      // Only blanks and comments may follow the one statement.
      std::size_t j = i + 1;
      for (;;) {
        while (j < n && (std::isspace(static_cast<unsigned char>(sql[j])) || sql[j] == ';')) ++j;
        if (j < n && (sql[j] == '#' || sql.substr(j, 3) == "-- " || sql.substr(j, 3) == "--\n")) {
          const auto nl = sql.find('\n', j);
          j = nl == std::string_view::npos ? n : nl + 1;
        } else if (sql.substr(j, 2) == "/*") {
          const auto close = sql.find("*/", j + 2);
          j = close == std::string_view::npos ? n : close + 2;
        } else {
          break;
        }
      }
      if (j < n)
        throw DatabaseError("You can only execute one statement at a time.",
                            DatabaseErrorKind::Misuse, 0);
      i = n;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::unique_ptr<MySQLConnection> openMySQL(const MySQLEndpoint& endpoint, bool readOnly) {
  mysql_ensure_library();
  MYSQL* db = mysql_init(nullptr);
  if (!db) throw DatabaseError("Out of memory for a MySQL connection", DatabaseErrorKind::Other, 0);
  unsigned timeout = endpoint.connectTimeout;
  mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (endpoint.readTimeout > 0) {
    unsigned seconds = endpoint.readTimeout;
    mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &seconds);
  }
  if (endpoint.writeTimeout > 0) {
    unsigned seconds = endpoint.writeTimeout;
    mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  }
  if (!endpoint.charset.empty())
    mysql_options(db, MYSQL_SET_CHARSET_NAME, endpoint.charset.c_str());
  std::string host = endpoint.host;
  // The client takes an IPv6 address without the brackets of its URL form.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const bool socket = !endpoint.socket.empty();
  if (!mysql_real_connect(
          db, socket ? "localhost" : host.c_str(), endpoint.user.c_str(), endpoint.password.c_str(),
          endpoint.database.empty() ? nullptr : endpoint.database.c_str(), endpoint.port,
          socket ? endpoint.socket.c_str() : nullptr, CLIENT_FOUND_ROWS)) {
    const unsigned code = mysql_errno(db);
    const std::string message = mysql_error(db);
    mysql_close(db);
    throw DatabaseError("(" + std::to_string(code) + ") " + message, DatabaseErrorKind::CantOpen,
                        static_cast<int>(code));
  }
  auto conn = std::make_unique<MySQLConnectionImpl>(db, readOnly, endpoint.readTimeout);
  // Every unit of work is a transaction of its own (begin() starts none at the server).
  if (endpoint.sessionSettings)
    conn->query(mysql_session_settings().c_str());
  else if (mysql_autocommit(db, 0))
    raise_mysql(mysql_errno(db), mysql_error(db));
  if (readOnly) conn->query("SET SESSION TRANSACTION READ ONLY");
  return conn;
}

}  // namespace VEMO::Backend
