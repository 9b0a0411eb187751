#include <algorithm>
#include <map>
#include <unordered_map>

#include "VEMO/Backend/MySQL/mysql.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;

namespace {

auto& mysqlbackend_log() { return vemocommon::logging::get_logger("vemo.general"); }

// SOFTWARE_CONFIG on MySQL: a BIGINT id, and the time stamps default to the current time.
const char* const SOFTWARE_CONFIG_COLUMNS =
    "`config_id` BIGINT NOT NULL @AI@, `clientId` varchar(255) NOT NULL, `name` varchar(100) NOT "
    "NULL, `version` varchar(100) NOT NULL, `subVersion` varchar(100) NOT NULL, `language` "
    "varchar(10) NOT NULL, `architecture` varchar(5) NOT NULL, `uninstallString` varchar(200), "
    "`binaryName` varchar(100), `firstseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "`lastseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, `state` TINYINT NOT NULL, "
    "`usageFrequency` integer NOT NULL DEFAULT -1, `lastUsed` TIMESTAMP NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP, `licenseKey` VARCHAR(1024), PRIMARY KEY (`config_id`)";

List mysql_list_or_empty(const Value& v) {
  return v.is_null() ? List{} : vemocommon::types::forceList(v);
}

// The key of a row of the grouped reads' side tables.
std::string mysql_side_key(const Map& row, std::initializer_list<const char*> columns) {
  std::string key;
  for (const char* c : columns) {
    key += row.get(c, Value()).text();
    key += '\0';
  }
  return key;
}

std::vector<std::string> mysql_host_ids(const Value& ids) {
  if (ids.is_null()) return {};
  return vemocommon::types::forceHostIdList(ids);
}

}  // namespace

const MethodTable& MySQLBackend::methodTable() {
  static const MethodTable table = [] {
    MethodTable t(SQLBackend::methodTable());
    t.set(MethodDescription::declare("auditSoftwareOnClient_setObsolete", {{"clientId", Value()}}),
          [](Backend& b, const BoundCall& c) {
            static_cast<MySQLBackend&>(b).auditSoftwareOnClient_setObsolete(plain_value(c[0]));
            return Node(Value());
          });
    t.set(MethodDescription::declare("auditHardwareOnHost_setObsolete", {{"hostId", Value()}}),
          [](Backend& b, const BoundCall& c) {
            static_cast<MySQLBackend&>(b).auditHardwareOnHost_setObsolete(plain_value(c[0]));
            return Node(Value());
          });
    return t;
  }();
  return table;
}

MySQLBackend::MySQLBackend(const BackendArgs& args) : SQLBackend(args) {
  setSQL(std::make_unique<MySQL>(args.options));
  mysqlbackend_log().debug("MySQLBackend created: %s", str());
}

std::string_view MySQLBackend::tableColumns(std::string_view name) const {
  return name == "SOFTWARE_CONFIG" ? SOFTWARE_CONFIG_COLUMNS : std::string_view();
}

std::vector<ObjectPtr> MySQLBackend::getObjects(const ObjectType& type,
                                                const std::vector<std::string>& attributes,
                                                const Map& filter) {
  const std::string_view prefix = type.prefix;
  if (prefix == "product" || prefix == "productProperty")
    return groupedRead(type, attributes, filter);
  return SQLBackend::getObjects(type, attributes, filter);
}

// Products with their Windows software ids, properties with their values: the rows of the main
// table in one query, the side rows of all of them in a second, joined here. (Joining the side
// values into one text per row at the server would split a value that holds the separator and
// cut long lists at the server's limit.)
std::vector<ObjectPtr> MySQLBackend::groupedRead(const ObjectType& type,
                                                 const std::vector<std::string>& attributes,
                                                 const Map& filter) {
  const bool product = std::string_view(type.prefix) == "product";
  ConfigDataBackend::getObjects(type, {}, filter);
  mysqlbackend_log().info(
      product ? "Getting products, filter: %s" : "Getting product properties, filter: %s",
      Value(filter).text());
  const auto& cls = type.cls();
  auto [attrs, f] = _adjustAttributes(cls, attributes, filter);
  const std::vector<std::string> sides =
      product ? std::vector<std::string>{"windowsSoftwareIds", "productClassIds"}
              : std::vector<std::string>{"possibleValues", "defaultValues"};
  std::vector<ObjectPtr> out;
  // A filter on a list attribute has no column to match: a non-empty one leaves no row.
  for (const auto& a : sides)
    if (const Value* v = f.find(a)) {
      if (!mysql_list_or_empty(*v).empty()) return out;
      f.erase(a);
    }
  std::vector<std::string> columns;
  bool wantSides = attrs.empty();
  for (const auto& a : attrs) {
    if (std::find(sides.begin(), sides.end(), a) != sides.end()) {
      if (a != "productClassIds") wantSides = true;
      continue;
    }
    columns.push_back(a);
  }
  const char* table = product ? "PRODUCT" : "PRODUCT_PROPERTY";
  auto scope = sql().session();
  Session& session = scope.session();
  const BoundSQL query = _createQuery(table, columns, f);
  std::vector<Map> rows = sql().getSet(session, query.text, query.params);

  std::unordered_map<std::string, std::pair<List, List>> side;
  if (wantSides && !rows.empty()) {
    const BoundSQL where = _filterToSql(f, table);
    std::string text;
    if (product) {
      // The mapping rows are unique by their key (software id, product id), so the ids of the
      // selected products need no DISTINCT over a join (which the server sorts in a temporary
      // table); unfiltered, every row is read in key order. Rows of products not read find no
      // product below.
      text = "SELECT `productId`, `windowsSoftwareId` FROM `WINDOWS_SOFTWARE_ID_TO_PRODUCT`";
      if (!where.empty())
        text += " WHERE `productId` IN (SELECT `PRODUCT`.`productId` FROM `PRODUCT` WHERE " +
                where.text + ")";
      text += " ORDER BY `windowsSoftwareId`";
    } else {
      text =
          "SELECT `PRODUCT_PROPERTY_VALUE`.`productId`, `PRODUCT_PROPERTY_VALUE`.`productVersion`, "
          "`PRODUCT_PROPERTY_VALUE`.`packageVersion`, `PRODUCT_PROPERTY_VALUE`.`propertyId`, "
          "`PRODUCT_PROPERTY_VALUE`.`value`, `PRODUCT_PROPERTY_VALUE`.`isDefault` FROM "
          "`PRODUCT_PROPERTY_VALUE` JOIN `PRODUCT_PROPERTY` ON `PRODUCT_PROPERTY`.`productId` = "
          "`PRODUCT_PROPERTY_VALUE`.`productId` AND `PRODUCT_PROPERTY`.`productVersion` = "
          "`PRODUCT_PROPERTY_VALUE`.`productVersion` AND `PRODUCT_PROPERTY`.`packageVersion` = "
          "`PRODUCT_PROPERTY_VALUE`.`packageVersion` AND `PRODUCT_PROPERTY`.`propertyId` = "
          "`PRODUCT_PROPERTY_VALUE`.`propertyId`";
      if (!where.empty()) text += " WHERE " + where.text;
      text += " ORDER BY `PRODUCT_PROPERTY_VALUE`.`product_property_id`";
    }
    sql().forEachRow(session, text, where.params, [&](Statement& s) {
      if (product) {
        side[s.column(0).text() + '\0'].first.push_back(s.column(1));
      } else {
        std::string key;
        for (int i = 0; i < 4; ++i) key += s.column(i).text() + '\0';
        auto& entry = side[key];
        Value v = s.column(4);
        if (s.column(5).truthy()) entry.second.push_back(v);
        entry.first.push_back(std::move(v));
      }
      return true;
    });
  }
  const bool hasId = product;
  for (auto& row : rows) {
    List first, second;
    if (wantSides) {
      const std::string key = product ? mysql_side_key(row, {"productId"})
                                      : mysql_side_key(row, {"productId", "productVersion",
                                                             "packageVersion", "propertyId"});
      // A product's ids serve each of its versions: the entry stays for the next row.
      if (auto it = side.find(key); it != side.end()) {
        first = it->second.first;
        second = it->second.second;
      }
    }
    if (product) {
      row.set("windowsSoftwareIds", Value(std::move(first)));
      row.set("productClassIds", Value(List{}));
    } else {
      row.set("possibleValues", Value(std::move(first)));
      row.set("defaultValues", Value(std::move(second)));
    }
    if (hasId) row = _adjustResult(cls, std::move(row));
    out.push_back(std::make_shared<BaseObject>(BaseObject::fromHash(cls, row)));
    row = Map();
  }
  return out;
}

void MySQLBackend::auditSoftwareOnClient_setObsolete(const Value& clientId) {
  const auto ids = mysql_host_ids(clientId);
  if (ids.empty()) return;
  List idList;
  for (const auto& id : ids) idList.push_back(Value(id));
  mysqlbackend_log().info("Deleting auditSoftware of clients %s", Value(idList).display());
  const BoundSQL where = _filterToSql(Map{{"clientId", Value(idList)}});
  auto scope = sql().session();
  sql().delete_(scope.session(), "SOFTWARE_CONFIG", where);
}

void MySQLBackend::auditHardwareOnHost_setObsolete(const Value& hostId) {
  const auto ids = mysql_host_ids(hostId);
  if (ids.empty()) return;
  List idList;
  for (const auto& id : ids) idList.push_back(Value(id));
  const BoundSQL where = _filterToSql(Map{{"hostId", Value(idList)}});
  auto scope = sql().session();
  for (const auto& cls : hardwareConfig())
    sql().delete_(scope.session(), "HARDWARE_CONFIG_" + cls.name, where);
}

MySQLBackendObjectModificationTracker::MySQLBackendObjectModificationTracker(const Map& options)
    : SQLBackendObjectModificationTracker(options) {
  sql_ = std::make_unique<MySQL>(options);
  _createTables();
}

}  // namespace VEMO::Backend
