// The SQL storage on SQLite: the database helper (a file, or ":memory:": one database per
// helper, shared by its threads), the storage backend and the modification tracker on it.
#pragma once

#include <memory>
#include <string>

#include "VEMO/Backend/SQL/sql.hpp"
#include "VEMO/Backend/SQL/sql_backend.hpp"
#include "VEMO/Backend/SQL/tracker.hpp"

namespace VEMO::Backend {

// A connection to an SQLite database file (or a URI when `uri` is set).
std::unique_ptr<Connection> openSQLite(const std::string& path, bool readOnly, bool uri = false);

class SQLite : public SQL {
 public:
  explicit SQLite(const vemocommon::Map& options = {});
  ~SQLite() override;

  std::string AUTOINCREMENT() const override { return ""; }
  bool ALTER_TABLE_CHANGE_SUPPORTED() const override { return false; }
  std::string ESCAPED_BACKSLASH() const override { return "\\"; }
  std::string ESCAPED_APOSTROPHE() const override { return "''"; }
  std::string ESCAPED_ASTERISK() const override { return "**"; }
  bool COMPARES_TEXT_WITH_NUMBER_AS_TEXT() const override { return true; }

  void init_connection() override;
  TableMap getTables(Session* session = nullptr, bool allow_cached = false) override;
  std::unique_ptr<Connection> readOnlyConnection() override;
  // Closes the connections and moves a defective file aside; never deletes data.
  void delete_db();
  // Moves the file aside as "<path>.defective-<UTC time>" and returns the new name.
  std::string setAside();
  std::string str() const { return "<SQLite(database=" + database_ + ")>"; }
  std::string turnKey() const override;
  const std::string& database() const { return database_; }
  const std::string& databaseCharset() const { return charset_; }
  bool inMemory() const { return database_ == ":memory:"; }

 private:
  std::string database_ = ":memory:";
  std::string charset_ = "utf8";
  std::string memoryUri_;
  std::unique_ptr<Connection> keeper_;
};

class SQLiteBackend : public SQLBackend {
 public:
  explicit SQLiteBackend(const BackendArgs& args = {});
  std::string className() const override { return "SQLiteBackend"; }
  void backend_createBase() override;
  SQLite& sqlite() { return static_cast<SQLite&>(sql()); }

 protected:
  void _createAuditHardwareTables(Session& session) override;
};

class SQLiteObjectBackendModificationTracker : public SQLBackendObjectModificationTracker {
 public:
  explicit SQLiteObjectBackendModificationTracker(const vemocommon::Map& options = {});
};

}  // namespace VEMO::Backend
