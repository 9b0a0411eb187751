// The tables of the SQL storage, in order of creation, and the creation and removal of the base.
#include <set>

#include "VEMO/Backend/SQL/sql_backend.hpp"
#include "VEMO/Backend/SQL/tracker.hpp"
#include "vemocommon/logging/logging.hpp"

namespace VEMO::Backend {

namespace {

auto& schema_log() { return vemocommon::logging::get_logger("vemo.general"); }

struct TableDef {
  const char* name;
  const char* body;  // columns and keys; "@AI@" stands for the auto-increment keyword
  std::vector<std::pair<const char*, const char*>> indexes;
};

const std::vector<TableDef>& baseTables() {
  static const std::vector<TableDef> tables = {
      {"HOST",
       "`hostId` varchar(255) NOT NULL, `type` varchar(30), `description` varchar(100), "
       "`notes` varchar(500), `hardwareAddress` varchar(17), `ipAddress` varchar(15), "
       "`inventoryNumber` varchar(64), `created` TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
       "`lastSeen` TIMESTAMP DEFAULT CURRENT_TIMESTAMP, `vemoHostKey` varchar(32), "
       "`oneTimePassword` varchar(32), `maxBandwidth` integer, `depotLocalUrl` varchar(128), "
       "`depotRemoteUrl` varchar(255), `depotWebdavUrl` varchar(255), "
       "`repositoryLocalUrl` varchar(128), `repositoryRemoteUrl` varchar(255), "
       "`networkAddress` varchar(31), `isMasterDepot` bool, `masterDepotId` varchar(255), "
       "`workbenchLocalUrl` varchar(128), `workbenchRemoteUrl` varchar(255), "
       "PRIMARY KEY (`hostId`)",
       {{"index_host_type", "`type`"}}},
      {"CONFIG",
       "`configId` varchar(200) NOT NULL, `type` varchar(30) NOT NULL, `description` "
       "varchar(256), `multiValue` bool NOT NULL, `editable` bool NOT NULL, "
       "PRIMARY KEY (`configId`)",
       {{"index_config_type", "`type`"}}},
      {"CONFIG_VALUE",
       "`config_value_id` integer NOT NULL @AI@, `configId` varchar(200) NOT NULL, "
       "`value` TEXT, `isDefault` bool, PRIMARY KEY (`config_value_id`), "
       "FOREIGN KEY (`configId`) REFERENCES `CONFIG` (`configId`)",
       {}},
      {"CONFIG_STATE",
       "`config_state_id` integer NOT NULL @AI@, `configId` varchar(200) NOT NULL, "
       "`objectId` varchar(255) NOT NULL, `values` text, PRIMARY KEY (`config_state_id`)",
       {{"index_config_state_configId", "`configId`"},
        {"index_config_state_objectId", "`objectId`"}}},
      {"PRODUCT",
       "`productId` varchar(255) NOT NULL, `productVersion` varchar(32) NOT NULL, "
       "`packageVersion` varchar(16) NOT NULL, `type` varchar(32) NOT NULL, `name` "
       "varchar(128) NOT NULL, `licenseRequired` varchar(50), `setupScript` varchar(50), "
       "`uninstallScript` varchar(50), `updateScript` varchar(50), `alwaysScript` varchar(50), "
       "`onceScript` varchar(50), `customScript` varchar(50), `userLoginScript` varchar(50), "
       "`priority` integer, `description` TEXT, `advice` TEXT, `pxeConfigTemplate` "
       "varchar(50), `changelog` TEXT, "
       "PRIMARY KEY (`productId`, `productVersion`, `packageVersion`)",
       {{"index_product_type", "`type`"}, {"index_productId", "`productId`"}}},
      {"WINDOWS_SOFTWARE_ID_TO_PRODUCT",
       "`windowsSoftwareId` VARCHAR(100) NOT NULL, `productId` varchar(255) NOT NULL, "
       "PRIMARY KEY (`windowsSoftwareId`, `productId`)",
       {{"index_windows_software_id_to_product_productId", "`productId`"}}},
      {"PRODUCT_ON_DEPOT",
       "`productId` varchar(255) NOT NULL, `productVersion` varchar(32) NOT NULL, "
       "`packageVersion` varchar(16) NOT NULL, `depotId` varchar(255) NOT NULL, "
       "`productType` varchar(16) NOT NULL, `locked` bool, "
       "PRIMARY KEY (`productId`, `depotId`), "
       "FOREIGN KEY (`productId`, `productVersion`, `packageVersion`) REFERENCES `PRODUCT` "
       "(`productId`, `productVersion`, `packageVersion`), "
       "FOREIGN KEY (`depotId`) REFERENCES `HOST` (`hostId`)",
       {{"index_product_on_depot_productType", "`productType`"}}},
      {"PRODUCT_PROPERTY",
       "`productId` varchar(255) NOT NULL, `productVersion` varchar(32) NOT NULL, "
       "`packageVersion` varchar(16) NOT NULL, `propertyId` varchar(200) NOT NULL, "
       "`type` varchar(30) NOT NULL, `description` TEXT, `multiValue` bool NOT NULL, "
       "`editable` bool NOT NULL, "
       "PRIMARY KEY (`productId`, `productVersion`, `packageVersion`, `propertyId`), "
       "FOREIGN KEY (`productId`, `productVersion`, `packageVersion`) REFERENCES `PRODUCT` "
       "(`productId`, `productVersion`, `packageVersion`)",
       {{"index_product_property_type", "`type`"}}},
      {"PRODUCT_PROPERTY_VALUE",
       "`product_property_id` integer NOT NULL @AI@, `productId` varchar(255) NOT NULL, "
       "`productVersion` varchar(32) NOT NULL, `packageVersion` varchar(16) NOT NULL, "
       "`propertyId` varchar(200) NOT NULL, `value` text, `isDefault` bool, "
       "PRIMARY KEY (`product_property_id`), "
       "FOREIGN KEY (`productId`, `productVersion`, `packageVersion`, `propertyId`) REFERENCES "
       "`PRODUCT_PROPERTY` (`productId`, `productVersion`, `packageVersion`, `propertyId`)",
       {{"index_product_property_value",
         "`productId`, `propertyId`, `productVersion`, `packageVersion`"}}},
      {"PRODUCT_DEPENDENCY",
       "`productId` varchar(255) NOT NULL, `productVersion` varchar(32) NOT NULL, "
       "`packageVersion` varchar(16) NOT NULL, `productAction` varchar(16) NOT NULL, "
       "`requiredProductId` varchar(255) NOT NULL, `requiredProductVersion` varchar(32), "
       "`requiredPackageVersion` varchar(16), `requiredAction` varchar(16), "
       "`requiredInstallationStatus` varchar(16), `requirementType` varchar(16), "
       "PRIMARY KEY (`productId`, `productVersion`, `packageVersion`, `productAction`, "
       "`requiredProductId`), "
       "FOREIGN KEY (`productId`, `productVersion`, `packageVersion`) REFERENCES `PRODUCT` "
       "(`productId`, `productVersion`, `packageVersion`)",
       {}},
      {"PRODUCT_ON_CLIENT",
       "`productId` varchar(255) NOT NULL, `clientId` varchar(255) NOT NULL, `productType` "
       "varchar(16) NOT NULL, `targetConfiguration` varchar(16), `installationStatus` "
       "varchar(16), `actionRequest` varchar(16), `actionProgress` varchar(255), "
       "`actionResult` varchar(16), `lastAction` varchar(16), `productVersion` varchar(32), "
       "`packageVersion` varchar(16), `modificationTime` TIMESTAMP, "
       "PRIMARY KEY (`productId`, `clientId`), "
       "FOREIGN KEY (`clientId`) REFERENCES `HOST` (`hostId`)",
       {}},
      {"PRODUCT_PROPERTY_STATE",
       "`product_property_state_id` integer NOT NULL @AI@, `productId` varchar(255) NOT NULL, "
       "`propertyId` varchar(200) NOT NULL, `objectId` varchar(255) NOT NULL, `values` text, "
       "PRIMARY KEY (`product_property_state_id`)",
       {{"index_product_property_state_objectId", "`objectId`"}}},
      {"GROUP",
       "`type` varchar(30) NOT NULL, `groupId` varchar(255) NOT NULL, `parentGroupId` "
       "varchar(255), `description` varchar(100), `notes` varchar(500), "
       "PRIMARY KEY (`type`, `groupId`)",
       {{"index_group_parentGroupId", "`parentGroupId`"}}},
      {"OBJECT_TO_GROUP",
       "`object_to_group_id` integer NOT NULL @AI@, `groupType` varchar(30) NOT NULL, "
       "`groupId` varchar(255) NOT NULL, `objectId` varchar(255) NOT NULL, "
       "PRIMARY KEY (`object_to_group_id`), "
       "FOREIGN KEY (`groupType`, `groupId`) REFERENCES `GROUP` (`type`, `groupId`)",
       {{"index_object_to_group_objectId", "`objectId`"}}},
      {"LICENSE_CONTRACT",
       "`licenseContractId` VARCHAR(100) NOT NULL, `type` varchar(30) NOT NULL, "
       "`description` varchar(100), `notes` varchar(1000), `partner` varchar(100), "
       "`conclusionDate` TIMESTAMP NULL DEFAULT NULL, `notificationDate` TIMESTAMP NULL "
       "DEFAULT NULL, `expirationDate` TIMESTAMP NULL DEFAULT NULL, "
       "PRIMARY KEY (`licenseContractId`)",
       {{"index_license_contract_type", "`type`"}}},
      {"SOFTWARE_LICENSE",
       "`softwareLicenseId` VARCHAR(100) NOT NULL, `licenseContractId` VARCHAR(100) NOT NULL, "
       "`type` varchar(30) NOT NULL, `boundToHost` varchar(255), `maxInstallations` integer, "
       "`expirationDate` TIMESTAMP NULL DEFAULT NULL, PRIMARY KEY (`softwareLicenseId`), "
       "FOREIGN KEY (`licenseContractId`) REFERENCES `LICENSE_CONTRACT` (`licenseContractId`)",
       {{"index_software_license_type", "`type`"},
        {"index_software_license_boundToHost", "`boundToHost`"}}},
      {"LICENSE_POOL",
       "`licensePoolId` VARCHAR(100) NOT NULL, `type` varchar(30) NOT NULL, `description` "
       "varchar(200), PRIMARY KEY (`licensePoolId`)",
       {{"index_license_pool_type", "`type`"}}},
      {"AUDIT_SOFTWARE_TO_LICENSE_POOL",
       "`licensePoolId` VARCHAR(100) NOT NULL, `name` varchar(100) NOT NULL, `version` "
       "varchar(100) NOT NULL, `subVersion` varchar(100) NOT NULL, `language` varchar(10) NOT "
       "NULL, `architecture` varchar(5) NOT NULL, "
       "PRIMARY KEY (`name`, `version`, `subVersion`, `language`, `architecture`), "
       "FOREIGN KEY (`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`)",
       {}},
      {"PRODUCT_ID_TO_LICENSE_POOL",
       "`licensePoolId` VARCHAR(100) NOT NULL, `productId` VARCHAR(255) NOT NULL, "
       "PRIMARY KEY (`licensePoolId`, `productId`), "
       "FOREIGN KEY (`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`)",
       {}},
      {"SOFTWARE_LICENSE_TO_LICENSE_POOL",
       "`softwareLicenseId` VARCHAR(100) NOT NULL, `licensePoolId` VARCHAR(100) NOT NULL, "
       "`licenseKey` VARCHAR(1024), PRIMARY KEY (`softwareLicenseId`, `licensePoolId`), "
       "FOREIGN KEY (`softwareLicenseId`) REFERENCES `SOFTWARE_LICENSE` (`softwareLicenseId`), "
       "FOREIGN KEY (`licensePoolId`) REFERENCES `LICENSE_POOL` (`licensePoolId`)",
       {}},
      {"LICENSE_ON_CLIENT",
       "`license_on_client_id` integer NOT NULL @AI@, `softwareLicenseId` VARCHAR(100) NOT "
       "NULL, `licensePoolId` VARCHAR(100) NOT NULL, `clientId` varchar(255), `licenseKey` "
       "VARCHAR(1024), `notes` VARCHAR(1024), PRIMARY KEY (`license_on_client_id`), "
       "FOREIGN KEY (`softwareLicenseId`, `licensePoolId`) REFERENCES "
       "`SOFTWARE_LICENSE_TO_LICENSE_POOL` (`softwareLicenseId`, `licensePoolId`)",
       {{"index_license_on_client_clientId", "`clientId`"}}},
      {"SOFTWARE",
       "`name` varchar(100) NOT NULL, `version` varchar(100) NOT NULL, `subVersion` "
       "varchar(100) NOT NULL, `language` varchar(10) NOT NULL, `architecture` varchar(5) NOT "
       "NULL, `windowsSoftwareId` varchar(100), `windowsDisplayName` varchar(100), "
       "`windowsDisplayVersion` varchar(100), `type` varchar(30) NOT NULL, `installSize` "
       "BIGINT, `isOperatingSystem` bool, "
       "PRIMARY KEY (`name`, `version`, `subVersion`, `language`, `architecture`)",
       {{"index_software_windowsSoftwareId", "`windowsSoftwareId`"},
        {"index_software_type", "`type`"}}},
      {"SOFTWARE_CONFIG",
       "`config_id` integer NOT NULL @AI@, `clientId` varchar(255) NOT NULL, `name` "
       "varchar(100) NOT NULL, `version` varchar(100) NOT NULL, `subVersion` varchar(100) NOT "
       "NULL, `language` varchar(10) NOT NULL, `architecture` varchar(5) NOT NULL, "
       "`uninstallString` varchar(200), `binaryName` varchar(100), `firstseen` TIMESTAMP NOT "
       "NULL DEFAULT CURRENT_TIMESTAMP, `lastseen` TIMESTAMP NOT NULL DEFAULT '1970-01-01 "
       "00:00:00', `state` TINYINT NOT NULL, `usageFrequency` integer NOT NULL DEFAULT -1, "
       "`lastUsed` TIMESTAMP NOT NULL DEFAULT '1970-01-01 00:00:00', `licenseKey` "
       "VARCHAR(1024), PRIMARY KEY (`config_id`)",
       {{"index_software_config_clientId", "`clientId`"},
        {"index_software_config_nvsla",
         "`name`, `version`, `subVersion`, `language`, `architecture`"}}},
  };
  return tables;
}

std::string with_autoincrement(std::string body, const std::string& keyword) {
  const std::string marker = keyword.empty() ? " @AI@" : "@AI@";
  for (auto at = body.find(marker); at != std::string::npos; at = body.find(marker))
    body.replace(at, marker.size(), keyword);
  return body;
}

}  // namespace

void createSchemaVersionTable(SQL& sql, Session& session) {
  const std::string statement =
      "CREATE TABLE IF NOT EXISTS `VEMO_SCHEMA` (`version` integer NOT NULL, `updateStarted` "
      "TIMESTAMP DEFAULT CURRENT_TIMESTAMP, `updateEnded` TIMESTAMP NULL DEFAULT NULL, PRIMARY "
      "KEY (`version`)) " +
      sql.getTableCreationOptions("VEMO_SCHEMA") + ";";
  schema_log().debug("Creating 'VEMO_SCHEMA' table.");
  schema_log().debug("%s", statement);
  sql.execute(session, statement);
}

std::vector<std::string> SQLBackend::tableStatements(std::string_view name) const {
  for (const auto& t : baseTables()) {
    if (name != t.name) continue;
    const std::string_view columns = tableColumns(name);
    std::string body =
        with_autoincrement(std::string(columns.empty() ? t.body : columns), sql_->AUTOINCREMENT());
    std::vector<std::string> out;
    // Every statement that defines a table costs a database such as MySQL's InnoDB a round of
    // writes to disk: a table made with its indexes costs one.
    const bool inline_indexes = sql_->CREATE_TABLE_TAKES_INDEXES();
    for (const auto& [index, indexed] : t.indexes)
      if (inline_indexes) body += ", INDEX `" + std::string(index) + "` (" + indexed + ")";
    out.push_back("CREATE TABLE `" + std::string(t.name) + "` (" + body + ") " +
                  sql_->getTableCreationOptions(t.name) + ";");
    if (!inline_indexes)
      for (const auto& [index, indexed] : t.indexes)
        out.push_back("CREATE INDEX `" + std::string(index) + "` on `" + t.name + "` (" + indexed +
                      ");");
    return out;
  }
  return {};
}

void SQLBackend::createBase() {
  auto scope = sql_->session();
  Session& session = scope.session();
  const TableMap tables = sql_->getTables(&session);
  schema_log().notice("Creating vemo base");
  for (const auto& t : baseTables()) {
    if (tables.contains(t.name)) continue;
    const auto statements = tableStatements(t.name);
    schema_log().debug("Creating table %s", std::string(t.name));
    schema_log().debug("%s", statements.front());
    for (const auto& statement : statements) sql_->execute(session, statement);
  }
  _createAuditHardwareTables(session);
  const TableMap after = sql_->getTables(&session);
  if (!after.contains("VEMO_SCHEMA")) {
    createSchemaVersionTable(*sql_, session);
    sql_->execute(session,
                  "INSERT INTO `VEMO_SCHEMA` (`version`, `updateEnded`) VALUES (:version, "
                  "CURRENT_TIMESTAMP)",
                  vemocommon::Map{{"version", vemocommon::Value(DATABASE_SCHEMA_VERSION)}});
  }
}

void SQLBackend::backend_createBase() { createBase(); }

void SQLBackend::_createAuditHardwareTables(Session& session) {
  const TableMap tables = sql_->getTables(&session);
  const std::string ai = sql_->AUTOINCREMENT().empty() ? "" : " " + sql_->AUTOINCREMENT();
  for (const auto& cls : hardware_) {
    for (const char* kind : {"DEVICE", "CONFIG"}) {
      const bool device = std::string_view(kind) == "DEVICE";
      const std::string table = std::string("HARDWARE_") + kind + "_" + cls.name;
      const auto it = tables.find(table);
      std::vector<const HardwareValue*> values;
      for (const auto& v : cls.values)
        if (v.scope == (device ? "g" : "i")) values.push_back(&v);
      if (it == tables.end()) {
        std::string ddl = "CREATE TABLE `" + table + "` (";
        ddl += device ? "`hardware_id` INTEGER NOT NULL" + ai + ", "
                      : "`config_id` INTEGER NOT NULL" + ai +
                            ", `hostId` varchar(255) NOT NULL, `hardware_id` INTEGER NOT NULL, "
                            "`firstseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                            "`lastseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                            "`state` TINYINT NOT NULL, ";
        for (const auto* v : values) ddl += "`" + v->name + "` " + v->type + " NULL, ";
        ddl += device ? "PRIMARY KEY (`hardware_id`)" : "PRIMARY KEY (`config_id`)";
        ddl += ") " + sql_->getTableCreationOptions(table) + ";";
        sql_->execute(session, ddl);
        continue;
      }
      std::set<std::string> have(it->second.begin(), it->second.end());
      // One statement for the table: a database that copies a table to change it copies it once.
      std::string alter;
      for (const auto* v : values) {
        if (have.contains(v->name) && !sql_->ALTER_TABLE_CHANGE_SUPPORTED()) continue;
        alter += std::string(alter.empty() ? "" : ", ") +
                 (have.contains(v->name) ? "CHANGE `" + v->name + "` `" : "ADD `") + v->name +
                 "` " + v->type + " NULL";
      }
      if (!alter.empty()) sql_->execute(session, "ALTER TABLE `" + table + "` " + alter + ";");
    }
  }
}

void SQLBackend::backend_deleteBase() {
  ConfigDataBackend::backend_deleteBase();
  auto scope = sql_->session();
  Session& session = scope.session();
  int failures = 0;
  for (;;) {
    bool failed = false;
    for (const auto& [name, columns] : sql_->getTables(&session)) {
      const std::string statement = "DROP TABLE `" + name + "`;";
      schema_log().debug("%s", statement);
      try {
        sql_->execute(session, statement);
      } catch (const std::exception& e) {
        schema_log().debug("Failed to drop table '%s': %s", name, std::string(e.what()));
        failed = true;
        if (++failures >= 100) throw;
      }
    }
    if (!failed) break;
  }
}

}  // namespace VEMO::Backend
