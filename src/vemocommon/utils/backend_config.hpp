// The older backend configuration files (/etc/vemo/backends/<name>.conf): a module line and an
// option map "config = {...}" written as a lenient JSON object (True/False, single quotes, a "u"
// prefix, trailing commas, "#" comments). They are read as data and never executed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vemocommon/types/value.hpp"

namespace vemocommon::utils {

struct BackendConfig {
  std::string module;  // empty when the file has no module line
  Map config;          // empty when the file has no option map
  // The value assigned to `config` when it is no map (kept only when the caller asks for it).
  std::optional<Value> config_not_map;
};

// ValueError naming the line for text that is not in that form. An option value that is no map
// is such an error unless `keep_non_map` is set; then it is kept in `config_not_map` for the
// caller to refuse in its own words.
BackendConfig parse_backend_config(std::string_view text, bool keep_non_map = false);
// The option map of the file; the empty map for a missing file.
Map read_backend_config_file(const std::string& path);

}  // namespace vemocommon::utils
