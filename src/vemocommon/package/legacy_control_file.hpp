// The older, sectioned "key: value" form of a package's control data ("control"). The reader
// is tolerant in the ways older files need; the writer's output is fixed line by line.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/package/control_data.hpp"

namespace vemocommon::package {

class LegacyControlFile : public ControlData {
 public:
  LegacyControlFile() = default;
  // Reads the file; every failure of reading is raised from here.
  explicit LegacyControlFile(const std::filesystem::path& file);

  // Reads the text of a control file; `file` names it in messages.
  void read_text(std::string_view data, const std::filesystem::path& file);

  // Writes the file from the fields (set them first).
  void generate_control_file(const std::filesystem::path& file) const;
  // The text that generate_control_file writes.
  std::string control_file_text() const;
  // Builds one property from a [ProductProperty] record and appends it.
  void parse_product_property(const Map& record);

  // The parsed file: lower-case section name to its records (each a map from lower-case key
  // to value); the changelog apart.
  std::map<std::string, std::vector<Map>> sections;
  std::optional<std::string> changelog_text;

 private:
  void read(const std::filesystem::path& file);
  std::filesystem::path file_;
};

}  // namespace vemocommon::package
