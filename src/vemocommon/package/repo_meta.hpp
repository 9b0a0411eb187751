// The metadata file of a package repository: every product package it offers, per product and
// version, with URLs, size, digests, dependencies, compatibility and release date, plus the
// repository's own facts. Records of the runtime schema, read and written as JSON or MessagePack,
// optionally in one zstd frame. Logs under "vemocommon.package".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/package/package_dependency.hpp"
#include "vemocommon/types/enums.hpp"
#include "vemocommon/types/record.hpp"

namespace vemocommon::package {

inline constexpr const char* REPO_META_SCHEMA_VERSION = "1.2";

// The two types a metadata file entry names; a type read from a file is kept as its text.
namespace RepoMetaMetadataFileType {
inline constexpr const char* PACKAGES = "packages";
inline constexpr const char* CUSTOM = "custom";
}  // namespace RepoMetaMetadataFileType

class RepoMetaRepository : public types::Record {
 public:
  static const types::RecordSchema& schema();
  // ValidationError for bad values and for keys that are not fields.
  explicit RepoMetaRepository(const Map& values = {});
  std::string name() const { return get("name").text(); }
  int64_t num_allowed_versions() const { return get("num_allowed_versions").as_int(); }
};

class RepoMetaMetadataFile : public types::Record {
 public:
  static const types::RecordSchema& schema();
  explicit RepoMetaMetadataFile(const Map& values);
  RepoMetaMetadataFile(std::string type, std::vector<std::string> urls);
  std::string type() const { return get("type").text(); }
  std::vector<std::string> urls() const;
};

class RepoMetaPackageCompatibility : public types::Record {
 public:
  static const types::RecordSchema& schema();
  RepoMetaPackageCompatibility(types::OperatingSystem os, types::Architecture arch);
  // "os" and "arch" looked up as the enumerations do (any case, "x86_64"/"amd64" for x64).
  static RepoMetaPackageCompatibility from_dict(const Map& values);
  // "<os>-<arch>", split at the last "-" (so vemo-local-image-x64 works).
  static RepoMetaPackageCompatibility from_string(std::string_view text);
  types::OperatingSystem os() const { return types::OperatingSystem(get("os")); }
  types::Architecture arch() const { return types::Architecture(get("arch")); }
  bool operator==(const RepoMetaPackageCompatibility& other) const {
    return Value(values()) == Value(other.values());
  }
  std::size_t hash() const { return Value(values()).hash(); }
};

class RepoMetaProductDependency : public types::Record {
 public:
  static const types::RecordSchema& schema();
  // ValidationError for missing required fields and for keys that are not fields.
  static RepoMetaProductDependency from_dict(const Map& values);
  // The record's own fields of the dependency's dictionary form, those that are not empty.
  static RepoMetaProductDependency from_product_dependency(
      const objects::ProductDependency& dependency);

 private:
  using Record::Record;
};

class RepoMetaPackageDependency : public types::Record {
 public:
  static const types::RecordSchema& schema();
  static RepoMetaPackageDependency from_dict(const Map& values);
  static RepoMetaPackageDependency from_package_dependency(const PackageDependency& dependency);

 private:
  using Record::Record;
};

class RepoMetaPackage : public types::Record {
 public:
  static const types::RecordSchema& schema();
  // Every field by name; ValidationError for missing required ones and bad values.
  explicit RepoMetaPackage(const Map& values);
  // The map form: compatibility entries become records (empty or missing: null), a release
  // date given as text is read as ISO 8601, keys that are not fields are dropped.
  static RepoMetaPackage from_dict(const Map& values);
  // The same from a map the caller gives away: its values move into the record.
  static RepoMetaPackage from_dict(Map&& values);
  // The entry for one package file at `url` (text or list of text).
  static RepoMetaPackage from_package_file(const std::filesystem::path& package_file,
                                           const Value& url);

  std::string product_id() const { return get("product_id").text(); }
  std::string product_version() const { return get("product_version").text(); }
  std::string package_version() const { return get("package_version").text(); }
  // "<product version>-<package version>".
  std::string version() const { return product_version() + "-" + package_version(); }
  std::vector<RepoMetaPackageCompatibility> compatibility() const;
  std::vector<RepoMetaProductDependency> product_dependencies() const;
  std::vector<RepoMetaPackageDependency> package_dependencies() const;

  // Folds another entry of the same product version into this one: url, zsync_url and the
  // lists gather the other's items they lack (url and zsync_url become lists), other fields
  // take the other's value unless it is null. ValueError for another product or version, or
  // other MD5 or SHA-256 digests.
  void merge(const RepoMetaPackage& other);

 private:
  friend struct RepoMetaMsgpack;
  using Record::Record;
};

// Insertion-ordered by key with keyed look-up (products and their versions keep the order in
// which they came, as the file lists them).
template <typename V>
class OrderedDict {
 public:
  using Item = std::pair<std::string, V>;
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(const std::string& key) const { return index_.contains(key); }
  // Inserts at the end, or replaces in place.
  V& set(const std::string& key, V value) {
    if (V* v = find(key)) return *v = std::move(value);
    items_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(items_.end()));
    return items_.back().second;
  }
  bool erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    items_.erase(it->second);
    index_.erase(it);
    return true;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  std::list<Item> items_;
  std::unordered_map<std::string, typename std::list<Item>::iterator> index_;
};

using RepoMetaVersions = OrderedDict<RepoMetaPackage>;
using RepoMetaProducts = OrderedDict<RepoMetaVersions>;
// Called with each entry before it is added.
using RepoMetaAddCallback = std::function<void(const RepoMetaPackage&)>;

struct AddPackageOptions {
  std::optional<int64_t> num_allowed_versions = std::nullopt;
  // Text or list of text; null: the package file's path relative to the directory.
  Value url = Value();
  std::optional<std::vector<RepoMetaPackageCompatibility>> compatibility = std::nullopt;
  RepoMetaAddCallback add_callback = nullptr;
};

// What a compressed metadata file may unpack to by default: far above any real repository's
// (some hundred bytes per package version), far below what a lying frame header can claim.
inline constexpr std::size_t DEFAULT_MAX_METADATA_SIZE = std::size_t(1) << 30;

// The whole file. A plain object: one thread at a time.
class RepoMetaPackageCollection {
 public:
  std::string schema_version = REPO_META_SCHEMA_VERSION;
  RepoMetaRepository repository;
  std::vector<RepoMetaMetadataFile> metadata_files;
  RepoMetaProducts packages;
  // The most bytes a compressed metadata file may unpack to; more fails the reading. Not part
  // of the file.
  std::size_t max_metadata_size = DEFAULT_MAX_METADATA_SIZE;

  void scan_packages(const std::filesystem::path& directory,
                     const RepoMetaAddCallback& add_callback = nullptr);
  RepoMetaPackage add_package(const std::filesystem::path& directory,
                              const std::filesystem::path& package_file,
                              const AddPackageOptions& options = {});
  void add_package_meta(const RepoMetaPackage& package,
                        const RepoMetaAddCallback& add_callback = nullptr,
                        std::optional<int64_t> num_allowed_versions = std::nullopt);
  void limit_versions(const std::string& name,
                      std::optional<int64_t> num_allowed_versions = std::nullopt);
  // Unlisted names and versions are ignored; a product left without versions goes.
  void remove_package(const std::string& name, const std::string& version);
  std::vector<RepoMetaPackage> get_packages() const;

  // The map form written to files: every record in field order, nulls included.
  Value to_value() const;
  // Replaces the four values from decoded data, in order; an error keeps what was read before.
  void from_value(const Value& data);
  // The same from data the caller gives away: its values move into the records.
  void from_value(Value&& data);
  // zstd frame or not, then JSON ("{") or MessagePack; the name plays no part.
  void read_metafile_data(std::string_view data);
  // Under a shared lock; an empty file leaves the collection as it is.
  void read_metafile(const std::filesystem::path& path);
  // Encoding and compression by the name's suffixes (".msgpack", ".zstd"); the file is
  // replaced whole under an exclusive lock.
  void write_metafile(const std::filesystem::path& path) const;
  // The bytes write_metafile would write for a name with these suffixes.
  std::string encode(bool msgpack, bool zstd) const;
};

}  // namespace vemocommon::package
