#include "vemocommon/package/repo_meta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/repo_meta_msgpack.hpp"
#include "vemocommon/package/vemo_package.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/system/file_lock.hpp"
#include "vemocommon/system/versions.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/msgpack.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemocommon::package {

namespace fs = std::filesystem;
using types::Field;
using types::FieldIssue;
using types::FieldType;
using types::RecordSchema;
using types::ValidationError;

namespace {

logging::VEMOLogger& repo_meta_log() { return logging::get_logger("vemocommon.package"); }

Field optional_field(std::string name, FieldType type) {
  return Field{
      .name = std::move(name), .type = type.or_null(), .make_default = types::constant(Value())};
}

std::function<Value()> empty_list() {
  return [] { return Value(List{}); };
}

template <typename Enum>
FieldType enum_field(std::string name) {
  std::vector<std::string> choices;
  for (auto m : Enum::members) choices.emplace_back(Enum(m).value());
  // Stored data may spell members in any case (and x64 as amd64): the enumeration's look-up
  // gives the canonical text; what it refuses is left for the choice test to name.
  return FieldType::choice(std::move(name), std::move(choices))
      .with_prepare([](const Value& v) -> std::optional<Value> {
        if (!v.is_text()) return std::nullopt;
        try {
          return Value(Enum(v));
        } catch (const ValueError&) {
          return std::nullopt;
        }
      });
}

FieldType release_date_type() {
  return FieldType::any()
      .or_null()
      .with_prepare([](const Value& v) -> std::optional<Value> {
        if (!v.is_text()) return std::nullopt;
        if (auto dt = DateTime::parse_iso(v.as_text())) return Value(*dt);
        return std::nullopt;
      })
      .with_normalize([](const Value& v) {
        if (!v.is_datetime()) throw ValueError("invalid datetime format");
        return v;
      });
}

// The repository record and the dependency entries take no keys beyond their fields.
void refuse_unknown_keys(const RecordSchema& schema, const Map& values) {
  std::vector<FieldIssue> issues;
  for (const auto& [key, value] : values)
    if (!schema.find(key)) issues.push_back({key.str(), "extra fields not permitted"});
  if (!issues.empty()) throw ValidationError(schema.name, std::move(issues));
}

// The record's own fields of a dictionary form, those that hold something.
Map own_nonempty_fields(const RecordSchema& schema, const Map& values) {
  Map out;
  for (const auto& f : schema.fields)
    if (const Value* v = values.find(f.name); v && v->truthy()) out.set(f.name, *v);
  return out;
}

const Map& as_map_or_empty(const Value* v) {
  static const Map empty;
  return v && v->is_map() ? v->as_map() : empty;
}

// This entry's side of a merge: null gives no items, a single value one.
List own_items(const Value& v) {
  if (v.is_null()) return {};
  if (v.is_list()) return v.as_list();
  return List{v};
}

// The other entry's side: a single value or null is one item.
List other_items(const Value& v) {
  if (v.is_list()) return v.as_list();
  return List{v};
}

template <typename T>
std::vector<T> records_of(const Value& list) {
  std::vector<T> out;
  if (!list.is_list()) return out;
  for (const auto& item : list.as_list()) out.push_back(T::from_dict(item.as_map()));
  return out;
}

// Python's Path.suffixes of the file name.
std::vector<std::string> name_suffixes(const fs::path& path) {
  std::string name = path.filename().string();
  std::vector<std::string> out;
  if (name.empty() || name.back() == '.') return out;
  name.erase(0, name.find_first_not_of('.'));
  std::size_t pos = name.find('.');
  while (pos != std::string::npos) {
    const std::size_t next = name.find('.', pos + 1);
    out.push_back(name.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
  return out;
}

DateTime utc_now() {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(utils::clock().now().time_since_epoch())
          .count();
  return DateTime::from_epoch_microseconds(us, 0);
}

std::string with_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

constexpr std::string_view kZstdMagic = "\x28\xB5\x2F\xFD";

// ---- entries read as they stand ----
// A file this code wrote holds every entry in the records' own form: all fields, in order, of
// the right kinds. Such an entry becomes its record without the generic build (which would copy
// every value and check it twice, once per nested record and once in the entry); anything else
// goes the generic way, which also names every fault. The tests below are conservative: a type
// they do not know to keep a value unchanged sends the entry the generic way.

bool same_value(const Value& a, const Value& b) { return a.kind() == b.kind() && a == b; }

bool record_as_it_stands(const RecordSchema& schema, const Map& values);

// Whether the value is of the type's kind and no step of the generic reading would change or
// refuse it.
bool value_as_it_stands(const FieldType& t, const Value& v) {
  using Kind = FieldType::Kind;
  if (t.prepare)
    if (auto prepared = t.prepare(v); prepared && !same_value(*prepared, v)) return false;
  if (v.is_null()) return t.nullable || t.kind == Kind::Any;
  if (t.min_length || t.max_length || t.minimum || t.maximum || t.pattern_check) return false;
  auto items_as_they_stand = [&t](const auto& items) {
    if (!t.item || t.item->kind == Kind::Any) return true;
    for (const auto& item : items)
      if (!value_as_it_stands(*t.item, item)) return false;
    return true;
  };
  bool kept = false;
  switch (t.kind) {
    case Kind::Any:
      kept = true;
      break;
    case Kind::Bool:
      kept = v.is_bool();
      break;
    case Kind::Int:
      kept = v.is_int() && !v.is_unsigned_int();
      break;
    case Kind::Float:
      kept = v.is_float();
      break;
    case Kind::Text:
      kept = v.is_text();
      break;
    case Kind::Bytes:
      kept = v.is_bytes();
      break;
    case Kind::List:
      kept = v.is_list() && items_as_they_stand(v.as_list());
      break;
    case Kind::Map:
      if (v.is_map()) {
        kept = true;
        if (t.item && t.item->kind != Kind::Any)
          for (const auto& [key, item] : v.as_map())
            kept = kept && value_as_it_stands(*t.item, item);
      }
      break;
    case Kind::Record:
      kept = v.is_map() && record_as_it_stands(*t.record, v.as_map());
      break;
    case Kind::Choice:
      kept = v.is_text() &&
             std::find(t.choices.begin(), t.choices.end(), v.as_text()) != t.choices.end();
      break;
    case Kind::Union: {
      // Alternatives are tried in order: the value stands only when one alternative alone can
      // take its kind at all, and takes it unchanged.
      const FieldType* taker = nullptr;
      for (const auto& alt : t.alternatives) {
        const bool may_take =
            alt.prepare || alt.kind == Kind::Any || alt.kind == Kind::Union ||
            ((alt.kind == Kind::Int || alt.kind == Kind::Float) && v.is_number() && !v.is_bool()) ||
            ((alt.kind == Kind::Text || alt.kind == Kind::Choice) && v.is_text()) ||
            (alt.kind == Kind::Bool && v.is_bool()) || (alt.kind == Kind::Bytes && v.is_bytes()) ||
            (alt.kind == Kind::List && v.is_list()) ||
            ((alt.kind == Kind::Map || alt.kind == Kind::Record) && v.is_map());
        if (!may_take) continue;
        if (taker) return false;
        taker = &alt;
      }
      kept = taker && value_as_it_stands(*taker, v);
      break;
    }
  }
  if (!kept) return false;
  if (t.normalize) {
    try {
      return same_value(t.normalize(v), v);
    } catch (const ValueError&) {
      return false;
    }
  }
  return true;
}

// The value of a field, looked for first where the record's own form has it (a look-up by key
// would build a hash index for each entry).
Value* field_value(Map& values, const RecordSchema& schema, std::string_view name) {
  const std::size_t i = schema.index_of(name);
  if (i < values.size() && values.at_index(i).first == name) return &(values.begin() + i)->second;
  return values.find(name);
}

// Every field present under its name, in declaration order, nothing else, each value standing.
bool record_as_it_stands(const RecordSchema& schema, const Map& values) {
  if (values.size() != schema.fields.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Field& f = schema.fields[i];
    const auto& [key, value] = values.at_index(i);
    if (key != f.name || f.wire_key() != f.name || !value_as_it_stands(f.type, value)) return false;
  }
  return true;
}

}  // namespace

// ---- records ----

const RecordSchema& RepoMetaRepository::schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "RepoMetaRepository";
    r.fields = {
        Field{.name = "name",
              .type = FieldType::text(),
              .make_default = types::constant(Value("VEMO package repository"))},
        Field{.name = "num_allowed_versions",
              .type = FieldType::integer(),
              .make_default = types::constant(Value(1))},
    };
    return r;
  }();
  return s;
}

RepoMetaRepository::RepoMetaRepository(const Map& values)
    : Record(schema(), (refuse_unknown_keys(schema(), values), values)) {}

const RecordSchema& RepoMetaMetadataFile::schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "RepoMetaMetadataFile";
    r.fields = {
        Field{.name = "type", .type = FieldType::text()},
        Field{.name = "urls", .type = FieldType::list_of(FieldType::text())},
    };
    return r;
  }();
  return s;
}

RepoMetaMetadataFile::RepoMetaMetadataFile(const Map& values) : Record(schema(), values) {}

RepoMetaMetadataFile::RepoMetaMetadataFile(std::string type, std::vector<std::string> urls)
    : Record(schema(), Map{{"type", Value(std::move(type))},
                           {"urls", Value(List(urls.begin(), urls.end()))}}) {}

std::vector<std::string> RepoMetaMetadataFile::urls() const {
  std::vector<std::string> out;
  for (const auto& u : get("urls").as_list()) out.emplace_back(u.as_text());
  return out;
}

const RecordSchema& RepoMetaPackageCompatibility::schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "RepoMetaPackageCompatibility";
    r.fields = {
        Field{.name = "os", .type = enum_field<types::OperatingSystem>("OperatingSystem")},
        Field{.name = "arch", .type = enum_field<types::Architecture>("Architecture")},
    };
    return r;
  }();
  return s;
}

RepoMetaPackageCompatibility::RepoMetaPackageCompatibility(types::OperatingSystem os,
                                                           types::Architecture arch)
    : Record(schema(), Map{{"os", Value(os)}, {"arch", Value(arch)}}) {}

RepoMetaPackageCompatibility RepoMetaPackageCompatibility::from_dict(const Map& values) {
  // The enumerations' own errors, as for any other look-up of them.
  return RepoMetaPackageCompatibility(types::OperatingSystem(values.get("os", Value())),
                                      types::Architecture(values.get("arch", Value())));
}

RepoMetaPackageCompatibility RepoMetaPackageCompatibility::from_string(std::string_view text) {
  const std::size_t dash = text.rfind('-');
  if (dash == std::string_view::npos)
    throw ValueError("Invalid compatibility string: " + Value(text).display() +
                     " (<os>-<arch> needed)");
  return RepoMetaPackageCompatibility(types::OperatingSystem(text.substr(0, dash)),
                                      types::Architecture(text.substr(dash + 1)));
}

const RecordSchema& RepoMetaProductDependency::schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "RepoMetaProductDependency";
    r.fields = {
        Field{.name = "productAction", .type = FieldType::text()},
        Field{.name = "requiredProductId", .type = FieldType::text()},
        optional_field("requiredProductVersion", FieldType::text()),
        optional_field("requiredPackageVersion", FieldType::text()),
        optional_field("requiredAction", FieldType::text()),
        optional_field("requiredInstallationStatus", FieldType::text()),
        optional_field("requirementType", FieldType::text()),
    };
    return r;
  }();
  return s;
}

RepoMetaProductDependency RepoMetaProductDependency::from_dict(const Map& values) {
  refuse_unknown_keys(schema(), values);
  return RepoMetaProductDependency(schema(), values);
}

RepoMetaProductDependency RepoMetaProductDependency::from_product_dependency(
    const objects::ProductDependency& dependency) {
  return RepoMetaProductDependency(schema(), own_nonempty_fields(schema(), dependency.to_hash()));
}

const RecordSchema& RepoMetaPackageDependency::schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "RepoMetaPackageDependency";
    r.fields = {
        Field{.name = "package", .type = FieldType::text()},
        optional_field("version", FieldType::text()),
        optional_field("condition", FieldType::text()),
    };
    return r;
  }();
  return s;
}

RepoMetaPackageDependency RepoMetaPackageDependency::from_dict(const Map& values) {
  refuse_unknown_keys(schema(), values);
  return RepoMetaPackageDependency(schema(), values);
}

RepoMetaPackageDependency RepoMetaPackageDependency::from_package_dependency(
    const PackageDependency& dependency) {
  return RepoMetaPackageDependency(schema(), own_nonempty_fields(schema(), dependency.values()));
}

const RecordSchema& RepoMetaPackage::schema() {
  static const RecordSchema s = [] {
    const FieldType text_or_list =
        FieldType::one_of({FieldType::text(), FieldType::list_of(FieldType::text())});
    RecordSchema r;
    r.name = "RepoMetaPackage";
    r.fields = {
        Field{.name = "url", .type = text_or_list},
        Field{.name = "size", .type = FieldType::integer()},
        Field{.name = "md5_hash", .type = FieldType::text(), .make_default = types::constant("")},
        Field{
            .name = "sha256_hash", .type = FieldType::text(), .make_default = types::constant("")},
        Field{
            .name = "blake3_hash", .type = FieldType::text(), .make_default = types::constant("")},
        Field{.name = "product_id", .type = FieldType::text()},
        Field{.name = "product_version", .type = FieldType::text()},
        Field{.name = "package_version", .type = FieldType::text()},
        optional_field("name", FieldType::text()),
        Field{.name = "priority",
              .type = FieldType::integer(),
              .make_default = types::constant(Value(0))},
        Field{.name = "product_dependencies",
              .type = FieldType::list_of(FieldType::record_of(RepoMetaProductDependency::schema())),
              .make_default = empty_list()},
        Field{.name = "package_dependencies",
              .type = FieldType::list_of(FieldType::record_of(RepoMetaPackageDependency::schema())),
              .make_default = empty_list()},
        optional_field("description", FieldType::text()),
        optional_field("compatibility", FieldType::list_of(FieldType::record_of(
                                            RepoMetaPackageCompatibility::schema()))),
        optional_field("changelog_url", FieldType::text()),
        optional_field("release_notes_url", FieldType::text()),
        optional_field("icon_url", FieldType::text()),
        optional_field("zsync_url",
                       FieldType::one_of(
                           {FieldType::text(), FieldType::list_of(FieldType::text().or_null())})),
        Field{.name = "release_date",
              .type = release_date_type(),
              .make_default = types::constant(Value())},
    };
    return r;
  }();
  return s;
}

RepoMetaPackage::RepoMetaPackage(const Map& values) : Record(schema(), values) {}

RepoMetaPackage RepoMetaPackage::from_dict(const Map& values) { return from_dict(Map(values)); }

RepoMetaPackage RepoMetaPackage::from_dict(Map&& values) {
  // JSON carries the release date as text; read as the generic way reads it, an entry in the
  // file's own form stands as it is.
  if (Value* date = field_value(values, schema(), "release_date"); date && date->is_text())
    if (auto dt = DateTime::parse_iso(date->as_text())) *date = Value(*dt);
  const Value* compatibility = field_value(values, schema(), "compatibility");
  const bool empty_compatibility =
      compatibility && compatibility->is_list() && compatibility->as_list().empty();
  if (!empty_compatibility && record_as_it_stands(schema(), values))
    return RepoMetaPackage(schema(), std::move(values), Trusted{});
  Map fields;
  fields.reserve(schema().fields.size());
  for (const auto& f : schema().fields)
    if (Value* v = values.find(f.name)) fields.set(f.name, std::move(*v));
  if (Value* c = fields.find("compatibility")) {
    if (c->is_list() && !c->as_list().empty()) {
      List records;
      for (const auto& item : c->as_list())
        records.push_back(Value(RepoMetaPackageCompatibility::from_dict(item.as_map()).values()));
      *c = Value(std::move(records));
    } else if (c->is_list()) {
      *c = Value();
    }
  }
  auto dependencies = [&fields]<typename T>(const char* key, std::type_identity<T>) {
    Value* deps = fields.find(key);
    if (!deps || !deps->is_list()) return;
    List records;
    for (const auto& item : deps->as_list())
      records.push_back(Value(T::from_dict(item.as_map()).values()));
    *deps = Value(std::move(records));
  };
  dependencies("product_dependencies", std::type_identity<RepoMetaProductDependency>{});
  dependencies("package_dependencies", std::type_identity<RepoMetaPackageDependency>{});
  return RepoMetaPackage(schema(), std::move(fields));
}

RepoMetaPackage RepoMetaPackage::from_package_file(const fs::path& package_file, const Value& url) {
  repo_meta_log().notice("Reading package file %s", package_file.string());
  Map fields;
  fields.set("url", url);
  fields.set("size", Value(static_cast<int64_t>(fs::file_size(package_file))));
  fields.set("md5_hash", utils::compute_file_hash(package_file, "md5"));
  fields.set("sha256_hash", "");
  fields.set("blake3_hash", utils::compute_file_hash(package_file, "blake3"));
  fs::path zsync_file = package_file;
  zsync_file += ".zsync";
  if (fs::exists(zsync_file)) {
    if (url.is_list()) {
      List urls;
      for (const auto& u : url.as_list()) urls.push_back(Value(u.text() + ".zsync"));
      fields.set("zsync_url", Value(std::move(urls)));
    } else {
      fields.set("zsync_url", Value(url.text() + ".zsync"));
    }
  }
  VemoPackage package(package_file);
  if (!package.product) throw RuntimeError("Package file has no product: " + package_file.string());
  const objects::Product& product = *package.product;
  fields.set("product_id", product.get("id"));
  fields.set("name", product.get("name"));
  fields.set("product_version", product.get("productVersion"));
  fields.set("package_version", product.get("packageVersion"));
  const Value& priority = product.get("priority");
  fields.set("priority", priority.is_null() ? Value(0) : priority);
  fields.set("description", product.get("description"));
  List product_deps, package_deps;
  for (const auto& d : package.product_dependencies)
    product_deps.push_back(Value(RepoMetaProductDependency::from_product_dependency(d).values()));
  for (const auto& d : package.package_dependencies)
    package_deps.push_back(Value(RepoMetaPackageDependency::from_package_dependency(d).values()));
  fields.set("product_dependencies", Value(std::move(product_deps)));
  fields.set("package_dependencies", Value(std::move(package_deps)));
  fields.set("release_date", Value(utc_now()));
  return RepoMetaPackage(fields);
}

std::vector<RepoMetaPackageCompatibility> RepoMetaPackage::compatibility() const {
  return records_of<RepoMetaPackageCompatibility>(get("compatibility"));
}
std::vector<RepoMetaProductDependency> RepoMetaPackage::product_dependencies() const {
  return records_of<RepoMetaProductDependency>(get("product_dependencies"));
}
std::vector<RepoMetaPackageDependency> RepoMetaPackage::package_dependencies() const {
  return records_of<RepoMetaPackageDependency>(get("package_dependencies"));
}

void RepoMetaPackage::merge(const RepoMetaPackage& other) {
  if (version() != other.version() || product_id() != other.product_id())
    throw ValueError("Cannot merge RepoMetaPackages for different products or versions");
  if (get("md5_hash") != other.get("md5_hash") || get("sha256_hash") != other.get("sha256_hash"))
    throw ValueError("Cannot merge RepoMetaPackages if hashes differ");
  for (const auto& [name, theirs] : other.values()) {
    const bool gathered = name == "url" || name == "zsync_url" || name == "product_dependencies" ||
                          name == "package_dependencies" ||
                          (name == "compatibility" && !theirs.is_null());
    if (gathered) {
      List items = own_items(get(name));
      for (const auto& item : other_items(theirs))
        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
      set(name, Value(std::move(items)));
    } else if (!theirs.is_null()) {
      set(name, theirs);
    }
  }
}

// ---- collection ----

void RepoMetaPackageCollection::scan_packages(const fs::path& directory,
                                              const RepoMetaAddCallback& add_callback) {
  repo_meta_log().notice("Scanning VEMO packages in %s", directory.string());
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".vemo")) continue;
    add_package(directory, entry.path(),
                AddPackageOptions{.num_allowed_versions = 0, .add_callback = add_callback});
  }
  repo_meta_log().info("Finished scanning VEMO packages");
}

RepoMetaPackage RepoMetaPackageCollection::add_package(const fs::path& directory,
                                                       const fs::path& package_file,
                                                       const AddPackageOptions& options) {
  Value url = options.url;
  if (url.is_null()) {
    const fs::path relative = package_file.lexically_relative(directory);
    if (relative.empty() || *relative.begin() == "..")
      throw ValueError(Value(package_file.string()).display() + " is not in the subpath of " +
                       Value(directory.string()).display());
    url = Value(relative.string());
  }
  if (url.is_list()) {
    List urls;
    for (const auto& u : url.as_list()) urls.push_back(Value(with_slashes(u.text())));
    url = Value(std::move(urls));
  } else {
    url = Value(with_slashes(url.text()));
  }
  RepoMetaPackage package = RepoMetaPackage::from_package_file(package_file, url);
  // The file name has the last word on the package version: it keeps a custom name after "~".
  std::string stem = package_file.filename().string();
  stem = stem.substr(0, stem.find(".vemo"));
  package.set("package_version", Value(stem.substr(stem.rfind('-') + 1)));
  if (options.compatibility && !options.compatibility->empty()) {
    List compat;
    for (const auto& c : *options.compatibility) compat.push_back(Value(c.values()));
    package.set("compatibility", Value(std::move(compat)));
  } else {
    package.set("compatibility", Value());
  }
  add_package_meta(package, options.add_callback, options.num_allowed_versions);
  return package;
}

void RepoMetaPackageCollection::add_package_meta(const RepoMetaPackage& package,
                                                 const RepoMetaAddCallback& add_callback,
                                                 std::optional<int64_t> num_allowed_versions) {
  const int64_t limit = num_allowed_versions.value_or(repository.num_allowed_versions());
  if (add_callback) add_callback(package);
  const std::string name = package.product_id();
  const std::string version = package.version();
  RepoMetaVersions* versions = packages.find(name);
  if (!versions) {
    versions = &packages.set(name, RepoMetaVersions{});
  } else if (limit == 1 && std::any_of(versions->begin(), versions->end(),
                                       [&](const auto& v) { return v.first != version; })) {
    versions->clear();
  }
  if (RepoMetaPackage* existing = versions->find(version)) {
    repo_meta_log().debug("Merging %s / %s: %s", name, version, Value(package.values()));
    existing->merge(package);
  } else {
    repo_meta_log().debug("Adding %s / %s: %s", name, version, Value(package.values()));
    versions->set(version, package);
  }
  if (limit != 0 && static_cast<int64_t>(versions->size()) > limit) limit_versions(name, limit);
}

void RepoMetaPackageCollection::limit_versions(const std::string& name,
                                               std::optional<int64_t> num_allowed_versions) {
  const int64_t limit = num_allowed_versions.value_or(repository.num_allowed_versions());
  RepoMetaVersions* versions = packages.find(name);
  if (!versions) return;
  auto real_version = [](const std::string& key) { return key.substr(0, key.find('~')); };
  std::vector<system::LegacyVersion> reals;
  std::set<std::string> seen;
  for (const auto& [key, package] : *versions)
    if (seen.insert(real_version(key)).second) reals.emplace_back(real_version(key));
  std::stable_sort(reals.begin(), reals.end(), [](const auto& a, const auto& b) { return a > b; });
  std::set<std::string> kept;
  for (std::size_t i = 0; i < reals.size() && static_cast<int64_t>(i) < limit; ++i)
    kept.insert(reals[i].text());
  std::vector<std::string> doomed;
  for (const auto& [key, package] : *versions)
    if (!kept.contains(real_version(key))) doomed.push_back(key);
  for (const auto& key : doomed) {
    repo_meta_log().debug("Removing %s %s as limit is %s", name, key, limit);
    versions->erase(key);
  }
}

void RepoMetaPackageCollection::remove_package(const std::string& name,
                                               const std::string& version) {
  RepoMetaVersions* versions = packages.find(name);
  if (!versions) return;
  versions->erase(version);
  if (versions->empty()) packages.erase(name);
}

std::vector<RepoMetaPackage> RepoMetaPackageCollection::get_packages() const {
  std::vector<RepoMetaPackage> out;
  for (const auto& [name, versions] : packages)
    for (const auto& [key, package] : versions) out.push_back(package);
  return out;
}

Value RepoMetaPackageCollection::to_value() const {
  List files;
  files.reserve(metadata_files.size());
  for (const auto& f : metadata_files) files.push_back(Value(f.to_value(true)));
  // A package's values are its map form already: every field under its name (which is its
  // wire key) in declaration order, nested records likewise, nulls kept.
  std::vector<Map::Entry> products;
  products.reserve(packages.size());
  for (const auto& [name, versions] : packages) {
    std::vector<Map::Entry> entries;
    entries.reserve(versions.size());
    for (const auto& [key, package] : versions) entries.emplace_back(key, Value(package.values()));
    products.emplace_back(name, Value(Map::from_entries(std::move(entries))));
  }
  return Value(Map::from_entries({{"schema_version", schema_version},
                                  {"repository", Value(repository.to_value(true))},
                                  {"metadata_files", Value(std::move(files))},
                                  {"packages", Value(Map::from_entries(std::move(products)))}}));
}

void RepoMetaPackageCollection::from_value(const Value& data) { from_value(Value(data)); }

void RepoMetaPackageCollection::from_value(Value&& data) {
  if (!data.is_map()) throw ValueError("Package metafile data is not a map");
  // Data no one else holds is taken apart: its values move into the records (shared data is
  // copied level by level as it is taken).
  Map& top = data.as_map_mut();
  const Value* version = top.find("schema_version");
  schema_version = version ? version->text() : REPO_META_SCHEMA_VERSION;
  repository = RepoMetaRepository(as_map_or_empty(top.find("repository")));
  metadata_files.clear();
  if (const Value* files = top.find("metadata_files"); files && files->is_list())
    for (const auto& f : files->as_list()) {
      const Map& m = f.as_map();
      metadata_files.emplace_back(
          Map{{"type", m.get("type", Value())}, {"urls", m.get("urls", Value())}});
    }
  packages.clear();
  Value* products = top.find("packages");
  if (!products || !products->is_map()) return;
  for (auto& [name, versions] : products->as_map_mut()) {
    RepoMetaVersions entries;
    for (auto& [key, package] : versions.as_map_mut())
      entries.set(key.str(), RepoMetaPackage::from_dict(std::move(package.as_map_mut())));
    packages.set(name.str(), std::move(entries));
    // Each product's shell goes as soon as it is read: the memory serves the next ones.
    versions = Value();
  }
}

void RepoMetaPackageCollection::read_metafile_data(std::string_view data) {
  std::string plain;
  if (data.substr(0, 4) == kZstdMagic) {
    plain = system::zstd_decompress(data, max_metadata_size);
    data = plain;
  }
  if (!data.empty() && data.front() == '{') return from_value(utils::json_decode(data));
  // A file in the layout this code writes is read straight into the records; any other goes
  // through the decoder and the generic reading, which also name every fault.
  if (!RepoMetaMsgpack::read(data, *this)) from_value(utils::msgpack_decode(data));
}

void RepoMetaPackageCollection::read_metafile(const fs::path& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) OSError::raise_from_errno(errno, path.string());
  std::string data;
  {
    system::FileLock lock(fd.get(), system::LockOptions{});
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(std::size_t(st.st_size) + 1);
    char buf[1 << 16];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) OSError::raise_from_errno(errno, path.string());
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (data.empty()) return;
  read_metafile_data(data);
}

std::string RepoMetaPackageCollection::encode(bool msgpack, bool zstd) const {
  std::string data;
  if (msgpack)
    RepoMetaMsgpack::write(*this, data);
  else
    data = utils::json_encode(to_value());
  return zstd ? system::zstd_compress(data) : data;
}

void RepoMetaPackageCollection::write_metafile(const fs::path& path) const {
  const auto suffixes = name_suffixes(path);
  auto has = [&](const char* s) {
    return std::find(suffixes.begin(), suffixes.end(), s) != suffixes.end();
  };
  const bool msgpack = has(".msgpack");
  const bool zstd = has(".zstd");
  repo_meta_log().notice("Writing package metafile to %s (encoding=%s, compression=%s)",
                         path.string(), msgpack ? "msgpack" : "json",
                         zstd ? Value("zstd") : Value());
  // Plain MessagePack goes to the file piece by piece as it is made; the other forms are made
  // whole first.
  const bool streamed = msgpack && !zstd;
  const std::string data = streamed ? std::string() : encode(msgpack, zstd);
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) OSError::raise_from_errno(errno, path.string());
  // Readers hold the lock of the file they opened; the new content comes in whole by renaming
  // over it, so neither a crash nor a reader that takes no lock ever sees a cut file.
  system::LockOptions exclusive;
  exclusive.exclusive = true;
  system::FileLock lock(fd.get(), exclusive);
  if (!streamed) return utils::replace_file(path.string(), data);
  try {
    utils::replace_file(path.string(), [this](const utils::ReplaceFileSink& sink) {
      std::string buffer;
      RepoMetaMsgpack::write(*this, buffer, sink);
    });
  } catch (const ValueError&) {
    // Data that cannot be encoded leaves no file behind where there was none, as when the
    // whole is encoded before the file is opened.
    if (!existed) ::unlink(path.c_str());
    throw;
  }
}

}  // namespace vemocommon::package
