#include "VEMO/Util/File/Vemo/package_control_file.hpp"

#include <fstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/objects/class_info.hpp"
#include "vemocommon/package/legacy_control_file.hpp"
#include "vemocommon/package/toml_control.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::File::Vemo {

namespace fs = std::filesystem;
using vemocommon::KeyError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::OSError;
using vemocommon::Value;
using vemocommon::ValueError;
namespace objects = vemocommon::objects;
namespace package = vemocommon::package;
namespace types = vemocommon::types;

namespace {

auto& pcf_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool pcf_is_toml_name(const std::string& name) { return name.ends_with(".toml"); }

bool pcf_empty(const Value* v) {
  return !v || v->is_null() || (v->is_text() && v->as_text().empty());
}

const Map& pcf_table(const Map& document, const std::string& key) {
  const Value* v = document.find(key);
  if (!v || v->is_null()) throw KeyError("'" + key + "'");
  if (!v->is_map()) throw ValueError("'" + key + "' of control file is not a table");
  return v->as_map();
}

const Value& pcf_key(const Map& table, const std::string& key) {
  const Value* v = table.find(key);
  if (!v || v->is_null()) throw KeyError("'" + key + "'");
  return *v;
}

std::string pcf_join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

// The changelog of a document without a changelog table lives beside it; none is an empty text.
std::string pcf_changelog_beside(const fs::path& control) {
  const fs::path file = control.parent_path() / "changelog.txt";
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

bool pcf_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "[name]" with nothing but white space around it, the name holding no "]".
bool pcf_is_header(std::string_view line) {
  while (!line.empty() && pcf_is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && pcf_is_space(line.back())) line.remove_suffix(1);
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return false;
  return line.substr(1, line.size() - 2).find(']') == std::string_view::npos;
}

// Only comments come before the first section. An empty line there still holds its line
// feed and is refused like any other; an empty text handed in as a line holds no option.
void pcf_check_before_sections(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && (line.front() == ';' || line.front() == '#')) continue;
    if (pcf_is_header(line)) return;
    const std::string n = std::to_string(i + 1);
    if (line.empty())
      throw ValueError("Parse error in line '" + n + "': no option / bad option defined");
    throw ValueError("Parse error in line " + n + ": not in a section");
  }
}

}  // namespace

PackageControlFile::PackageControlFile(const Value& filename, int64_t lockFailTimeout)
    : TextFile(filename, lockFailTimeout) {}

std::string PackageControlFile::multiline_string(std::string_view text) {
  return package::multiline_string(text);
}

Map PackageControlFile::parse(const std::vector<std::string>& lines) {
  if (!lines.empty())
    lines_ = lines;
  else
    readlines();
  // A parse that fails leaves nothing half-read behind for the getters to take as parsed.
  parsed_ = false;
  data_ = package::ControlData{};
  if (pcf_is_toml_name(getFilename())) {
    parse_toml();
  } else {
    sections_ = Map{};
    parse_legacy();
  }
  parsed_ = true;
  return sections_;
}

void PackageControlFile::parse_legacy() {
  pcf_check_before_sections(lines_);
  package::LegacyControlFile legacy;
  legacy.read_text(pcf_join(lines_), getFilename());
  for (const auto& [name, records] : legacy.sections) {
    List list;
    for (const Map& record : records) list.push_back(Value(record));
    sections_.set(name, Value(std::move(list)));
  }
  if (legacy.changelog_text) sections_.set("changelog", Value(*legacy.changelog_text));
  data_ = static_cast<const package::ControlData&>(legacy);
}

void PackageControlFile::parse_toml() {
  const Map document = package::read_toml_document(pcf_join(lines_), getFilename());
  sections_ = Map{};

  // A changelog table in the document wins over the file beside it.
  std::string changelog;
  const Value* table = document.find("changelog");
  const Value* inline_log = table && table->is_map() ? table->as_map().find("changelog") : nullptr;
  if (inline_log && !inline_log->is_null())
    changelog = types::forceUnicode(*inline_log);
  else
    changelog = pcf_changelog_beside(getFilename());
  sections_.set("changelog", Value(changelog));

  const Map& product = pcf_table(document, "Product");
  const Map& package_table = pcf_table(document, "Package");

  Value software_ids = Value(List{});
  if (const Value* windows = document.find("windows");
      windows && windows->is_map() && !windows->as_map().empty())
    software_ids = windows->as_map().get("softwareids", Value(List{}));
  else if (const Value* ids = product.find("windowsSoftwareIds"); ids && !ids->is_null())
    software_ids = *ids;

  const std::string id = types::forceProductId(pcf_key(product, "id"));
  const Value& type_value = pcf_key(product, "type");
  const std::string product_version = types::forceProductVersion(pcf_key(product, "version"));
  const std::string package_version = types::forcePackageVersion(pcf_key(package_table, "version"));
  const Value name = Value(types::forceUnicode(pcf_key(product, "name")));
  sections_.set("product", Value(List{Value(id)}));

  // Only these four spellings: a packager's "Localboot" is a mistake, not a product type.
  const std::string type =
      type_value.is_text() ? std::string(type_value.as_text()) : type_value.text();
  std::string class_name;
  if (type == "netboot" || type == "NetbootProduct")
    class_name = "NetbootProduct";
  else if (type == "localboot" || type == "LocalbootProduct")
    class_name = "LocalbootProduct";
  else
    throw ValueError("Not a Product: unknown product type '" + type + "'");

  Map args;
  args.set("name", name);
  const Value* licence = product.find("licenseRequired");
  args.set("licenseRequired", Value(licence && !licence->is_null() && types::forceBool(*licence)));
  auto text_of = [&](const char* key) {
    const Value* v = product.find(key);
    return pcf_empty(v) ? Value("") : Value(types::forceUnicode(*v));
  };
  for (const char* script : {"setupScript", "uninstallScript", "updateScript", "alwaysScript",
                             "onceScript", "customScript"})
    args.set(script, text_of(script));
  if (class_name == "LocalbootProduct") args.set("userLoginScript", text_of("userLoginScript"));
  args.set("priority", Value(types::forceProductPriority(product.get("priority", Value()))));
  args.set("description", text_of("description"));
  args.set("advice", text_of("advice"));
  args.set("changelog", Value(changelog));
  args.set("productClassIds", product.get("productClasses", Value(List{})));
  args.set("windowsSoftwareIds", software_ids);
  if (class_name == "NetbootProduct") {
    if (const Value* pxe = product.find("pxeConfigTemplate"); !pcf_empty(pxe))
      args.set("pxeConfigTemplate", *pxe);
  }
  data_.product = objects::BaseObject::construct(
                      objects::get_object_type(class_name),
                      List{Value(id), Value(product_version), Value(package_version)}, args)
                      .as<objects::Product>();
  data_.changelog = Value(changelog);
  setPackageDependencies(package_table.get("depends", Value()));

  std::vector<objects::ProductDependency> dependencies;
  for (const Map& dep : types::forceDictList(document.get("ProductDependency", Value(List{})))) {
    auto optional_or = [&](const char* key, const char* fallback) {
      const Value* v = dep.find(key);
      return (!v || v->is_null()) ? Value(fallback) : *v;
    };
    Map d;
    d.set("productId", Value(id));
    d.set("productVersion", Value(product_version));
    d.set("packageVersion", Value(package_version));
    d.set("productAction", optional_or("action", "none"));
    d.set("requiredProductId", Value(types::forceProductId(pcf_key(dep, "requiredProduct"))));
    const Value* rpv = dep.find("requiredProductVersion");
    d.set("requiredProductVersion",
          pcf_empty(rpv) ? Value() : Value(types::forceProductVersion(*rpv)));
    const Value* rkv = dep.find("requiredPackageVersion");
    d.set("requiredPackageVersion",
          pcf_empty(rkv) ? Value() : Value(types::forcePackageVersion(*rkv)));
    d.set("requiredAction", optional_or("requiredAction", "setup"));
    d.set("requiredInstallationStatus", optional_or("requiredStatus", "installed"));
    d.set("requirementType", optional_or("requirementType", "before"));
    dependencies.push_back(objects::ProductDependency::named(d));
  }
  data_.productDependencies = std::move(dependencies);

  const Value properties = document.get("ProductProperty", Value(List{}));
  data_.productProperties =
      package::create_product_properties(id, product_version, package_version, properties);
  List names;
  for (const auto& p : data_.productProperties) names.push_back(p.getPropertyId());
  sections_.set("productproperty", Value(std::move(names)));
}

void PackageControlFile::ensure_parsed() {
  if (!parsed_) parse();
}

const std::optional<objects::Product>& PackageControlFile::getProduct() {
  ensure_parsed();
  return data_.product;
}

const std::vector<objects::ProductDependency>& PackageControlFile::getProductDependencies() {
  ensure_parsed();
  return data_.productDependencies;
}

const std::vector<objects::ProductProperty>& PackageControlFile::getProductProperties() {
  ensure_parsed();
  return data_.productProperties;
}

const std::vector<Map>& PackageControlFile::getPackageDependencies() {
  ensure_parsed();
  return data_.packageDependencies;
}

void PackageControlFile::setProduct(const objects::Product& product) {
  data_.product = product;
  data_.changelog = product.getChangelog();
}

void PackageControlFile::setProductDependencies(std::vector<objects::ProductDependency> list) {
  data_.productDependencies = std::move(list);
}

void PackageControlFile::setProductProperties(std::vector<objects::ProductProperty> list) {
  data_.productProperties = std::move(list);
}

void PackageControlFile::setPackageDependencies(const Value& list) {
  data_.packageDependencies.clear();
  for (const Value& dep : package::create_package_dependencies(list))
    data_.packageDependencies.push_back(dep.as_map());
}

void PackageControlFile::generate() {
  if (!data_.product) throw ValueError("Got no data to write");
  pcf_log().info("Writing vemo package control file '%s'", getFilename());
  if (pcf_is_toml_name(getFilename()))
    generate_toml();
  else
    generate_old();
}

void PackageControlFile::generate_old() {
  std::string target = getFilename();
  if (pcf_is_toml_name(target)) target.resize(target.size() - 5);
  package::LegacyControlFile legacy;
  static_cast<package::ControlData&>(legacy) = data_;
  const std::string text = legacy.control_file_text();
  rewrite(target, text);
}

void PackageControlFile::rewrite(const std::string& target, const std::string& text) {
  const std::string original = getFilename();
  setFilename(Value(target));
  try {
    open("w");
    write(text);
    close();
  } catch (...) {
    abandon();
    setFilename(Value(original));
    throw;
  }
  setFilename(Value(original));
}

void PackageControlFile::generate_toml() {
  // The whole text first: a product that cannot be written leaves both files as they were.
  const std::string text = package::control_toml_text(data_);
  const std::string original = getFilename();
  const std::string target = pcf_is_toml_name(original) ? original : original + ".toml";
  const Value changelog = data_.product->getChangelog();
  if (!changelog.is_null())
    rewrite((fs::path(target).parent_path() / "changelog.txt").string(),
            vemocommon::utils::trim(types::forceUnicode(changelog)));
  rewrite(target, text);
}

}  // namespace VEMO::Util::File::Vemo
