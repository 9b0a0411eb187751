// libFuzzer target of the file backend's schema record, config/schema.json, as the update task
// reads it: any bytes give a version, nothing, or the task's own error; a record that reads
// writes back in one line that reads the same again.
#include <string>
#include <string_view>

#include "VEMO/Util/Task/update_backend.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/utils/json.hpp"

VEMO_FUZZ_TARGET(schema_record) {
  using namespace VEMO::Util::Task;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SchemaRecord record;
  try {
    record = parseSchemaRecord(text);
  } catch (const FileBackendUpdateError&) {
    return 0;
  }
  std::optional<int64_t> version;
  bool complete = true;
  try {
    version = schemaRecordVersion(record);
  } catch (const FileBackendUpdateError&) {
    complete = false;
  }
  vemo_fuzz::require(!complete || version.has_value() == !record.empty());
  const std::string written = formatSchemaRecord(record);
  vemo_fuzz::require(written.find('\n') == std::string::npos);
  const SchemaRecord again = parseSchemaRecord(written);
  vemo_fuzz::require(again.size() == record.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    vemo_fuzz::require(again[i].first == record[i].first);
    vemo_fuzz::require(vemocommon::utils::json_encode(vemocommon::Value(again[i].second)) ==
                       vemocommon::utils::json_encode(vemocommon::Value(record[i].second)));
  }
  return 0;
}
