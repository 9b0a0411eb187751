// TOML in the agent's house style, and reading TOML files into values.
#pragma once

#include <string>

#include "vemocommon/types/value.hpp"

namespace vemoagent {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

// Writes nested maps as TOML in their own key order (the configuration model's order, which a
// TOML library that sorts its tables would lose): a table's plain keys first, then its
// sub-tables, breadth first; a table with only sub-tables gets no header of its own, an empty one
// does. Keys whose value is none are left out, since TOML has no null. Arrays are written as
// "[ a, b ]" ("[  ]" when empty).
class ConfigTOMLEncoder {
 public:
  std::string dump(const Map& values) const;
  std::string dump_value(const Value& value) const;
  std::string dump_list(const List& values) const;

 private:
  std::string dump_key(const std::string& key) const;
};

// Parses TOML text (UTF-8 required) into nested maps. ValueError naming `source` for text that
// is not UTF-8 or not TOML.
Map parse_toml(const std::string& text, const std::string& source);
// Reads and parses a file; OSError when it cannot be read.
Map read_toml_file(const std::string& path);

}  // namespace vemoagent
