// The SQL storage backend: the storage contract on the tables of the schema, through a database
// helper that a database-specific backend (SQLite, MySQL) gives it. Values are always bound;
// table and column names come from the schema, checked attribute names or the hardware audit
// configuration (whose names and types are checked before they reach a statement).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/SQL/sql.hpp"

namespace VEMO::Backend {

// One value of a hardware class: its column type and its scope ("g" device, "i" per host).
struct HardwareValue {
  std::string name;
  std::string type;
  std::string scope;
};
struct HardwareClass {
  std::string name;
  std::vector<HardwareValue> values;
  const HardwareValue* find(std::string_view value) const;
};

// Whether a hardware value name may stand in DDL (letters, digits and "_", not beginning "__",
// which the placeholders of conditions use).
bool isHardwareColumnName(std::string_view name);
// Whether a column type is a plain type word with an optional size: varchar(100), int, double,
// bigint, TIMESTAMP, decimal(10,2), int unsigned.
bool isHardwareColumnType(std::string_view type);

// The text of a filter as bound SQL; `escapedAsterisk` is the helper's sequence for a literal
// asterisk, `escapedBackslash` its spelling of a backslash in a quoted text (the LIKE escape);
// `numericComparison`: the column of a comparison is read as a number first (an engine that
// would otherwise compare a text column with the bound number as texts).
// Shown by the probe and fuzzed on its own.
BoundSQL filterToSql(const vemocommon::Map& filter, const std::string& escapedAsterisk,
                     std::string_view table = {}, const std::string& escapedBackslash = "\\",
                     bool numericComparison = false);

// The rows of a caller's read-only query, read one at a time on a connection of its own (none
// kept but the current one): a large inventory passes through in constant memory. The query's
// duration is logged when the cursor goes.
class RawRows {
 public:
  ~RawRows();
  const std::vector<std::string>& names() const { return names_; }
  // The next row's values, date-times as "YYYY-MM-DD HH:MM:SS"; false after the last.
  bool next(vemocommon::List& row);

 private:
  friend class SQLBackend;
  RawRows() = default;
  std::unique_ptr<timeQuery> timer_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Statement> statement_;
  std::vector<std::string> names_;
};

class SQLBackend : public ConfigDataBackend {
 public:
  explicit SQLBackend(const BackendArgs& args = {});
  ~SQLBackend() override;
  std::string className() const override { return "SQLBackend"; }
  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();

  SQL& sql() { return *sql_; }
  bool uniqueHardwareAddresses() const { return unique_hardware_addresses_; }

  // ---- the storage contract
  void insertObject(const ObjectType& type, vemocommon::objects::BaseObject& object) override;
  void updateObject(const ObjectType& type, vemocommon::objects::BaseObject& object) override;
  std::vector<ObjectPtr> getObjects(const ObjectType& type,
                                    const std::vector<std::string>& attributes,
                                    const vemocommon::Map& filter) override;
  void deleteObjects(const ObjectType& type, const std::vector<ObjectPtr>& objects) override;
  // The rows of the three audit software tables as they are read.
  std::vector<vemocommon::Map> getHashes(const ObjectType& type,
                                         const std::vector<std::string>& attributes,
                                         const vemocommon::Map& filter);

  void backend_createBase() override;
  void backend_deleteBase() override;
  void backend_exit() override;
  // Every row of a caller's read-only query: as maps, or as lists (the method table's form;
  // rawRows and forEachRawRow hand them over one at a time).
  vemocommon::Value getData(const vemocommon::Value& query) override;
  vemocommon::Value getRawData(const vemocommon::Value& query) override;
  std::unique_ptr<RawRows> rawRows(const std::string& query);
  void forEachRawRow(
      const std::string& query,
      const std::function<void(const std::vector<std::string>& names, vemocommon::List& row)>& row);

  // ---- the pieces the families share
  void _setAuditHardwareConfig(const vemocommon::List& config);
  const std::vector<HardwareClass>& hardwareConfig() const { return hardware_; }
  BoundSQL _filterToSql(const vemocommon::Map& filter, std::string_view table = {}) const;
  // `exact`: the filter's single values are stored values (exactCondition), not patterns.
  BoundSQL _createQuery(std::string_view table, const std::vector<std::string>& attributes,
                        const vemocommon::Map& filter, bool exact = false) const;
  std::pair<std::vector<std::string>, vemocommon::Map> _adjustAttributes(
      const vemocommon::objects::ClassInfo& cls, const std::vector<std::string>& attributes,
      const vemocommon::Map& filter) const;
  vemocommon::Map _adjustResult(const vemocommon::objects::ClassInfo& cls,
                                vemocommon::Map row) const;
  static std::string _objectAttributeToDatabaseAttribute(const vemocommon::objects::ClassInfo& cls,
                                                         const std::string& attribute);
  vemocommon::Map _objectToDatabaseHash(const vemocommon::objects::BaseObject& object) const;
  BoundSQL _uniqueCondition(const vemocommon::objects::BaseObject& object) const;
  // The rows holding these values: a text equals itself ("*" or a leading comparison being part
  // of it), null requires NULL; a list keeps the meaning the filter translation gives it.
  BoundSQL exactCondition(const vemocommon::Map& values) const;

  // The statements that make one table of the base and its indexes.
  std::vector<std::string> tableStatements(std::string_view name) const;
  // The columns and keys of a base table where a database defines them otherwise (the
  // auto-increment keyword written "@AI@"); empty: the base's own.
  virtual std::string_view tableColumns(std::string_view /*name*/) const { return {}; }

 protected:
  void setSQL(std::unique_ptr<SQL> sql) { sql_ = std::move(sql); }
  virtual void _createAuditHardwareTables(Session& session);
  void createBase();

 private:
  // Hardware audit storage.
  void insertHardware(vemocommon::objects::BaseObject& object);
  void updateHardware(vemocommon::objects::BaseObject& object);
  std::vector<vemocommon::Map> searchHardware(bool returnIds,
                                              const std::vector<std::string>& attributes,
                                              vemocommon::Map filter, std::vector<int64_t>* ids,
                                              bool exact = false);
  std::vector<vemocommon::Map> searchHardwareOnHost(const std::vector<std::string>& attributes,
                                                    vemocommon::Map filter);
  void deleteHardware(const std::vector<ObjectPtr>& objects);
  void deleteHardwareOnHost(const std::vector<ObjectPtr>& objects);
  std::vector<int64_t> hardwareIds(const vemocommon::Map& deviceHash);
  std::pair<vemocommon::Map, vemocommon::Map> splitHardwareOnHost(
      const vemocommon::Map& hash) const;
  BoundSQL hardwareOnHostCondition(const vemocommon::Map& hash);
  // The rows of a class's table holding these values, exactly (exactCondition) or as a caller's
  // filter; an empty text of a text column and NULL are one value there.
  BoundSQL hardwareCondition(const HardwareClass& cls, const vemocommon::Map& values,
                             bool exact) const;
  std::vector<const HardwareClass*> chooseClasses(const vemocommon::Map& filter) const;
  const HardwareClass& hardwareClassOf(const vemocommon::Map& hash) const;

  std::unique_ptr<SQL> sql_;
  std::vector<HardwareClass> hardware_;
  bool unique_hardware_addresses_ = true;
};

// The one lock per table that makes an insert's test and its write one step in this process,
// taken within the session's transaction (which it begins) by serializeInsert.
std::timed_mutex& tableInsertLock(const std::string& table);
std::unique_lock<std::timed_mutex> serializeInsert(Session& session, const std::string& table);

}  // namespace VEMO::Backend
