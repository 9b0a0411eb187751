// The backend update tasks that run when the server software is updated: the data update that
// does not depend on the storage (missing workbench addresses of servers), and the schema
// record of the file backend, config/schema.json, which holds the start and end of every update
// applied to the file backend.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {
class Backend;
}

namespace VEMO::Util::Task {

// The error of every backend update.
class BackendUpdateError : public vemocommon::RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* class_name() const noexcept override { return "BackendUpdateError"; }
};
VEMO_DECLARE_ERROR(FileBackendUpdateError, BackendUpdateError);

// Fills in what older server records lack; `backend` offers the API layer.
void updateBackendData(VEMO::Backend::Backend& backend);
void setDefaultWorkbenchLocation(VEMO::Backend::Backend& backend);
// The address of a depot URL "smb://<address>/<share>"; ValueError for a URL with a port.
std::string getServerAddress(const std::string& depotRemoteUrl);

// Records version 0 of the file backend when it has no record.
void updateFileBackend(const std::string& backendConfigFile = "/etc/vemo/backends/file.conf",
                       const std::optional<vemocommon::Map>& additionalBackendConfiguration = {});

// One version of a schema record: its number and its member object (start, end).
using SchemaRecord = std::vector<std::pair<int64_t, vemocommon::Map>>;
// The record's text parsed: FileBackendUpdateError for text that is not a record.
SchemaRecord parseSchemaRecord(std::string_view text);
// The highest version of a parsed record, each version checked for its start and end;
// nothing for an empty record.
std::optional<int64_t> schemaRecordVersion(const SchemaRecord& record);
// The record in its one-line form.
std::string formatSchemaRecord(const SchemaRecord& record);

std::optional<int64_t> readBackendVersion(const std::string& baseDirectory);
// Records the start of `version`, runs `work` and records its end once `work` returned; a
// failure of `work` leaves the version without an end.
void updateBackendVersion(const std::string& baseDirectory, int64_t version,
                          const std::function<void()>& work);
std::string getVersionFilePath(const std::string& baseDirectory);

}  // namespace VEMO::Util::Task
