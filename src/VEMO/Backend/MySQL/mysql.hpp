// The SQL storage on a MySQL/MariaDB server: the database helper (connection options, session
// settings, deadlock retry, table list and table options), the storage backend with its own
// SOFTWARE_CONFIG, grouped product reads and bulk obsoleting of audit data, and the
// modification tracker on it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VEMO/Backend/MySQL/mysql_driver.hpp"
#include "VEMO/Backend/SQL/sql.hpp"
#include "VEMO/Backend/SQL/sql_backend.hpp"
#include "VEMO/Backend/SQL/tracker.hpp"

namespace VEMO::Backend {

// Runs `operation` up to ten times in all: after a failure whose text holds "deadlock" (in any
// case) it waits 0.1 s and tries again; any other failure, or the tenth, propagates.
void retry_on_deadlock(const std::function<void()>& operation);

class MySQL : public SQL {
 public:
  explicit MySQL(const vemocommon::Map& options = {});
  ~MySQL() override;

  void init_connection() override;
  TableMap getTables(Session* session = nullptr, bool allow_cached = false) override;
  std::string getTableCreationOptions(std::string_view table) const override;
  std::unique_ptr<Connection> readOnlyConnection() override;
  bool CREATE_TABLE_TAKES_INDEXES() const override { return true; }

  int64_t insert(Session& session, std::string_view table, const vemocommon::Map& values) override;
  int64_t update(Session& session, std::string_view table, const BoundSQL& where,
                 const vemocommon::Map& values, bool updateWhereNone = false) override;
  int64_t delete_(Session& session, std::string_view table, const BoundSQL& where) override;
  // The server's named lock of `name` for this database (GET_LOCK on the session's connection).
  void lockUntilEnd(Session& session, std::string_view name) override;
  std::string turnKey() const override { return "mysql:" + address_ + "/" + database_; }

  // A connection of its own with the helper's settings, outside the pool (server tasks).
  std::unique_ptr<MySQLConnection> connect() const;

  // "mysql://user:password@host/database?charset=utf8mb4&unix_socket=...", user and password
  // URL-encoded; with `masked` the password shows as the masking text.
  std::string uri(bool masked = true) const;
  std::string str() const { return "<MySQL(address=" + address_ + ")>"; }
  const std::string& address() const { return address_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& database() const { return database_; }
  const std::string& databaseCharset() const { return charset_; }
  const PoolSettings& poolSettings() const { return pool_; }
  unsigned readTimeout() const { return readTimeout_; }
  unsigned writeTimeout() const { return writeTimeout_; }
  MySQLEndpoint endpoint() const;

 private:
  std::string address_ = "localhost";
  std::string username_ = "vemo";
  // The default stays: stored backend configurations without a password rely on it.
  std::string password_ = "wemk";
  std::string database_ = "vemo";
  std::string charset_ = "utf8";
  PoolSettings pool_;
  // Seconds one read of a reply (one write of a request) may wait for the server: longer than
  // the longest lock wait of the session (60 s), so a statement that waits for a lock gets the
  // server's own answer, and short enough that a server that stopped answering fails the call.
  unsigned readTimeout_ = 120;
  unsigned writeTimeout_ = 60;
};

class MySQLBackend : public SQLBackend {
 public:
  explicit MySQLBackend(const BackendArgs& args = {});
  std::string className() const override { return "MySQLBackend"; }
  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();
  MySQL& mysql() { return static_cast<MySQL&>(sql()); }

  std::vector<ObjectPtr> getObjects(const ObjectType& type,
                                    const std::vector<std::string>& attributes,
                                    const vemocommon::Map& filter) override;
  // SOFTWARE_CONFIG with a wider key and time stamps that default to the time of the write.
  std::string_view tableColumns(std::string_view name) const override;

  // Audit data of the hosts removed in bulk: one DELETE per table. A single id or a list; an
  // absent or empty one does nothing.
  void auditSoftwareOnClient_setObsolete(const vemocommon::Value& clientId);
  void auditHardwareOnHost_setObsolete(const vemocommon::Value& hostId);

 private:
  std::vector<ObjectPtr> groupedRead(const ObjectType& type,
                                     const std::vector<std::string>& attributes,
                                     const vemocommon::Map& filter);
};

class MySQLBackendObjectModificationTracker : public SQLBackendObjectModificationTracker {
 public:
  explicit MySQLBackendObjectModificationTracker(const vemocommon::Map& options = {});
};

}  // namespace VEMO::Backend
