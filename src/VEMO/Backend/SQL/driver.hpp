// The access layer under the SQL storage: one small driver interface (a connection prepares one
// statement, a statement binds values by name, steps through rows and reports what it changed),
// a pooled engine per database, and sessions handed out per thread. A database driver (SQLite
// here; the MySQL one fills the same interface) knows nothing of the storage above it. The
// statement text names its values as ":name"; a driver whose engine takes another placeholder
// form rewrites them in prepare.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {

// What went wrong, as far as the storage above needs to tell errors apart.
enum class DatabaseErrorKind {
  Other,
  NotADatabase,  // the file is no database of this engine
  Corrupt,       // the engine found the file damaged
  Busy,          // another connection holds a lock
  ReadOnly,      // a write on a read-only connection or file
  CantOpen,      // the file cannot be opened (permissions, a directory, a missing folder)
  Full,          // disk full
  Constraint,    // a key or NOT NULL refused the row
  Misuse,        // more than one statement, or a statement the engine refuses to prepare
};

class DatabaseError : public vemocommon::BackendError {
 public:
  DatabaseError(std::string message, DatabaseErrorKind kind, int code)
      : BackendError(std::move(message)), kind_(kind), code_(code) {}
  const char* class_name() const noexcept override { return "DatabaseError"; }
  DatabaseErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  // The file itself is unusable (never a lock, a permission or a full disk).
  bool defective() const {
    return kind_ == DatabaseErrorKind::NotADatabase || kind_ == DatabaseErrorKind::Corrupt;
  }

 private:
  DatabaseErrorKind kind_;
  int code_;
};

class Statement {
 public:
  virtual ~Statement() = default;
  // Binds a value under its placeholder name (without the colon). Null binds NULL, booleans
  // 1 and 0, date-times their "YYYY-MM-DD HH:MM:SS" text.
  virtual void bind(std::string_view name, const vemocommon::Value& value) = 0;
  // The next row; false when there is none (a statement without rows runs on its first step).
  virtual bool step() = 0;
  virtual int columnCount() const = 0;
  virtual std::string columnName(int i) const = 0;
  // The value of a column of the current row; TIMESTAMP columns keep their text.
  virtual vemocommon::Value column(int i) const = 0;
  // Rows the statement matched (an UPDATE counts rows it matched, changed or not).
  virtual int64_t affectedRows() const = 0;
  virtual int64_t lastInsertId() const = 0;
  // Whether the statement can change nothing in the database.
  virtual bool readOnly() const = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Exactly one statement: text after it (other than blanks and a closing semicolon) is refused.
  virtual std::unique_ptr<Statement> prepare(std::string_view sql) = 0;
  virtual void begin() = 0;
  // A transaction that is going to write. Where a transaction would take the write lock only at
  // its first write (SQLite), it takes it here: a writer then waits its turn under the busy
  // time-out, where two that had read first would each wait for the other and one be refused.
  virtual void beginWrite() { begin(); }
  // Whether the open transaction was begun for writing (always, where that makes no difference).
  virtual bool writeBegun() const { return true; }
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual bool inTransaction() const = 0;
  // Whether the connection still answers.
  virtual bool ping() = 0;
  // False once the connection broke (the server went away or stopped answering): the pool then
  // closes it instead of handing it out again.
  virtual bool usable() const { return true; }
};

using ConnectionFactory = std::function<std::unique_ptr<Connection>()>;

struct PoolSettings {
  std::size_t size = 5;
  std::size_t overflow = 10;
  std::chrono::seconds recycle{3600};
  bool pre_ping = true;
  std::chrono::seconds checkout_timeout{30};
};

// Connections of one database. A thread that holds a connection gets that same connection
// again when it asks anew (a scope opened within a scope works in the one connection and never
// waits for a lock its own thread holds).
class Engine {
 public:
  Engine(ConnectionFactory factory, PoolSettings settings);
  ~Engine();

  class Lease;
  std::shared_ptr<Lease> checkout();
  // Closes every idle connection; connections in use close when returned.
  void dispose();
  std::size_t openConnections() const;

  class Lease {
   public:
    Lease(Engine* engine, std::unique_ptr<Connection> conn,
          std::chrono::steady_clock::time_point born)
        : engine_(engine), conn_(std::move(conn)), born_(born) {}
    ~Lease();
    Connection& connection() { return *conn_; }

   private:
    friend class Engine;
    Engine* engine_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point born_;
    uint64_t generation_ = 0;
  };

 private:
  void giveBack(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point born,
                uint64_t generation);
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point born;
  };
  ConnectionFactory factory_;
  PoolSettings settings_;
  mutable std::mutex lock_;
  std::condition_variable returned_;
  std::vector<Idle> idle_;
  std::size_t out_ = 0;
  uint64_t generation_ = 0;
  std::vector<std::pair<std::thread::id, std::weak_ptr<Lease>>> held_;
};

// One thread's unit of work: a leased connection and the transaction begun on its first
// statement.
class Session {
 public:
  explicit Session(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The connection, a transaction begun on it (after a close, on a connection leased anew);
  // begun for writing while a writing scope is open.
  Connection& connection();
  bool writing() const { return writing_; }
  void setWriting(bool writing) { writing_ = writing; }
  // Whether the writes of a call (CallWrites) hold the session: its scopes then neither commit
  // nor roll back nor release it, the call's end does.
  bool held() const { return held_; }
  void setHeld(bool held) { held_ = held; }
  void commit();
  void rollback();
  // Rolls back what is open and returns the connection.
  void close();

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Engine::Lease> lease_;
  bool writing_ = false;
  bool held_ = false;
};

}  // namespace VEMO::Backend
