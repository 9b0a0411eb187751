// Staging Windows drivers into an offline Windows installation: the driver store directories,
// the kernel drivers and the registry entries imported into its SYSTEM hive with reged. Logs
// under "vemosystem.windows_driver".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"
#include "vemosystem/inf_model.hpp"

namespace vemocommon::client {
class ServiceClient;
}

namespace vemosystem {

// The texts a driver source record is compared with; other texts are accepted and skipped.
struct BinarySourceBinaryType {
  static constexpr std::string_view WINDOWS_DRIVER = "windows_driver";
};
struct BinarySourceAccessType {
  static constexpr std::string_view DEPOT = "depot";
};
struct BinarySourceOperationType {
  static constexpr std::string_view RECURSIVE_COPY = "recursive_copy";
};

// A driver source as the management service describes it.
struct BinarySource {
  std::string binary_type;
  std::string access_type;
  std::string operation_type;
  // The source directory relative to the source base (leading "/" do not count).
  std::string url;
  // "inf_file": the INF file relative to the source directory.
  vemocommon::Map information;

  vemocommon::Value as_dict() const;
  // A record with exactly the five keys ("information" may be absent); ValueError otherwise.
  static BinarySource from_value(const vemocommon::Value& record);
};

// Copies (or, with `depot`, downloads) every accepted source of `driver_getSources` into
// `destination`/1, /2, ... and then stages the INF files of the given classes into the
// installation at `windows_base_path`. Source paths and INF paths that lead outside their base
// are logged as errors and skipped.
void integrate_windows_drivers(
    vemocommon::client::ServiceClient& service, const std::string& source,
    const std::string& destination, const std::string& product_id, const std::string& client_id,
    Architecture architecture, const std::optional<std::string>& os_version = std::nullopt,
    vemocommon::client::ServiceClient* depot = nullptr,
    const std::optional<std::vector<std::string>>& add_driver_classes_to_driver_store =
        std::nullopt,
    const std::optional<std::string>& windows_base_path = std::nullopt);

// Stages every INF file (all classes, or those of `driver_classes`) into the installation at
// `windows_base_path` (the directory holding System32). A missing or unparsable INF, an existing
// store directory or a missing System32/drivers end the call; registry-text errors of one INF
// are logged and that INF's text is left out; reged exit codes other than 0 and 2: RuntimeError
// "Failed to add registry entries: {output}".
void add_drivers_to_driver_store(
    const std::vector<std::string>& inf_files, const std::string& windows_base_path,
    Architecture architecture,
    const std::optional<std::vector<std::string>>& driver_classes = std::nullopt);

}  // namespace vemosystem
