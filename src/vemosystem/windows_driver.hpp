// Staging Windows drivers into an offline Windows installation: the driver store directories,
// the kernel drivers and the registry entries imported into its SYSTEM hive with reged. Logs
// under "vemosystem.windows_driver".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vemosystem/inf_model.hpp"

namespace vemosystem {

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
