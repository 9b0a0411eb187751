// The readers of the three macOS system listings the hardware inventory maps onto the classes
// of the audit configuration: system_profiler (an indented outline of "key: value" lines),
// sysctl -a (dotted names) and ioreg -l (the "+-o" node outline with "key = value" properties).
// Each becomes a tree: a map whose values are maps (sections, nodes) or leaf values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::System::Darwin {

// Separates the keys of a path into a tree: "SPHardwareDataType//Hardware Overview".
inline constexpr std::string_view HIERARCHY_SEPARATOR = "//";

// Walks `key_list` from the root, creating an empty map for every missing key, and stores
// `value` under `last_key` of the map reached. A key on the way that holds a leaf value is a
// ValueError (the tree cannot hold both).
void set_tree_value(vemocommon::Map& mydict, const std::vector<std::string>& key_list,
                    const std::string& last_key, vemocommon::Value value);

// The value at the path (keys separated by HIERARCHY_SEPARATOR); null as soon as a key is
// missing, holds null, or the walk meets a leaf before its last key.
vemocommon::Value get_tree_value(const vemocommon::Map& mydict, std::string_view key_string);

// Output lines (each with its line end, or not) to trees. Lines that do not fit the outline are
// skipped, except a sysctl line without ":", which is a ValueError; a leaf where the tree needs
// a section is a ValueError too.
vemocommon::Map parse_profiler_output(const std::vector<std::string>& lines);
vemocommon::Map parse_sysctl_output(const std::vector<std::string>& lines);
vemocommon::Map parse_ioreg_output(const std::vector<std::string>& lines);

}  // namespace VEMO::System::Darwin
