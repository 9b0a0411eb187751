// The runner's configuration: one logging section, every key with a default, layered from the
// key defaults, "VEMOSCRIPT." environment variables and the command line's values.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vemocommon/types/record.hpp"
#include "vemocommon/types/value.hpp"

namespace vemoscript {

using vemocommon::Map;
using vemocommon::Value;
using vemocommon::types::RecordSchema;

inline constexpr std::string_view ENV_PREFIX = "VEMOSCRIPT.";

const RecordSchema& logging_config_schema();
const RecordSchema& config_schema();

// A loaded configuration (validated values in model order); every load makes a new one.
class Config {
 public:
  // ValidationError naming every failing dotted key.
  static Config validate(const Map& input);
  // The value under a dotted key; KeyError when there is none.
  const Value& get(std::string_view dotted_key) const;
  const Map& as_dict() const { return values_; }
  std::string as_json(std::optional<int> indent = std::nullopt) const;

 private:
  explicit Config(Map values) : values_(std::move(values)) {}
  Map values_;
};

// Every load of the configuration runs under this lock (not recursive).
inline std::mutex LOAD_CONFIG_LOCK;

Config load_config(const Map& additional_config = {});
// The declared default of a dotted key; none for a section or a field without one. KeyError
// for a segment that names no field.
Value get_default_value(std::string_view config_path);
// The skeleton of a model (default: Config): each section mapped to its own skeleton.
Map get_empty_config(const RecordSchema* config_model = nullptr);

}  // namespace vemoscript
