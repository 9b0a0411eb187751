// A product package in memory: product, properties, dependencies and changelog, filled from a
// package file (".vemo") or the control file of a source tree, written back as either control
// file form, extracted into directories and built into package files. Logs under
// "vemocommon.package".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/package/archive_progress.hpp"
#include "vemocommon/package/package_dependency.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::package {

// The directory types of a source tree, in the order they are taken.
inline const std::vector<std::string> PACKAGE_DIR_TYPES = {"VEMO", "CLIENT_DATA", "SERVER_DATA"};

// "id", "productVersion" and "packageVersion" read back from a package file name
// (demo_1.0-3~site.vemo: demo, 1.0, 3~site); the values are not validated. ValueError for a
// name whose last "_" piece has no "-".
Map package_data_from_archive(const std::filesystem::path& package_archive);

// Directory type to its source directories, types in the order of first finding, within a type
// the custom directory first.
using PackageDirs = std::vector<std::pair<std::string, std::vector<std::filesystem::path>>>;

struct ExtractPackageOptions {
  std::optional<std::string> new_product_id = std::nullopt;
  // Custom archives to folders of their own (VEMO.site) instead of over the plain ones.
  bool custom_separated = false;
  std::shared_ptr<ArchiveProgressListener> progress_listener = nullptr;
};

struct CreatePackageOptions {
  std::string compression = "zstd";
  // None: the current working directory.
  std::optional<std::filesystem::path> destination = std::nullopt;
  bool dereference = false;
  std::optional<std::string> custom_name = std::nullopt;
  bool custom_only = false;
  std::shared_ptr<ArchiveProgressListener> progress_listener = nullptr;
  bool overwrite = true;
  bool create_missing_legacy_control_file = true;
  bool create_missing_toml_control_file = false;
};

class VemoPackage {
 public:
  // With a package file, the package is filled from it.
  explicit VemoPackage(const std::optional<std::filesystem::path>& package_archive = std::nullopt,
                       std::optional<std::filesystem::path> temp_dir = std::nullopt);

  // A LocalbootProduct or NetbootProduct once a control file was parsed.
  std::optional<objects::Product> product;
  std::vector<objects::ProductProperty> product_properties;
  std::vector<objects::ProductDependency> product_dependencies;
  std::vector<PackageDependency> package_dependencies;
  // Text, or null after a control.toml without changelog.
  Value changelog = Value("");
  // Base of the temporary directories the operations make (none: the system's default).
  std::optional<std::filesystem::path> temp_dir;

  // A JSON array of objects as the TOML reader validates them; replaces package_dependencies.
  void set_package_dependencies_from_json(std::string_view json);
  // [{"package": "base", "version": "4.1", "condition": ">="}]: blanks after ", " and ": ",
  // characters beyond ASCII as \u escapes.
  std::string get_package_dependencies_as_json() const;

  void extract_package_archive(const std::filesystem::path& package_archive,
                               const std::filesystem::path& destination,
                               const ExtractPackageOptions& options = {});
  void from_package_archive(const std::filesystem::path& package_archive);
  // compare_versions(<the file's version>, condition, <this package's version>).
  bool compare_version_with_control_file(const std::filesystem::path& control_file,
                                         std::string_view condition) const;
  std::filesystem::path find_and_parse_control_file(const std::filesystem::path& directory);
  void parse_control_file_legacy(const std::filesystem::path& control_file);
  std::string package_archive_name(
      const std::optional<std::string>& custom_name = std::nullopt) const;
  void generate_control_file_legacy(const std::filesystem::path& control_file) const;
  // By suffix: ".toml" is control.toml (with changelog.txt), anything else the legacy form.
  void parse_control_file(const std::filesystem::path& control_file);
  void generate_control_file(const std::filesystem::path& control_file) const;
  PackageDirs get_dirs(const std::filesystem::path& base_dir,
                       const std::optional<std::string>& custom_name = std::nullopt,
                       bool custom_only = false) const;
  std::filesystem::path create_package_archive(const std::filesystem::path& base_dir,
                                               const CreatePackageOptions& options = {});

 private:
  std::optional<std::string> temp_base() const;
};

namespace detail {
// Entries sorted by the count of "."-separated pieces of their names, fewest first (stable).
void sort_by_dot_pieces(std::vector<std::filesystem::path>& entries);
// The folder an inner archive extracts to.
std::string extract_folder_name(const std::string& archive_name, bool custom_separated);
// Python's json.dumps of text with ensure_ascii: JSON escapes, non-ASCII as \uXXXX.
std::string ascii_json_text(const std::string& text);
}  // namespace detail

}  // namespace vemocommon::package
