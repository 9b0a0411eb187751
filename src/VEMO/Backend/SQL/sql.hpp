// The database-neutral helper of the SQL storage: statements with bound values, session scopes
// that are the transactions of the storage operations, reads, INSERT/UPDATE/DELETE builders,
// the table list, and the text escapes. A database-specific helper (SQLite, MySQL) sets up the
// engine and fills the dialect points.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VEMO/Backend/SQL/driver.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {

inline constexpr int DATABASE_SCHEMA_VERSION = 8;

// SQL text whose values stand as ":name", with the map of those values.
struct BoundSQL {
  std::string text;
  vemocommon::Map params;
  bool empty() const { return text.empty(); }
  // Joins two conditions; an empty side gives the other.
  BoundSQL join(const BoundSQL& other, std::string_view op) const;
};

// ValueError "Only queries to SELECT/SHOW/PRAGMA data are allowed." unless the text (lower-cased,
// leading blanks and comments skipped) begins with one of those verbs.
void onlyAllowSelect(std::string_view query);

// Logs the start of a query and, on leaving, its duration as H:MM:SS.ffffff.
class timeQuery {
 public:
  explicit timeQuery(std::string query);
  ~timeQuery();
  timeQuery(const timeQuery&) = delete;
  timeQuery& operator=(const timeQuery&) = delete;

 private:
  std::string query_;
  std::chrono::steady_clock::time_point start_;
};

// The table list: upper-case table name to its column names in order.
using TableMap = std::map<std::string, std::vector<std::string>>;
using Row = vemocommon::Map;

class SQL {
 public:
  explicit SQL(const vemocommon::Map& options = {});
  virtual ~SQL();
  SQL(const SQL&) = delete;
  SQL& operator=(const SQL&) = delete;

  // The dialect points.
  virtual std::string AUTOINCREMENT() const { return "AUTO_INCREMENT"; }
  virtual bool ALTER_TABLE_CHANGE_SUPPORTED() const { return true; }
  virtual std::string ESCAPED_BACKSLASH() const { return "\\\\"; }
  virtual std::string ESCAPED_APOSTROPHE() const { return "\\'"; }
  virtual std::string ESCAPED_UNDERSCORE() const { return "\\_"; }
  virtual std::string ESCAPED_PERCENT() const { return "\\%"; }
  virtual std::string ESCAPED_ASTERISK() const { return "\\*"; }
  virtual std::string ESCAPED_COLON() const { return "\\:"; }
  // Whether CREATE TABLE takes the table's indexes (MySQL's INDEX clause).
  virtual bool CREATE_TABLE_TAKES_INDEXES() const { return false; }
  // Whether a text column compared with a number is compared as text (SQLite's affinity rule);
  // MySQL reads the text as a number.
  virtual bool COMPARES_TEXT_WITH_NUMBER_AS_TEXT() const { return false; }

  // A scope whose session is the thread's; its end commits (when asked) and releases it, an
  // error rolls back. A scope within a scope of the same thread shares the outer session.
  // A scope is a writer's unless made by reading(): its transaction takes the write lock at its
  // start (SQLite), so that a read followed by a write never dead-locks with another writer.
  // Within the writes of a call (CallWrites) the first writer's scope joins the call: from then
  // on every scope of this helper on the thread, reading or writing, works in the call's one
  // transaction, which the call's end commits or rolls back.
  class Scope {
   public:
    Scope(SQL& sql, bool commit, bool write = true);
    ~Scope() noexcept(false);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Session& session() { return *session_; }
    Session& operator*() { return *session_; }

   private:
    SQL& sql_;
    std::shared_ptr<Session> session_;
    bool commit_;
    int uncaught_;
    bool wasWriting_;
  };
  Scope session(bool commit = true) { return Scope(*this, commit); }
  // A scope that only reads: it takes no write lock (and works on a database file this process
  // may only read).
  Scope reading() { return Scope(*this, true, false); }

  void execute(Session& session, std::string_view sql, const vemocommon::Map& params = {});
  std::vector<Row> getSet(Session& session, std::string_view query,
                          const vemocommon::Map& params = {});
  // What getSet returns, one row at a time and none kept; the callback may take the row.
  void forEachSet(Session& session, std::string_view query, const vemocommon::Map& params,
                  const std::function<void(Row&)>& row);
  // The same rows as the column names (once) and each row's values in their order; the
  // callback may take the values.
  void forEachValues(Session& session, std::string_view query, const vemocommon::Map& params,
                     const std::function<void(const std::vector<std::string>& names,
                                              std::span<vemocommon::Value> row)>& each);
  std::vector<vemocommon::List> getRows(Session& session, std::string_view query,
                                        const vemocommon::Map& params = {});
  vemocommon::List getRow(Session& session, std::string_view query,
                          const vemocommon::Map& params = {});
  // Every row, one at a time, without collecting them; the callback returns false to stop.
  void forEachRow(Session& session, std::string_view query, const vemocommon::Map& params,
                  const std::function<bool(Statement&)>& row);
  // The writes; a database that reports deadlocks retries them (MySQL).
  virtual int64_t insert(Session& session, std::string_view table, const vemocommon::Map& values);
  virtual int64_t update(Session& session, std::string_view table, const BoundSQL& where,
                         const vemocommon::Map& values, bool updateWhereNone = false);
  virtual int64_t delete_(Session& session, std::string_view table, const BoundSQL& where);

  virtual TableMap getTables(Session* session = nullptr, bool allow_cached = false);
  virtual std::string getTableCreationOptions(std::string_view table) const;
  virtual void init_connection() {}
  // Runs on every connection the engine opens, before its first statement (`branch` is always
  // false: the engine opens no branch connections); the generic helper does nothing.
  virtual void on_engine_connect(Connection& /*connection*/, bool /*branch*/) {}
  void disconnect();
  bool connected() const { return engine_ != nullptr; }
  // Holds the database's lock of `name` until the session's transaction ends (begun here if
  // none is): every session on the database, in any process, that asks for the same lock waits
  // for it, a bounded time (then BackendTemporaryError). Where a writer's transaction holds the
  // whole database (SQLite), that transaction is the lock already; a writer's scope asks.
  virtual void lockUntilEnd(Session& session, std::string_view /*name*/) { session.connection(); }
  // Names the database, where two helpers can reach the same one (a file, a server's database):
  // a thread's turn holds a database once, whichever helper took it, since another helper's
  // session asking for it again would wait for this thread's own turn. Empty: this helper's
  // database is its own.
  virtual std::string turnKey() const { return {}; }
  // A connection of its own, read-only at the engine, for callers' raw queries; null when the
  // database cannot give one (the caller then runs in a session kept read-only).
  virtual std::unique_ptr<Connection> readOnlyConnection() { return nullptr; }

  std::string escapeBackslash(std::string_view text) const;
  std::string escapeApostrophe(std::string_view text) const;
  std::string escapeUnderscore(std::string_view text) const;
  std::string escapePercent(std::string_view text) const;
  std::string escapeAsterisk(std::string_view text) const;
  std::string escapeColon(std::string_view text) const;

  bool log_queries = false;
  const TableMap& tableCache() const { return tables_; }

 protected:
  void setEngine(std::shared_ptr<Engine> engine) { engine_ = std::move(engine); }
  // `open` with on_engine_connect run on each connection it makes; for the engine's factory.
  ConnectionFactory withConnectHook(ConnectionFactory open) {
    return [this, open = std::move(open)] {
      std::unique_ptr<Connection> connection = open();
      on_engine_connect(*connection, false);
      return connection;
    };
  }
  TableMap tables_;

 private:
  std::unique_ptr<Statement> run(Session& session, std::string_view sql,
                                 const vemocommon::Map& params);
  std::shared_ptr<Engine> engine_;
};

// Runs one prepared statement with its values bound.
void bindAll(Statement& statement, const vemocommon::Map& params);

// The value map of a trace line with host keys, one-time passwords and licence keys masked.
std::string maskedValues(const vemocommon::Map& values);

}  // namespace VEMO::Backend
