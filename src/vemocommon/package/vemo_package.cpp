#include "vemocommon/package/vemo_package.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/legacy_control_file.hpp"
#include "vemocommon/package/progress_adapter.hpp"
#include "vemocommon/package/toml_control.hpp"
#include "vemocommon/system/utilities.hpp"
#include "vemocommon/system/versions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::package {

namespace fs = std::filesystem;

namespace {

logging::VEMOLogger& package_log() { return logging::get_logger("vemocommon.package"); }

bool is_toml_file(const fs::path& file) { return file.extension() == ".toml"; }

// Directory entries in the file system's order.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

std::string names_list(const std::vector<std::string>& names) {
  List list;
  for (const auto& n : names) list.push_back(Value(n));
  return Value(std::move(list)).display();
}

std::string version_of(const objects::Product& product) {
  return system::combine_versions(product);
}

std::string read_dropping_malformed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno, file.string());
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return utf8::drop_malformed(raw);
}

PackageDependency dependency_from_map(const Map& map) {
  const Value package = map.get("package", Value());
  return PackageDependency(Map{{"package", package.is_null() ? package : Value(package.text())},
                               {"version", map.get("version", Value())},
                               {"condition", map.get("condition", Value())}});
}

}  // namespace

namespace detail {

void sort_by_dot_pieces(std::vector<fs::path>& entries) {
  auto pieces = [](const fs::path& p) {
    const std::string name = p.filename().string();
    return std::count(name.begin(), name.end(), '.');
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const fs::path& a, const fs::path& b) { return pieces(a) < pieces(b); });
}

std::string extract_folder_name(const std::string& archive_name, bool custom_separated) {
  if (!custom_separated) return archive_name.substr(0, archive_name.find('.'));
  static const std::vector<std::string> endings = {".zstd", ".gz", ".bz2", ".cpio", ".tar"};
  std::string name = archive_name;
  for (bool cut = true; cut;) {
    cut = false;
    for (const auto& ending : endings) {
      if (name.size() >= ending.size() &&
          name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
        name.resize(name.size() - ending.size());
        cut = true;
      }
    }
  }
  return name;
}

std::string ascii_json_text(const std::string& text) { return utils::json_ascii_text(text); }

}  // namespace detail

Map package_data_from_archive(const fs::path& package_archive) {
  const std::string stem = package_archive.stem().string();
  const auto parts = utils::split(stem, '_');
  std::string id;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) id += (i ? "_" : "") + parts[i];
  const auto versions = utils::split(parts.back(), '-');
  if (versions.size() < 2)
    throw ValueError("Invalid package file name '" + package_archive.filename().string() + "'");
  return Map{{"id", Value(id)},
             {"productVersion", Value(versions[0])},
             {"packageVersion", Value(versions[1])}};
}

VemoPackage::VemoPackage(const std::optional<fs::path>& package_archive,
                         std::optional<fs::path> temp_dir_)
    : temp_dir(std::move(temp_dir_)) {
  if (package_archive) from_package_archive(*package_archive);
}

std::optional<std::string> VemoPackage::temp_base() const {
  if (!temp_dir) return std::nullopt;
  return temp_dir->string();
}

void VemoPackage::set_package_dependencies_from_json(std::string_view json) {
  std::vector<PackageDependency> result;
  for (const Value& dep : create_package_dependencies(utils::json_decode(json)))
    result.push_back(dependency_from_map(dep.as_map()));
  package_dependencies = std::move(result);
}

std::string VemoPackage::get_package_dependencies_as_json() const {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? detail::ascii_json_text(*v) : std::string("null");
  };
  std::string out = "[";
  for (std::size_t i = 0; i < package_dependencies.size(); ++i) {
    const PackageDependency& d = package_dependencies[i];
    if (i) out += ", ";
    out += "{\"package\": " + detail::ascii_json_text(d.package()) +
           ", \"version\": " + text_or_null(d.version()) +
           ", \"condition\": " + text_or_null(d.condition()) + "}";
  }
  return out + "]";
}

void VemoPackage::extract_package_archive(const fs::path& package_archive,
                                          const fs::path& destination,
                                          const ExtractPackageOptions& options) {
  {
    system::TempDir temp(temp_base());
    extract_archive(package_archive, temp.path());
    std::vector<fs::path> entries = entries_of(temp.path());
    detail::sort_by_dot_pieces(entries);
    for (const fs::path& entry : entries) {
      const fs::path folder = destination / detail::extract_folder_name(entry.filename().string(),
                                                                        options.custom_separated);
      fs::create_directories(folder);
      ExtractOptions extract;
      extract.progress_listener = options.progress_listener;
      extract_archive(entry, folder, extract);
    }
  }
  const fs::path control_file = find_and_parse_control_file(destination);
  if (options.new_product_id) {
    // Only the control file found is rewritten: with both forms present the other keeps the
    // old id.
    product->setId(Value(types::forceProductId(Value(*options.new_product_id))));
    generate_control_file(control_file);
  }
}

void VemoPackage::from_package_archive(const fs::path& package_archive) {
  system::TempDir temp(temp_base());
  const fs::path dir = temp.path();
  ExtractOptions only_vemo;
  only_vemo.file_pattern = "VEMO.*";
  extract_archive(package_archive, dir, only_vemo);
  std::vector<fs::path> archives;
  for (const fs::path& entry : entries_of(dir))
    if (::fnmatch("VEMO.*", entry.filename().c_str(), 0) == 0) archives.push_back(entry);
  if (archives.empty()) throw RuntimeError("No VEMO archive '" + package_archive.string() + "'");
  // Fewest pieces first: a custom VEMO.<name> archive is extracted after the plain one and
  // its files replace the plain ones.
  detail::sort_by_dot_pieces(archives);
  for (const fs::path& archive : archives) extract_archive(archive, dir);
  find_and_parse_control_file(dir);
  if (changelog.is_null() || changelog.text().empty()) {
    for (const fs::path& entry : entries_of(dir)) {
      std::string lower = entry.filename().string();
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      if (lower.find("changelog") == std::string::npos) continue;
      changelog = Value(read_dropping_malformed(entry));
      break;
    }
  }
}

bool VemoPackage::compare_version_with_control_file(const fs::path& control_file,
                                                    std::string_view condition) const {
  VemoPackage other(std::nullopt, temp_dir);
  if (is_toml_file(control_file))
    other.parse_control_file(control_file);
  else
    other.parse_control_file_legacy(control_file);
  if (!other.product || !product) throw ValueError("Version information for comparison is missing");
  return system::compare_versions(version_of(*other.product), condition, version_of(*product));
}

fs::path VemoPackage::find_and_parse_control_file(const fs::path& directory) {
  std::vector<fs::path> candidates{directory};
  std::vector<fs::path> subdirs;
  for (const fs::path& entry : entries_of(directory)) {
    const std::string name = entry.filename().string();
    if ((name == "VEMO" || name.rfind("VEMO.", 0) == 0) && fs::is_directory(entry))
      subdirs.push_back(entry);
  }
  // Descending: VEMO.site before VEMO.
  std::sort(subdirs.begin(), subdirs.end(), std::greater<>());
  candidates.insert(candidates.end(), subdirs.begin(), subdirs.end());

  for (const fs::path& dir : candidates) {
    const fs::path toml = dir / "control.toml";
    if (!fs::is_regular_file(toml)) continue;
    parse_control_file(toml);
    const fs::path legacy = dir / "control";
    if (fs::is_regular_file(legacy) && compare_version_with_control_file(legacy, ">"))
      throw RuntimeError("Control file is newer. Please update the control.toml file.");
    return toml;
  }
  for (const fs::path& dir : candidates) {
    const fs::path legacy = dir / "control";
    if (!fs::is_regular_file(legacy)) continue;
    parse_control_file_legacy(legacy);
    return legacy;
  }
  throw RuntimeError("No control file found.");
}

void VemoPackage::parse_control_file_legacy(const fs::path& control_file) {
  LegacyControlFile file(control_file);
  if (!file.product)
    throw ValueError("Could not extract product information from legacy control file.");
  product = file.product;
  product_properties = file.productProperties;
  product_dependencies = file.productDependencies;
  std::vector<PackageDependency> dependencies;
  for (const Map& dep : file.packageDependencies) dependencies.push_back(dependency_from_map(dep));
  package_dependencies = std::move(dependencies);
  const Value product_changelog = product->getChangelog();
  if (!product_changelog.is_null() && !product_changelog.text().empty())
    changelog = product_changelog;
}

std::string VemoPackage::package_archive_name(const std::optional<std::string>& custom_name) const {
  if (!product) throw ValueError("Product information is missing.");
  std::string name = Value(product->getId()).text() + "_" + version_of(*product);
  if (custom_name) name += "~" + *custom_name;
  return name + ".vemo";
}

void VemoPackage::generate_control_file_legacy(const fs::path& control_file) const {
  if (!product) throw ValueError("Product information is missing. Cannot generate control file.");
  LegacyControlFile file;
  file.product = product;
  file.productDependencies = product_dependencies;
  file.productProperties = product_properties;
  for (const PackageDependency& dep : package_dependencies)
    file.packageDependencies.push_back(Map{{"package", Value(dep.package())},
                                           {"version", dep.get("version")},
                                           {"condition", dep.get("condition")}});
  file.changelog = changelog;
  file.generate_control_file(control_file);
}

void VemoPackage::parse_control_file(const fs::path& control_file) {
  if (!is_toml_file(control_file)) return parse_control_file_legacy(control_file);
  ControlData data = read_control_toml(control_file);
  product = std::move(data.product);
  product_properties = std::move(data.productProperties);
  product_dependencies = std::move(data.productDependencies);
  std::vector<PackageDependency> dependencies;
  for (const Map& dep : data.packageDependencies) dependencies.push_back(dependency_from_map(dep));
  package_dependencies = std::move(dependencies);
  changelog = data.changelog;
}

void VemoPackage::generate_control_file(const fs::path& control_file) const {
  if (!is_toml_file(control_file)) return generate_control_file_legacy(control_file);
  ControlData data;
  data.product = product;
  data.productProperties = product_properties;
  data.productDependencies = product_dependencies;
  for (const PackageDependency& dep : package_dependencies)
    data.packageDependencies.push_back(dep.values());
  data.changelog = changelog;
  write_control_toml(data, control_file);
}

PackageDirs VemoPackage::get_dirs(const fs::path& base_dir,
                                  const std::optional<std::string>& custom_name,
                                  bool custom_only) const {
  if (custom_only && !custom_name) throw ValueError("custom_only requires custom_name to be set.");
  std::vector<std::string> suffixes;
  if (custom_name) suffixes.push_back("." + *custom_name);
  suffixes.push_back("");

  PackageDirs result;
  std::vector<std::string> names;
  bool custom_found = false;
  auto list_of = [&](const std::string& type) -> std::vector<fs::path>* {
    for (auto& [t, dirs] : result)
      if (t == type) return &dirs;
    return nullptr;
  };
  for (const std::string& suffix : suffixes) {
    for (const std::string& type : PACKAGE_DIR_TYPES) {
      const fs::path dir = base_dir / (type + suffix);
      if (!fs::is_directory(dir)) continue;
      names.push_back(type + suffix);
      std::vector<fs::path>* dirs = list_of(type);
      if (suffix.empty() && custom_only && (type != "VEMO" || dirs)) continue;
      if (!suffix.empty()) custom_found = true;
      if (!dirs) {
        result.emplace_back(type, std::vector<fs::path>{});
        dirs = &result.back().second;
      }
      dirs->push_back(dir);
    }
  }
  if (custom_name && !custom_found)
    throw RuntimeError("No directories matching custom name '" + *custom_name + "' found in '" +
                       base_dir.string() + "', available directories: " + names_list(names));
  if (!list_of("VEMO")) {
    const std::string wanted = custom_name ? "VEMO." + *custom_name + " and VEMO" : "VEMO";
    throw RuntimeError(wanted + " directory not found in '" + base_dir.string() +
                       "', available directories: " + names_list(names));
  }
  return result;
}

fs::path VemoPackage::create_package_archive(const fs::path& base_dir,
                                             const CreatePackageOptions& options) {
  auto& log = package_log();
  const PackageDirs dirs = get_dirs(base_dir, options.custom_name, options.custom_only);
  fs::path control_dir;
  for (const auto& [type, list] : dirs)
    if (type == "VEMO") control_dir = list.front();
  const fs::path primary = find_and_parse_control_file(control_dir);

  const fs::path package_file =
      fs::absolute(options.destination ? *options.destination : fs::current_path()) /
      package_archive_name(options.custom_name);
  if (!options.overwrite && fs::exists(package_file))
    throw RuntimeError("Package archive '" + package_file.string() + "' already exists.");

  // The other form lands in the source tree before it is listed, so it is part of the package.
  const bool primary_toml = is_toml_file(primary);
  const fs::path secondary = primary.parent_path() / (primary_toml ? "control" : "control.toml");
  if (fs::exists(secondary) || (primary_toml && options.create_missing_legacy_control_file) ||
      (!primary_toml && options.create_missing_toml_control_file)) {
    log.info("Creating '%s'", secondary.string());
    generate_control_file(secondary);
  }

  std::vector<std::pair<fs::path, std::vector<ArchiveFile>>> listed;
  int64_t content_size = 0;
  ArchiveFilesOptions walk;
  walk.follow_symlinks = options.dereference;
  for (const auto& [type, list] : dirs) {
    for (const fs::path& dir : list) {
      std::vector<ArchiveFile> files = get_archive_files(dir, walk);
      if (files.empty() && type != "VEMO") {
        log.debug("Skipping empty dir '%s'", dir.string());
        continue;
      }
      for (const ArchiveFile& f : files) content_size += f.size;
      listed.emplace_back(dir, std::move(files));
    }
  }

  std::shared_ptr<ProgressAdapter> adapter;
  if (options.progress_listener) {
    adapter = std::make_shared<ProgressAdapter>(options.progress_listener);
    // The inner archives fill the first half; the outer one, bringing their sizes, the rest.
    adapter->set_total(2 * content_size);
  }

  system::TempDir temp(temp_base());
  std::vector<ArchiveFile> inner;
  for (const auto& [dir, files] : listed) {
    const std::string name = dir.filename().string() + ".tar." + options.compression;
    const fs::path archive = fs::path(temp.path()) / name;
    log.info("Creating archive '%s'", archive.string());
    CreateOptions create;
    create.compression = options.compression;
    create.dereference = options.dereference;
    create.progress_listener = adapter;
    create_archive(archive, files, create);
    inner.emplace_back(archive, int64_t(fs::file_size(archive)), "/" + name);
  }
  log.info("Creating archive '%s'", package_file.string());
  if (adapter) adapter->set_total(std::nullopt, false);
  CreateOptions outer;
  outer.progress_listener = adapter;
  create_archive(package_file, inner, outer);
  return package_file;
}

}  // namespace vemocommon::package
