#include "VEMO/Util/Task/update_mysql_backend.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Backend/MySQL/mysql.hpp"
#include "VEMO/Backend/SQL/tracker.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Util::Task {

using VEMO::Backend::BoundSQL;
using VEMO::Backend::Row;
using VEMO::Backend::Statement;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& mig_log() { return vemocommon::logging::get_logger("vemo.general"); }

// Names come from the server's catalogue or from this file; quoted all the same.
std::string mig_q(std::string_view name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

std::string mig_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string mig_text(const Value& v) {
  if (v.is_bytes()) return v.as_bytes().data;
  return v.is_null() ? std::string() : v.text();
}

// The one session all steps run in.
struct Migration {
  MySQL& db;
  Session& s;

  void exec(const std::string& sql, const Map& params = {}) { db.execute(s, sql, params); }
  std::vector<Row> rows(const std::string& sql, const Map& params = {}) {
    return db.getSet(s, sql, params);
  }
  std::vector<std::string> tables() {
    std::vector<std::string> out;
    db.forEachRow(s, "SHOW TABLES", {}, [&](Statement& st) {
      out.push_back(mig_text(st.column(0)));
      return true;
    });
    return out;
  }
  std::vector<std::string> columnNames(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& c : getTableColumns(db, s, table)) out.push_back(c.name);
    return out;
  }
  std::string columnType(const std::string& table, const std::string& column) {
    for (const auto& c : getTableColumns(db, s, table))
      if (c.name == column) return c.type;
    return {};
  }
  std::set<std::string> indexNames(const std::string& table) {
    std::set<std::string> out;
    db.forEachRow(s,
                  "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE "
                  "TABLE_SCHEMA = :db AND TABLE_NAME = :table",
                  Map{{"db", Value(db.database())}, {"table", Value(table)}}, [&](Statement& st) {
                    out.insert(mig_text(st.column(0)));
                    return true;
                  });
    return out;
  }
};

using Layout = std::map<std::string, std::vector<std::string>>;

bool mig_has(const Layout& layout, const std::string& table, const std::string& column) {
  const auto it = layout.find(table);
  return it != layout.end() &&
         std::find(it->second.begin(), it->second.end(), column) != it->second.end();
}

bool mig_is_hardware_id(const std::string& id) {
  if (id.size() != 4) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string mig_trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// The rows of `table` where `column` = `value`, noted with `column` set to `replacement`, then
// deleted.
std::vector<Row> mig_take(Migration& m, const char* table, const char* column, const Value& value,
                          const Value& replacement) {
  auto rows = m.rows("SELECT * FROM " + mig_q(table) + " WHERE " + mig_q(column) + " = :v",
                     Map{{"v", value}});
  for (auto& r : rows) r.set(column, replacement);
  m.exec("DELETE FROM " + mig_q(table) + " WHERE " + mig_q(column) + " = :v", Map{{"v", value}});
  return rows;
}

void mig_put(Migration& m, const char* table, const std::vector<Row>& rows) {
  for (const auto& r : rows) m.db.insert(m.s, table, r);
}

// Of rows with equal `key` all but the one with the smallest `id` go.
void mig_dedupe(Migration& m, const char* table, const char* key, const char* id) {
  m.exec("DELETE a FROM " + mig_q(table) + " a JOIN " + mig_q(table) + " b ON a." + mig_q(key) +
         " = b." + mig_q(key) + " AND a." + mig_q(id) + " > b." + mig_q(id));
}

void mig_fill_from(Migration& m, const std::string& table, const char* column, const char* source,
                   const char* sourceColumn, const char* id) {
  for (const auto& r :
       m.rows("SELECT " + mig_q(id) + ", " + mig_q(sourceColumn) + " FROM " + mig_q(source))) {
    const Value& v = r.get(sourceColumn, Value());
    if (v.is_null() || mig_text(v).empty()) continue;
    m.exec(
        "UPDATE " + mig_q(table) + " SET " + mig_q(column) + " = :v WHERE " + mig_q(id) + " = :id",
        Map{{"v", v}, {"id", r.get(id, Value())}});
  }
}

// Host ids of a 3.3 hardware or software table joined in from HOST.
void mig_host_id_33(Migration& m, const std::string& table) {
  m.exec("ALTER TABLE " + mig_q(table) + " ADD `hostId` varchar(50) NOT NULL");
  mig_fill_from(m, table, "hostId", "HOST", "hostId", "host_id");
  m.exec("ALTER TABLE " + mig_q(table) + " DROP `host_id`");
  m.exec("ALTER TABLE " + mig_q(table) + " DEFAULT CHARACTER SET utf8");
  m.exec("ALTER TABLE " + mig_q(table) + " ENGINE = InnoDB");
}

void mig_licence_contracts(Migration& m) {
  for (const auto& contract : m.rows("SELECT * FROM `LICENSE_CONTRACT`")) {
    const Value oldId = contract.get("licenseContractId", Value());
    const std::string newId = vemocommon::types::forceLicenseContractId(oldId);
    if (newId == mig_text(oldId)) continue;
    mig_log().warning("Changing license contract id '%s' to '%s'", mig_text(oldId), newId);
    std::vector<Row> licences, links, used;
    for (auto licence : m.rows("SELECT * FROM `SOFTWARE_LICENSE` WHERE `licenseContractId` = :c",
                               Map{{"c", oldId}})) {
      const Value licenceId = licence.get("softwareLicenseId", Value());
      for (auto& r : mig_take(m, "LICENSE_ON_CLIENT", "softwareLicenseId", licenceId, licenceId))
        used.push_back(std::move(r));
      for (auto& r : mig_take(m, "SOFTWARE_LICENSE_TO_LICENSE_POOL", "softwareLicenseId", licenceId,
                              licenceId))
        links.push_back(std::move(r));
      licence.set("licenseContractId", Value(newId));
      licences.push_back(std::move(licence));
    }
    m.exec("DELETE FROM `SOFTWARE_LICENSE` WHERE `licenseContractId` = :c", Map{{"c", oldId}});
    m.exec("DELETE FROM `LICENSE_CONTRACT` WHERE `licenseContractId` = :c", Map{{"c", oldId}});
    Row renamed = contract;
    renamed.set("licenseContractId", Value(newId));
    m.db.insert(m.s, "LICENSE_CONTRACT", renamed);
    mig_put(m, "SOFTWARE_LICENSE", licences);
    mig_put(m, "SOFTWARE_LICENSE_TO_LICENSE_POOL", links);
    mig_put(m, "LICENSE_ON_CLIENT", used);
  }
}

void mig_licence_pools(Migration& m) {
  for (const auto& pool : m.rows("SELECT * FROM `LICENSE_POOL`")) {
    const Value oldId = pool.get("licensePoolId", Value());
    const std::string text = mig_text(oldId);
    const std::string newId = vemocommon::types::forceLicensePoolId(Value(mig_trim(text)));
    if (newId == text) continue;
    mig_log().warning("Changing license pool id '%s' to '%s'", text, newId);
    const Value to(newId);
    auto audit = mig_take(m, "AUDIT_SOFTWARE_TO_LICENSE_POOL", "licensePoolId", oldId, to);
    auto products = mig_take(m, "PRODUCT_ID_TO_LICENSE_POOL", "licensePoolId", oldId, to);
    auto used = mig_take(m, "LICENSE_ON_CLIENT", "licensePoolId", oldId, to);
    auto links = mig_take(m, "SOFTWARE_LICENSE_TO_LICENSE_POOL", "licensePoolId", oldId, to);
    m.exec("DELETE FROM `LICENSE_POOL` WHERE `licensePoolId` = :p", Map{{"p", oldId}});
    Row renamed = pool;
    renamed.set("licensePoolId", to);
    m.db.insert(m.s, "LICENSE_POOL", renamed);
    mig_put(m, "AUDIT_SOFTWARE_TO_LICENSE_POOL", audit);
    mig_put(m, "PRODUCT_ID_TO_LICENSE_POOL", products);
    mig_put(m, "SOFTWARE_LICENSE_TO_LICENSE_POOL", links);
    mig_put(m, "LICENSE_ON_CLIENT", used);
  }
}

void mig_software_licences(Migration& m) {
  for (const auto& licence : m.rows("SELECT * FROM `SOFTWARE_LICENSE`")) {
    const Value oldId = licence.get("softwareLicenseId", Value());
    const std::string newId = vemocommon::types::forceSoftwareLicenseId(oldId);
    if (newId == mig_text(oldId)) continue;
    mig_log().warning("Changing software license id '%s' to '%s'", mig_text(oldId), newId);
    const Value to(newId);
    auto used = mig_take(m, "LICENSE_ON_CLIENT", "softwareLicenseId", oldId, to);
    auto links = mig_take(m, "SOFTWARE_LICENSE_TO_LICENSE_POOL", "softwareLicenseId", oldId, to);
    m.exec("DELETE FROM `SOFTWARE_LICENSE` WHERE `softwareLicenseId` = :l", Map{{"l", oldId}});
    Row renamed = licence;
    renamed.set("softwareLicenseId", to);
    m.db.insert(m.s, "SOFTWARE_LICENSE", renamed);
    mig_put(m, "SOFTWARE_LICENSE_TO_LICENSE_POOL", links);
    mig_put(m, "LICENSE_ON_CLIENT", used);
  }
}

bool mig_starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A foreign key as the catalogue holds it, to be dropped and made again around a change the
// server refuses while the key stands (even with the checks off): a change of a column it names,
// on either side, or of the character set of such a column.
struct ForeignKey {
  std::string name, table, parent, update, del;
  std::vector<std::string> columns, parentColumns;
};

// The keys whose constraint is listed in KEY_COLUMN_USAGE by `condition` (over the alias k,
// with :db bound to the database), each with all its columns in order and its rules.
std::vector<ForeignKey> mig_foreign_keys(Migration& m, const std::string& condition, Map params) {
  params.set("db", Value(m.db.database()));
  std::vector<ForeignKey> keys;
  for (const auto& r :
       m.rows("SELECT DISTINCT k.CONSTRAINT_NAME AS name, k.TABLE_NAME AS child FROM "
              "information_schema.KEY_COLUMN_USAGE k WHERE k.TABLE_SCHEMA = :db AND "
              "k.REFERENCED_TABLE_NAME IS NOT NULL AND (" +
                  condition + ") ORDER BY child, name",
              params)) {
    ForeignKey key;
    key.name = mig_text(r.get("name", Value()));
    key.table = mig_text(r.get("child", Value()));
    const Map one{{"db", Value(m.db.database())}, {"t", Value(key.table)}, {"n", Value(key.name)}};
    for (const auto& c :
         m.rows("SELECT COLUMN_NAME AS c, REFERENCED_TABLE_NAME AS p, REFERENCED_COLUMN_NAME AS pc "
                "FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = :db AND TABLE_NAME "
                "= :t AND CONSTRAINT_NAME = :n ORDER BY ORDINAL_POSITION",
                one)) {
      key.columns.push_back(mig_text(c.get("c", Value())));
      key.parent = mig_text(c.get("p", Value()));
      key.parentColumns.push_back(mig_text(c.get("pc", Value())));
    }
    for (const auto& c :
         m.rows("SELECT UPDATE_RULE AS u, DELETE_RULE AS d FROM "
                "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = :db AND "
                "TABLE_NAME = :t AND CONSTRAINT_NAME = :n",
                one)) {
      key.update = mig_text(c.get("u", Value()));
      key.del = mig_text(c.get("d", Value()));
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

void mig_drop_key(Migration& m, const ForeignKey& key) {
  m.exec("ALTER TABLE " + mig_q(key.table) + " DROP FOREIGN KEY " + mig_q(key.name));
}

void mig_make_key(Migration& m, const ForeignKey& key) {
  // The rules as the catalogue words them; anything else is not written back.
  const auto rule = [](const std::string& r) {
    for (const char* known : {"RESTRICT", "CASCADE", "SET NULL", "NO ACTION", "SET DEFAULT"})
      if (r == known) return r;
    return std::string("RESTRICT");
  };
  const auto list = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + mig_q(n);
    return out;
  };
  m.exec("ALTER TABLE " + mig_q(key.table) + " ADD CONSTRAINT " + mig_q(key.name) +
         " FOREIGN KEY (" + list(key.columns) + ") REFERENCES " + mig_q(key.parent) + " (" +
         list(key.parentColumns) + ") ON DELETE " + rule(key.del) + " ON UPDATE " +
         rule(key.update));
}

// Changes a column's definition, its foreign keys dropped for the change and made again.
void mig_alter_column(Migration& m, const std::string& table, const std::string& column,
                      const std::string& definition) {
  const auto keys = mig_foreign_keys(
      m,
      "(k.TABLE_NAME = :t AND k.COLUMN_NAME = :c) OR (k.REFERENCED_TABLE_NAME = :t AND "
      "k.REFERENCED_COLUMN_NAME = :c)",
      Map{{"t", Value(table)}, {"c", Value(column)}});
  for (const auto& key : keys) mig_drop_key(m, key);
  m.exec("ALTER TABLE " + mig_q(table) + " MODIFY COLUMN " + mig_q(column) + " " + definition);
  for (const auto& key : keys) mig_make_key(m, key);
}

// Every table in utf8, as the later steps and the storage expect. The server converts no column
// that a foreign key names, so every key is dropped for the conversion and made again after it.
// When a conversion fails, the tables converted so far go back to their former character set
// and the keys are made again: the database is as it was, and the set can run again.
void mig_convert_to_utf8(Migration& m, const std::vector<std::string>& tables) {
  std::map<std::string, std::pair<std::string, std::string>> former;  // charset, collation
  for (const auto& r :
       m.rows("SELECT t.TABLE_NAME AS t, c.CHARACTER_SET_NAME AS cs, t.TABLE_COLLATION AS co FROM "
              "information_schema.TABLES t JOIN information_schema.COLLATION_CHARACTER_SET_"
              "APPLICABILITY c ON c.COLLATION_NAME = t.TABLE_COLLATION WHERE t.TABLE_SCHEMA = :db",
              Map{{"db", Value(m.db.database())}}))
    former[mig_text(r.get("t", Value()))] = {mig_text(r.get("cs", Value())),
                                             mig_text(r.get("co", Value()))};
  const auto keys = mig_foreign_keys(m, "1 = 1", {});
  for (const auto& key : keys) mig_drop_key(m, key);
  std::vector<std::string> converted;
  try {
    for (const auto& table : tables) {
      mig_log().debug("Found table %s", table);
      m.exec("ALTER TABLE " + mig_q(table) +
             " CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci");
      converted.push_back(table);
    }
  } catch (const std::exception& e) {
    mig_log().error("Converting the tables to utf8 failed, restoring them: %s", e.what());
    // Names from the catalogue only, and only such as a character set or collation can have.
    const auto plain = [](const std::string& name) {
      return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      });
    };
    for (auto it = converted.rbegin(); it != converted.rend(); ++it) {
      const auto was = former.find(*it);
      if (was == former.end() || !plain(was->second.first) || !plain(was->second.second)) continue;
      try {
        m.exec("ALTER TABLE " + mig_q(*it) + " CONVERT TO CHARACTER SET " + was->second.first +
               " COLLATE " + was->second.second);
      } catch (const std::exception& back) {
        mig_log().error("Failed to restore the character set of table %s: %s", *it, back.what());
      }
    }
    for (const auto& key : keys) {
      try {
        mig_make_key(m, key);
      } catch (const std::exception& again) {
        mig_log().error("Failed to make foreign key %s of table %s again: %s", key.name, key.table,
                        again.what());
      }
    }
    throw;
  }
  for (const auto& key : keys) mig_make_key(m, key);
}

}  // namespace

std::vector<TableColumn> getTableColumns(MySQL& database, Session& session,
                                         const std::string& tableName) {
  std::vector<TableColumn> out;
  database.forEachRow(session, "SHOW COLUMNS FROM " + mig_q(tableName), {}, [&](Statement& s) {
    out.push_back({mig_text(s.column(0)), mig_text(s.column(1))});
    return true;
  });
  return out;
}

void disableForeignKeyChecks(MySQL& database, Session& session,
                             const std::function<void()>& steps) {
  database.execute(session, "SET SESSION FOREIGN_KEY_CHECKS = 0");
  mig_log().debug("Disabled FOREIGN_KEY_CHECKS for session.");
  try {
    steps();
  } catch (...) {
    database.execute(session, "SET SESSION FOREIGN_KEY_CHECKS = 1");
    mig_log().debug("Enabled FOREIGN_KEY_CHECKS for session.");
    throw;
  }
  database.execute(session, "SET SESSION FOREIGN_KEY_CHECKS = 1");
  mig_log().debug("Enabled FOREIGN_KEY_CHECKS for session.");
}

std::optional<int64_t> readSchemaVersion(MySQL& database, Session& session) {
  try {
    database.execute(session,
                     "DELETE FROM `VEMO_SCHEMA` WHERE `updateEnded` IS NULL OR `updateEnded` = "
                     "'0000-00-00 00:00:00'");
    const auto rows = database.getRows(session,
                                       "SELECT `version`, `updateStarted`, `updateEnded` FROM "
                                       "`VEMO_SCHEMA` ORDER BY `version` DESC");
    if (rows.empty()) throw BackendUpdateError("No schema version recorded");
    const List& row = rows.front();
    const bool started = !row[1].is_null();
    const bool ended = !row[2].is_null() && mig_text(row[2]) != "0000-00-00 00:00:00";
    if (started && ended) return row[0].as_int();
    if (started) {
      const DatabaseMigrationUnfinishedError error("Migration to version " + mig_text(row[0]) +
                                                   " started at " + mig_text(row[1]) +
                                                   " but no end time found.");
      mig_log().warning("Migration probably gone wrong: %s", error.text());
      throw error;
    }
    throw BackendUpdateError("Schema version " + mig_text(row[0]) + " has no start time");
  } catch (const DatabaseMigrationUnfinishedError&) {
    throw;
  } catch (const std::exception& e) {
    mig_log().warning("Reading database schema version failed: %s", vemocommon::error_text(e));
    return std::nullopt;
  }
}

void updateSchemaVersion(MySQL& database, Session& session, int64_t version,
                         const std::function<void()>& migration) {
  mig_log().notice("Migrating to schema version %s...", version);
  database.execute(session, "INSERT INTO `VEMO_SCHEMA` (`version`) VALUES (:version)",
                   Map{{"version", Value(version)}});
  // The row stays, unfinished, whatever the migration does.
  session.commit();
  migration();
  database.execute(session,
                   "UPDATE `VEMO_SCHEMA` SET `updateEnded` = CURRENT_TIMESTAMP WHERE `version` = "
                   ":version",
                   Map{{"version", Value(version)}});
  session.commit();
  mig_log().notice("Migration to schema version %s successful", version);
}

void _process_vemo42_migrations(MySQL& database, Session& session) {
  Migration m{database, session};
  mig_log().info("Dropping table BOOT_CONFIGURATION.");
  m.exec("DROP TABLE IF EXISTS `BOOT_CONFIGURATION`");
  mig_log().info("Adding index on table PRODUCT_PROPERTY_VALUE.");
  if (!m.indexNames("PRODUCT_PROPERTY_VALUE").contains("index_product_property_value"))
    m.exec(
        "CREATE INDEX `index_product_property_value` ON `PRODUCT_PROPERTY_VALUE` "
        "(`productId`, `propertyId`, `productVersion`, `packageVersion`)");
  const auto host = m.columnNames("HOST");
  const auto hostHas = [&](const char* c) {
    return std::find(host.begin(), host.end(), c) != host.end();
  };
  if (!hostHas("workbenchLocalUrl")) {
    mig_log().info("Adding column 'workbenchLocalUrl' on table HOST.");
    m.exec("ALTER TABLE `HOST` ADD `workbenchLocalUrl` varchar(128)");
  }
  if (!hostHas("workbenchRemoteUrl")) {
    mig_log().info("Adding column 'workbenchRemoteUrl' on table HOST.");
    m.exec("ALTER TABLE `HOST` ADD `workbenchRemoteUrl` varchar(255)");
  }
  mig_log().info("Correcting length of column 'groupId' on table OBJECT_TO_GROUP");
  mig_alter_column(m, "OBJECT_TO_GROUP", "groupId", "varchar(255) NOT NULL");
  mig_log().info("Correcting length of column 'inventoryNumber' on table HOST");
  // A server in strict mode refuses NOT NULL over rows without a number: they get the default
  // first, as a lenient server would give it.
  m.exec("UPDATE `HOST` SET `inventoryNumber` = '' WHERE `inventoryNumber` IS NULL");
  m.exec("ALTER TABLE `HOST` MODIFY COLUMN `inventoryNumber` varchar(64) NOT NULL DEFAULT ''");
  mig_log().info("Changing the type of SOFTWARE_CONFIG.config_id to bigint");
  m.exec("ALTER TABLE `SOFTWARE_CONFIG` MODIFY COLUMN `config_id` bigint NOT NULL AUTO_INCREMENT");
  mig_log().info("Changing the type of SOFTWARE_CONFIG.config_id to bigint");
  mig_log().info("Adding productId index on PRODUCT and WINDOWS_SOFTWARE_ID_TO_PRODUCT");
  for (const char* table : {"WINDOWS_SOFTWARE_ID_TO_PRODUCT", "PRODUCT"})
    if (!m.indexNames(table).contains("index_productId"))
      m.exec("CREATE INDEX `index_productId` ON " + mig_q(table) + " (`productId`)");
  mig_log().info("Correcting length of column 'ipAddress' on table Host");
  m.exec("ALTER TABLE `HOST` MODIFY COLUMN `ipAddress` varchar(255)");
}

void _fixLengthOfLicenseKeys(MySQL& database, Session& session) {
  Migration m{database, session};
  for (const char* table :
       {"LICENSE_ON_CLIENT", "SOFTWARE_CONFIG", "SOFTWARE_LICENSE_TO_LICENSE_POOL"}) {
    const std::string type = mig_lower(m.columnType(table, "licenseKey"));
    if (!mig_starts(type, "varchar(") || type.back() != ')')
      throw BackendUpdateError(std::string("Column 'licenseKey' on table '") + table +
                               "' is no varchar: '" + type + "'");
    if (type == "varchar(1024)") continue;
    mig_log().info("Fixing length of 'licenseKey' column on table '%s'", table);
    m.exec("ALTER TABLE " + mig_q(table) + " MODIFY COLUMN `licenseKey` VARCHAR(1024)");
  }
}

void _processVemo40migrations(MySQL& mysql, Session& session) {
  Migration m{mysql, session};
  // 1. First look, with every table in utf8.
  Layout first;
  const auto tables = m.tables();
  // The keys stood before and the rows are the same: making them again checks nothing.
  disableForeignKeyChecks(mysql, session, [&] { mig_convert_to_utf8(m, tables); });
  for (const auto& table : tables) first[table] = m.columnNames(table);
  // 2.-6. The 3.3 layout: numeric ids that 3.4 replaced by the names.
  if (mig_has(first, "HOST", "host_id")) {
    mig_log().info("Updating database table HOST from vemo 3.3 to 3.4");
    mig_log().info("Updating table SOFTWARE_CONFIG");
    m.exec(
        "ALTER TABLE `SOFTWARE_CONFIG` ADD `hostId` varchar(50) NOT NULL, ADD `softwareId` "
        "varchar(100) NOT NULL");
    mig_fill_from(m, "SOFTWARE_CONFIG", "hostId", "HOST", "hostId", "host_id");
    mig_fill_from(m, "SOFTWARE_CONFIG", "softwareId", "SOFTWARE", "softwareId", "software_id");
    m.exec("ALTER TABLE `SOFTWARE_CONFIG` DROP `host_id`, DROP `software_id`");
    m.exec("ALTER TABLE `SOFTWARE_CONFIG` DEFAULT CHARACTER SET utf8");
    m.exec("ALTER TABLE `SOFTWARE_CONFIG` ENGINE = InnoDB");
  }
  for (const auto& [table, columns] : first) {
    if (!mig_starts(table, "HARDWARE_CONFIG") || !mig_has(first, table, "host_id")) continue;
    mig_log().info("Updating database table %s from vemo 3.3 to 3.4", table);
    mig_host_id_33(m, table);
  }
  if (mig_has(first, "HARDWARE_INFO", "host_id")) {
    mig_log().info("Updating database table HARDWARE_INFO from vemo 3.3 to 3.4");
    mig_log().info("Updating table HARDWARE_INFO");
    mig_host_id_33(m, "HARDWARE_INFO");
  }
  if (mig_has(first, "SOFTWARE", "software_id")) {
    mig_log().info("Updating database table SOFTWARE from vemo 3.3 to 3.4");
    mig_log().info("Updating table SOFTWARE");
    mig_dedupe(m, "SOFTWARE", "softwareId", "software_id");
    m.exec("ALTER TABLE `SOFTWARE` DROP `software_id`");
    m.exec("ALTER TABLE `SOFTWARE` ADD PRIMARY KEY (`softwareId`)");
  }
  if (mig_has(first, "HOST", "host_id")) {
    mig_log().info("Updating database table HOST from vemo 3.3 to 3.4");
    mig_log().info("Updating table HOST");
    mig_dedupe(m, "HOST", "hostId", "host_id");
    m.exec("ALTER TABLE `HOST` DROP `host_id`");
    m.exec("ALTER TABLE `HOST` ADD PRIMARY KEY (`hostId`)");
    m.exec(
        "ALTER TABLE `HOST` ADD `type` varchar(20), ADD `description` varchar(100), ADD "
        "`notes` varchar(500), ADD `hardwareAddress` varchar(17), ADD `lastSeen` TIMESTAMP "
        "NOT NULL DEFAULT CURRENT_TIMESTAMP");
    m.exec("ALTER TABLE `HOST` DEFAULT CHARACTER SET utf8");
    m.exec("ALTER TABLE `HOST` ENGINE = InnoDB");
    m.exec("UPDATE `HOST` SET `type` = 'VEMO_CLIENT' WHERE `hostId` != ''");
  }
  // 7. Second look.
  Layout second;
  for (const auto& table : m.tables()) second[table] = m.columnNames(table);
  // 8. The 3.4 layout of HOST.
  if (second.contains("HOST") && !mig_has(second, "HOST", "depotLocalUrl")) {
    mig_log().info("Updating database table HOST from vemo 3.4 to 4.0");
    mig_log().info("Updating table HOST");
    m.exec(
        "ALTER TABLE `HOST` MODIFY `hostId` varchar(255) NOT NULL, MODIFY `type` varchar(30), "
        "ADD `ipAddress` varchar(15), ADD `inventoryNumber` varchar(30), ADD `created` "
        "TIMESTAMP NULL, ADD `vemoHostKey` varchar(32), ADD `oneTimePassword` varchar(32), "
        "ADD `maxBandwidth` int, ADD `depotLocalUrl` varchar(128), ADD `depotRemoteUrl` "
        "varchar(255), ADD `depotWebdavUrl` varchar(255), ADD `repositoryLocalUrl` "
        "varchar(128), ADD `repositoryRemoteUrl` varchar(255), ADD `networkAddress` "
        "varchar(31), ADD `isMasterDepot` bool, ADD `masterDepotId` varchar(255)");
    m.exec("UPDATE `HOST` SET `type` = 'VemoClient' WHERE `type` = 'VEMO_CLIENT'");
    for (const char* column : {"description", "notes", "hardwareAddress"})
      m.exec("UPDATE `HOST` SET " + mig_q(column) + " = NULL WHERE " + mig_q(column) + " = 'None'");
    m.exec("ALTER TABLE `HOST` ADD INDEX `index_host_type` (`type`)");
  }
  // 9. Hardware tables.
  for (const auto& [table, columns] : second) {
    if (mig_starts(table, "HARDWARE_DEVICE") && mig_has(second, table, "vendorId")) {
      mig_log().info("Updating database table %s", table);
      m.exec("UPDATE " + mig_q(table) +
             " SET `vendorId` = NULL WHERE `vendorId` IN ('NDIS', 'SSTP', 'AGIL', 'L2TP', "
             "'PPTP', 'PPPO', 'PTIM')");
      static const std::pair<const char*, const char*> ids[] = {
          {"vendorId", "Dropping bad vendorId '%s'"},
          {"subsystemVendorId", "Dropping bad subsystemVendorId id '%s'"},
          {"deviceId", "Dropping bad deviceId '%s'"},
          {"subsystemDeviceId", "Dropping bad subsystemDeviceId '%s'"}};
      std::vector<std::pair<const char*, const char*>> present;
      for (const auto& id : ids)
        if (mig_has(second, table, id.first)) present.push_back(id);
      for (const auto& [column, warning] : present)
        m.exec("UPDATE " + mig_q(table) + " SET " + mig_q(column) + " = NULL WHERE " +
               mig_q(column) + " = '' OR " + mig_q(column) + " = 'None'");
      for (const auto& [column, warning] : present) {
        for (const auto& r : m.rows("SELECT DISTINCT " + mig_q(column) + " AS id FROM " +
                                    mig_q(table) + " WHERE " + mig_q(column) + " IS NOT NULL")) {
          const std::string value = mig_text(r.get("id", Value()));
          if (mig_is_hardware_id(value)) continue;
          mig_log().warning(warning, value);
          m.exec("UPDATE " + mig_q(table) + " SET " + mig_q(column) + " = NULL WHERE " +
                     mig_q(column) + " = :v",
                 Map{{"v", Value(value)}});
        }
      }
    } else if (mig_starts(table, "HARDWARE_CONFIG") && mig_has(second, table, "audit_lastseen")) {
      mig_log().info("Updating database table %s from vemo 3.4 to 4.0", table);
      m.exec("ALTER TABLE " + mig_q(table) +
             " CHANGE `audit_firstseen` `firstseen` TIMESTAMP NOT NULL DEFAULT "
             "CURRENT_TIMESTAMP, CHANGE `audit_lastseen` `lastseen` TIMESTAMP NOT NULL DEFAULT "
             "CURRENT_TIMESTAMP, CHANGE `audit_state` `state` TINYINT NOT NULL");
    }
  }
  // 10. Licences used by hosts become licences on clients.
  if (second.contains("LICENSE_USED_BY_HOST")) {
    mig_log().info("Updating table LICENSE_USED_BY_HOST to LICENSE_ON_CLIENT");
    m.exec(
        "CREATE TABLE `LICENSE_ON_CLIENT` (`license_on_client_id` int NOT NULL "
        "AUTO_INCREMENT, `softwareLicenseId` VARCHAR(100) NOT NULL, `licensePoolId` "
        "VARCHAR(100) NOT NULL, `clientId` varchar(255), `licenseKey` VARCHAR(100), `notes` "
        "VARCHAR(1024), PRIMARY KEY (`license_on_client_id`), FOREIGN KEY "
        "(`softwareLicenseId`, `licensePoolId`) REFERENCES `SOFTWARE_LICENSE_TO_LICENSE_POOL` "
        "(`softwareLicenseId`, `licensePoolId`)) ENGINE=InnoDB DEFAULT CHARSET=utf8");
    m.exec("CREATE INDEX `index_license_on_client_clientId` ON `LICENSE_ON_CLIENT` (`clientId`)");
    for (const auto& r : m.rows("SELECT * FROM `LICENSE_USED_BY_HOST`")) {
      if (mig_text(r.get("softwareLicenseId", Value())).empty()) continue;
      Map row{{"softwareLicenseId", r.get("softwareLicenseId", Value())},
              {"licensePoolId", r.get("licensePoolId", Value())},
              {"clientId", r.get("hostId", Value())}};
      for (const char* column : {"licenseKey", "notes"})
        if (const Value* v = r.find(column)) row.set(column, *v);
      mysql.insert(session, "LICENSE_ON_CLIENT", row);
    }
    m.exec("DROP TABLE `LICENSE_USED_BY_HOST`");
  }
  // 11. Software by name and version instead of its Windows id.
  if (second.contains("SOFTWARE") && !mig_has(second, "SOFTWARE", "name")) {
    mig_log().info("Updating database table SOFTWARE from vemo 3.4 to 4.0");
    mig_log().info("Updating table SOFTWARE");
    m.exec(
        "ALTER TABLE `SOFTWARE` ADD `name` varchar(100) NOT NULL, ADD `version` varchar(100) "
        "NOT NULL, ADD `subVersion` varchar(100) NOT NULL, ADD `language` varchar(10) NOT "
        "NULL, ADD `architecture` varchar(3) NOT NULL, ADD `windowsSoftwareId` varchar(100) "
        "NOT NULL, ADD `windowsDisplayName` varchar(100) NOT NULL, ADD "
        "`windowsDisplayVersion` varchar(100) NOT NULL, ADD `type` varchar(30) NOT NULL");
    std::set<std::pair<std::string, std::string>> given;
    for (const auto& r :
         m.rows("SELECT `softwareId`, `displayName`, `displayVersion` FROM `SOFTWARE`")) {
      const Value softwareId = r.get("softwareId", Value());
      const Value displayName = r.get("displayName", Value());
      const Value displayVersion = r.get("displayVersion", Value());
      const std::string name =
          mig_text(displayName).empty() ? mig_text(softwareId) : mig_text(displayName);
      const std::string version = mig_text(displayVersion);
      if (!given.emplace(name, version).second) {
        mig_log().warning("Skipping duplicate: %s", mig_text(softwareId));
        m.exec("DELETE FROM `SOFTWARE` WHERE `softwareId` = :id", Map{{"id", softwareId}});
        continue;
      }
      Map values{{"type", Value("AuditSoftware")}, {"windowsSoftwareId", softwareId}};
      if (!displayName.is_null()) values.set("windowsDisplayName", displayName);
      if (!displayVersion.is_null()) values.set("windowsDisplayVersion", displayVersion);
      values.set("architecture", Value("x86"));
      values.set("language", Value(""));
      values.set("subVersion", Value(""));
      values.set("name", Value(name));
      values.set("version", Value(version));
      mysql.update(session, "SOFTWARE", BoundSQL{"`softwareId` = :__id", Map{{"__id", softwareId}}},
                   values);
    }
    m.exec(
        "ALTER TABLE `SOFTWARE` DROP PRIMARY KEY, ADD PRIMARY KEY (`name`, `version`, "
        "`subVersion`, `language`, `architecture`)");
    std::string drops;
    for (const char* column :
         {"softwareId", "displayName", "displayVersion", "uninstallString", "binaryName"})
      if (mig_has(second, "SOFTWARE", column))
        drops += (drops.empty() ? " DROP " : ", DROP ") + mig_q(column);
    if (!drops.empty()) m.exec("ALTER TABLE `SOFTWARE`" + drops);
    m.exec(
        "ALTER TABLE `SOFTWARE` ADD INDEX `index_software_windowsSoftwareId` "
        "(`windowsSoftwareId`), ADD INDEX `index_software_type` (`type`)");
  }
  // 12. Software on clients by name and version.
  if (second.contains("SOFTWARE_CONFIG") && !mig_has(second, "SOFTWARE_CONFIG", "clientId")) {
    mig_log().info("Updating database table SOFTWARE_CONFIG from vemo 3.4 to 4.0");
    mig_log().info("Updating table SOFTWARE_CONFIG");
    m.exec(
        "ALTER TABLE `SOFTWARE_CONFIG` CHANGE `hostId` `clientId` varchar(255) NOT NULL, ADD "
        "`name` varchar(100) NOT NULL, ADD `version` varchar(100) NOT NULL, ADD `subVersion` "
        "varchar(100) NOT NULL, ADD `language` varchar(10) NOT NULL, ADD `architecture` "
        "varchar(3) NOT NULL, ADD `uninstallString` varchar(200), ADD `binaryName` "
        "varchar(100), CHANGE `audit_firstseen` `firstseen` TIMESTAMP NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP, CHANGE `audit_lastseen` `lastseen` TIMESTAMP NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP, CHANGE `audit_state` `state` TINYINT NOT NULL, ADD `licenseKey` "
        "varchar(100), ADD INDEX `index_software_config_clientId` (`clientId`), ADD INDEX "
        "`index_software_config_nvsla` (`name`, `version`, `subVersion`, `language`, "
        "`architecture`)");
    m.exec(
        "UPDATE `SOFTWARE_CONFIG` JOIN `SOFTWARE` ON `SOFTWARE`.`windowsSoftwareId` = "
        "`SOFTWARE_CONFIG`.`softwareId` SET `SOFTWARE_CONFIG`.`name` = `SOFTWARE`.`name`, "
        "`SOFTWARE_CONFIG`.`version` = `SOFTWARE`.`version`, `SOFTWARE_CONFIG`.`subVersion` = "
        "`SOFTWARE`.`subVersion`, `SOFTWARE_CONFIG`.`architecture` = `SOFTWARE`.`architecture`");
    m.exec("DELETE FROM `SOFTWARE_CONFIG` WHERE `name` = ''");
    m.exec("ALTER TABLE `SOFTWARE_CONFIG` DROP `softwareId`");
  }
  // 13.-15. Licence tables with their types.
  if (second.contains("LICENSE_CONTRACT") && !mig_has(second, "LICENSE_CONTRACT", "type")) {
    mig_log().info("Updating database table LICENSE_CONTRACT from vemo 3.4 to 4.0");
    m.exec(
        "ALTER TABLE `LICENSE_CONTRACT` ADD `type` varchar(30) NOT NULL, ADD `description` "
        "varchar(100) NOT NULL, MODIFY `conclusionDate` TIMESTAMP NULL DEFAULT NULL, MODIFY "
        "`notificationDate` TIMESTAMP NULL DEFAULT NULL, MODIFY `expirationDate` TIMESTAMP "
        "NULL DEFAULT NULL");
    m.exec("UPDATE `LICENSE_CONTRACT` SET `type` = 'LicenseContract'");
    m.exec("ALTER TABLE `LICENSE_CONTRACT` ADD INDEX `index_license_contract_type` (`type`)");
  }
  if (second.contains("SOFTWARE_LICENSE") && !mig_has(second, "SOFTWARE_LICENSE", "type")) {
    mig_log().info("Updating database table SOFTWARE_LICENSE from vemo 3.4 to 4.0");
    m.exec(
        "ALTER TABLE `SOFTWARE_LICENSE` ADD `type` varchar(30) NOT NULL, MODIFY "
        "`expirationDate` TIMESTAMP NOT NULL DEFAULT '1970-01-01 00:00:01', MODIFY "
        "`boundToHost` varchar(255)");
    for (const auto& [from, to] : std::vector<std::pair<const char*, const char*>>{
             {"RETAIL", "RetailSoftwareLicense"},
             {"OEM", "OEMSoftwareLicense"},
             {"VOLUME", "VolumeSoftwareLicense"},
             {"CONCURRENT", "ConcurrentSoftwareLicense"}})
      m.exec("UPDATE `SOFTWARE_LICENSE` SET `type` = :to WHERE `licenseType` = :from",
             Map{{"to", Value(to)}, {"from", Value(from)}});
    m.exec("ALTER TABLE `SOFTWARE_LICENSE` DROP `licenseType`");
    m.exec(
        "ALTER TABLE `SOFTWARE_LICENSE` ADD INDEX `index_software_license_type` (`type`), ADD "
        "INDEX `index_software_license_boundToHost` (`boundToHost`)");
  }
  if (second.contains("LICENSE_POOL") && !mig_has(second, "LICENSE_POOL", "type")) {
    mig_log().info("Updating database table LICENSE_POOL from vemo 3.4 to 4.0");
    m.exec("ALTER TABLE `LICENSE_POOL` ADD `type` varchar(30) NOT NULL");
    m.exec("UPDATE `LICENSE_POOL` SET `type` = 'LicensePool'");
    m.exec("ALTER TABLE `LICENSE_POOL` ADD INDEX `index_license_pool_type` (`type`)");
  }
  // 16. Pools of Windows software ids become pools of audit software.
  if (second.contains("WINDOWS_SOFTWARE_ID_TO_LICENSE_POOL")) {
    mig_log().info(
        "Updating table WINDOWS_SOFTWARE_ID_TO_LICENSE_POOL to AUDIT_SOFTWARE_TO_LICENSE_POOL");
    m.exec(
        "CREATE TABLE `AUDIT_SOFTWARE_TO_LICENSE_POOL` (`licensePoolId` VARCHAR(100) NOT "
        "NULL, `name` varchar(100) NOT NULL, `version` varchar(100) NOT NULL, `subVersion` "
        "varchar(100) NOT NULL, `language` varchar(10) NOT NULL, `architecture` varchar(3) NOT "
        "NULL, PRIMARY KEY (`name`, `version`, `subVersion`, `language`, `architecture`), "
        "FOREIGN KEY (`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`)) "
        "ENGINE=InnoDB DEFAULT CHARSET=utf8");
    for (const auto& r : m.rows("SELECT `licensePoolId`, `windowsSoftwareId` FROM "
                                "`WINDOWS_SOFTWARE_ID_TO_LICENSE_POOL`")) {
      const auto software = m.rows(
          "SELECT `name`, `version`, `subVersion`, `language`, `architecture` FROM `SOFTWARE` "
          "WHERE `windowsSoftwareId` = :w LIMIT 1",
          Map{{"w", r.get("windowsSoftwareId", Value())}});
      if (software.empty()) continue;
      Map row = software.front();
      row.set("licensePoolId", r.get("licensePoolId", Value()));
      mysql.insert(session, "AUDIT_SOFTWARE_TO_LICENSE_POOL", row);
    }
    m.exec("DROP TABLE `WINDOWS_SOFTWARE_ID_TO_LICENSE_POOL`");
  }
  // 17.-19. Licence ids in their normal form.
  mig_licence_contracts(m);
  mig_licence_pools(m);
  mig_software_licences(m);
  // 20. Product ids of every table as wide as the products'.
  disableForeignKeyChecks(mysql, session, [&] {
    mig_log().info("Updating productId Columns");
    for (const auto& table : m.tables())
      for (const auto& column : getTableColumns(mysql, session, table)) {
        if (mig_lower(column.name).find("productid") == std::string::npos ||
            column.type == "varchar(255)")
          continue;
        mig_log().debug("ALTER TABLE for Table: '%s' and Column: '%s'", table, column.name);
        mig_alter_column(m, table, column.name, "VARCHAR(255)");
      }
  });
  // 21., 22.
  mig_log().info("Updating field 'description' on table %s", std::string("PRODUCT_PROPERTY"));
  m.exec("ALTER TABLE `PRODUCT_PROPERTY` MODIFY COLUMN `description` TEXT");
  if (second.contains("HOST")) {
    mig_log().info("Fixing DEFAULT for colum 'created' on table HOST");
    m.exec("ALTER TABLE `HOST` MODIFY COLUMN `created` TIMESTAMP DEFAULT CURRENT_TIMESTAMP");
  }
  // 23. Depot and host ids as wide as host ids.
  disableForeignKeyChecks(mysql, session, [&] {
    for (const auto& [table, columns] : second) {
      const char* column = table == "PRODUCT_ON_DEPOT"            ? "depotId"
                           : mig_starts(table, "HARDWARE_CONFIG") ? "hostId"
                                                                  : nullptr;
      if (!column) continue;
      const std::string type = m.columnType(table, column);
      if (type.empty() || mig_lower(type) == "varchar(255)") continue;
      mig_log().info(std::string("Fixing length of '") + column + "' column on %s", table);
      mig_alter_column(m, table, column, "VARCHAR(255) NOT NULL");
    }
  });
  // 24.
  _fixLengthOfLicenseKeys(mysql, session);
}

void updateMySQLBackend(const std::string& backendConfigFile,
                        const Map& additionalBackendConfiguration) {
  Map config = VEMO::Backend::getBackendConfiguration(backendConfigFile);
  for (const auto& [key, value] : additionalBackendConfiguration) config.set(key, value);
  Map shown = config;
  for (const auto& [key, value] : config)
    if (mig_lower(std::string(key.view())) == "password") {
      vemocommon::logging::secret_filter().add_secrets({mig_text(value)});
      shown.set(key, Value(vemocommon::logging::SECRET_REPLACEMENT_STRING));
    }
  mig_log().info("Current mysql backend config: %s", Value(shown).display());
  {
    MySQL database(config);
    mig_log().notice("Connection to database '%s' on '%s' as user '%s'", database.database(),
                     database.address(), database.username());
    auto scope = database.session();
    Session& session = scope.session();
    auto version = readSchemaVersion(database, session);
    mig_log().debug("Found database schema version %s",
                    version ? Value(*version).display() : std::string("None"));
    if (!version) {
      mig_log().notice("Missing information about database schema. Creating...");
      if (!database.getTables(&session).contains("VEMO_SCHEMA"))
        VEMO::Backend::createSchemaVersionTable(database, session);
      updateSchemaVersion(database, session, 0,
                          [&] { _processVemo40migrations(database, session); });
      version = readSchemaVersion(database, session);
    }
    if (!version || *version < VEMO::Backend::DATABASE_SCHEMA_VERSION) {
      updateSchemaVersion(database, session, VEMO::Backend::DATABASE_SCHEMA_VERSION,
                          [&] { _process_vemo42_migrations(database, session); });
      mig_log().debug("Expected database schema version: %s",
                      VEMO::Backend::DATABASE_SCHEMA_VERSION);
      if (readSchemaVersion(database, session) != VEMO::Backend::DATABASE_SCHEMA_VERSION)
        throw BackendUpdateError("Not all migrations have been run!");
    }
  }
  VEMO::Backend::BackendArgs args;
  args.options = config;
  VEMO::Backend::MySQLBackend backend(args);
  backend.backend_createBase();
  backend.backend_exit();
}

}  // namespace VEMO::Util::Task
