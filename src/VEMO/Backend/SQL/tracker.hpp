// A modification listener that records every insert, update and delete in the table
// OBJECT_MODIFICATION_TRACKER of an SQL database.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Backend/Base/modification_tracking.hpp"
#include "VEMO/Backend/SQL/sql.hpp"

namespace VEMO::Backend {

void createSchemaVersionTable(SQL& sql, Session& session);

class SQLBackendObjectModificationTracker : public BackendModificationListener {
 public:
  explicit SQLBackendObjectModificationTracker(const vemocommon::Map& options = {});

  void _createTables();
  void _trackModification(const std::string& command, const vemocommon::objects::BaseObject& o);
  std::vector<vemocommon::Map> getModifications(const std::optional<vemocommon::Value>& since = {});
  void clearModifications(const std::optional<std::string>& objectClass = {},
                          const std::optional<vemocommon::Value>& sinceDate = {});

  void objectInserted(ModificationTrackingBackend& backend, const Node& object) override;
  void objectUpdated(ModificationTrackingBackend& backend, const Node& object) override;
  void objectsDeleted(ModificationTrackingBackend& backend, const Node& objects) override;

  bool lastModificationOnly = false;
  SQL* sql() { return sql_.get(); }

 protected:
  std::unique_ptr<SQL> sql_;
};

}  // namespace VEMO::Backend
