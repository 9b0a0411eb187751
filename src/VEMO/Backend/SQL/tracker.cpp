#include "VEMO/Backend/SQL/tracker.hpp"

#include <cctype>

#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& tracker_log() { return vemocommon::logging::get_logger("vemo.general"); }

const char* TRACKER_TABLE = "OBJECT_MODIFICATION_TRACKER";

// A data object, or the dictionary form or JSON text of one (what a caller over JSON gives).
vemocommon::objects::ObjectPtr object_of(const Node& node) {
  if (node.is_object()) return node.object();
  return force_object(node, "BaseObject");
}

}  // namespace

SQLBackendObjectModificationTracker::SQLBackendObjectModificationTracker(const Map& options) {
  for (const auto& [key, value] : options) {
    std::string k(key.view());
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == "lastmodificationonly") lastModificationOnly = vemocommon::types::forceBool(value);
  }
}

void SQLBackendObjectModificationTracker::_createTables() {
  {
    // A tracker on a database that has the table needs no write lock (nor a writable file).
    auto look = sql_->reading();
    if (sql_->getTables(&look.session()).contains(TRACKER_TABLE)) return;
  }
  auto scope = sql_->session();
  Session& session = scope.session();
  if (sql_->getTables(&session).contains(TRACKER_TABLE)) return;
  tracker_log().debug("Creating table %s", std::string(TRACKER_TABLE));
  const std::string ai = sql_->AUTOINCREMENT().empty() ? "" : " " + sql_->AUTOINCREMENT();
  const std::string create =
      "CREATE TABLE `OBJECT_MODIFICATION_TRACKER` (`id` integer NOT NULL" + ai +
      ", `command` varchar(6) NOT NULL, `objectClass` varchar(128) NOT NULL, `ident` "
      "varchar(1024) NOT NULL, `date` TIMESTAMP, PRIMARY KEY (`id`)) " +
      sql_->getTableCreationOptions(TRACKER_TABLE) + ";";
  tracker_log().debug("%s", create);
  sql_->execute(session, create);
  for (const char* column : {"objectClass", "ident", "date"})
    sql_->execute(session, std::string("CREATE INDEX `") + column +
                               "` on `OBJECT_MODIFICATION_TRACKER` (`" + column + "`);");
}

void SQLBackendObjectModificationTracker::_trackModification(
    const std::string& command, const vemocommon::objects::BaseObject& object) {
  std::string cmd = command;
  for (auto& c : cmd) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (cmd != "insert" && cmd != "update" && cmd != "delete")
    throw vemocommon::ValueError("Unhandled command '" + command + "'");
  Map record{{"command", Value(cmd)},
             {"objectClass", Value(object.getType())},
             {"ident", Value(object.ident_text())},
             {"date", Value(VEMO::Util::timestamp())}};
  const auto start = std::chrono::steady_clock::now();
  {
    auto scope = sql_->session();
    if (lastModificationOnly)
      sql_->delete_(
          scope.session(), TRACKER_TABLE,
          BoundSQL{"`objectClass` = :__class AND `ident` = :__ident",
                   Map{{"__class", record.at("objectClass")}, {"__ident", record.at("ident")}}});
    sql_->insert(scope.session(), TRACKER_TABLE, record);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0.2f", seconds);
  tracker_log().debug("Took %s seconds to track modification of objectClass %s, ident %s",
                      std::string(buffer), object.getType(), object.ident_text());
}

std::vector<Map> SQLBackendObjectModificationTracker::getModifications(
    const std::optional<Value>& since) {
  auto scope = sql_->reading();
  if (since && !since->is_null() && !since->text().empty())
    return sql_->getSet(scope.session(),
                        "SELECT * FROM `OBJECT_MODIFICATION_TRACKER` WHERE `date` >= :__since",
                        Map{{"__since", Value(vemocommon::types::forceVemoTimestamp(*since))}});
  return sql_->getSet(scope.session(), "SELECT * FROM `OBJECT_MODIFICATION_TRACKER`");
}

void SQLBackendObjectModificationTracker::clearModifications(
    const std::optional<std::string>& objectClass, const std::optional<Value>& sinceDate) {
  BoundSQL where{"1 = 1", {}};
  if (objectClass && !objectClass->empty()) {
    where.text += " AND `objectClass` = :__class";
    where.params.set("__class", Value(*objectClass));
  }
  if (sinceDate && !sinceDate->is_null() && !sinceDate->text().empty()) {
    where.text += " AND `date` >= :__since";
    where.params.set("__since", Value(vemocommon::types::forceVemoTimestamp(*sinceDate)));
  }
  auto scope = sql_->session();
  sql_->delete_(scope.session(), TRACKER_TABLE, where);
}

void SQLBackendObjectModificationTracker::objectInserted(ModificationTrackingBackend&,
                                                         const Node& object) {
  _trackModification("insert", *object_of(object));
}

void SQLBackendObjectModificationTracker::objectUpdated(ModificationTrackingBackend&,
                                                        const Node& object) {
  _trackModification("update", *object_of(object));
}

void SQLBackendObjectModificationTracker::objectsDeleted(ModificationTrackingBackend&,
                                                         const Node& objects) {
  for (const Node& o : node_list(objects)) _trackModification("delete", *object_of(o));
}

}  // namespace VEMO::Backend
