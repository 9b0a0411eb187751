// The part of the cleanup that only MySQL needs: duplicate default rows of property values,
// which the API layer cannot see (it reads the values of a property as one list).
#include <set>

#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Backend/MySQL/mysql.hpp"
#include "VEMO/Util/Task/cleanup_backend.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Util::Task {

using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& cleanup_mysql_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string cleanup_mysql_text(const Map& row, const char* name) {
  const Value* v = row.find(name);
  return !v || v->is_null() ? std::string("None") : v->text();
}

}  // namespace

void cleanUpMySQL(const std::string& backendConfigFile) {
  const Map config = Backend::getBackendConfiguration(backendConfigFile);
  Map shown = config;
  if (shown.contains("password")) shown.set("password", Value("***secret***"));
  cleanup_mysql_log().info("Current mysql backend config: %s", Value(shown));
  Backend::MySQL mysql(config);
  cleanup_mysql_log().notice("Connection to database '%s' on '%s' as user '%s'", mysql.database(),
                             mysql.address(), mysql.username());
  auto scope = mysql.session();
  cleanup_mysql_log().notice("Cleaning up defaultValues in productProperties");
  std::set<std::string> seen;
  std::vector<Value> noted;
  std::set<std::string> notedIds;
  for (const Map& row :
       mysql.getSet(*scope, "SELECT * FROM `PRODUCT_PROPERTY_VALUE` WHERE `isDefault` = 1")) {
    std::string key;
    for (const char* name : {"propertyId", "productId", "productVersion", "packageVersion"})
      key += cleanup_mysql_text(row, name) + ";";
    const std::string value = cleanup_mysql_text(row, "value");
    key += value;
    if (seen.insert(key).second) continue;
    if (value != "0" && value != "1") continue;
    const Value& id = row.at("product_property_id");
    if (notedIds.insert(vemocommon::types::forceUnicode(id)).second) noted.push_back(id);
  }
  for (const Value& id : noted) {
    cleanup_mysql_log().notice("Deleting PropertyValue id: %s", id);
    mysql.delete_(*scope, "PRODUCT_PROPERTY_VALUE",
                  Backend::BoundSQL{"`product_property_id` = :id", Map{{"id", id}}});
  }
}

}  // namespace VEMO::Util::Task
