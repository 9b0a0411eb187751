#include "vemocommon/package/legacy_control_file.hpp"

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::package {

namespace fs = std::filesystem;
using namespace vemocommon::types;

namespace {

logging::VEMOLogger& control_log() { return logging::get_logger("vemocommon.package"); }

using Reader = std::function<Value(const Value&)>;

Value text(const Value& v) { return Value(forceUnicode(v)); }
Value lower(const Value& v) { return Value(forceUnicodeLower(v)); }
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Keys as the writer spells them; the reader compares them lower-cased.
const std::map<std::string, std::vector<std::pair<std::string, Reader>>>& known_keys() {
  static const std::map<std::string, std::vector<std::pair<std::string, Reader>>> keys = {
      {"product",
       {{"type", [](const Value& v) { return Value(forceProductType(v)); }},
        {"id", [](const Value& v) { return Value(forceProductId(v)); }},
        {"name", text},
        {"description", text},
        {"advice", text},
        {"version", [](const Value& v) { return Value(forceProductVersion(v)); }},
        {"packageVersion", [](const Value& v) { return Value(forcePackageVersion(v)); }},
        {"priority", [](const Value& v) { return Value(forceProductPriority(v)); }},
        {"licenseRequired", [](const Value& v) { return Value(forceBool(v)); }},
        {"productClasses", lower},
        {"pxeConfigTemplate", text},
        {"setupScript", text},
        {"uninstallScript", text},
        {"updateScript", text},
        {"alwaysScript", text},
        {"onceScript", text},
        {"customScript", text},
        {"userLoginScript", text}}},
      {"windows", {{"softwareIds", lower}}},
      {"productdependency",
       {{"action", [](const Value& v) { return optional_text(forceActionRequest(v)); }},
        {"requiredProduct", [](const Value& v) { return Value(forceProductId(v)); }},
        {"requiredProductVersion", [](const Value& v) { return Value(forceProductVersion(v)); }},
        {"requiredPackageVersion", [](const Value& v) { return Value(forcePackageVersion(v)); }},
        {"requiredClass", lower},
        {"requiredStatus", [](const Value& v) { return Value(forceInstallationStatus(v)); }},
        {"requiredAction", [](const Value& v) { return optional_text(forceActionRequest(v)); }},
        {"requirementType",
         [](const Value& v) { return optional_text(forceRequirementType(v)); }}}},
      {"productproperty",
       {{"type", [](const Value& v) { return Value(forceProductPropertyType(v)); }},
        {"name", lower},
        {"default", text},
        {"values", text},
        {"description", text},
        {"editable", [](const Value& v) { return Value(forceBool(v)); }},
        {"multivalue", [](const Value& v) { return Value(forceBool(v)); }}}},
  };
  return keys;
}

const Reader* find_reader(const std::string& section, const std::string& key) {
  auto it = known_keys().find(section);
  if (it == known_keys().end()) return nullptr;
  for (const auto& [name, reader] : it->second)
    if (types::unicode_lower(name) == key) return &reader;
  return nullptr;
}

const std::set<std::string> KNOWN_SECTIONS = {"package",           "product",         "windows",
                                              "productdependency", "productproperty", "changelog"};

bool is_list_key(const std::string& section, const std::string& key) {
  return (section == "product" && key == "productclasses") ||
         (section == "package" && key == "depends") ||
         (section == "productproperty" && (key == "default" || key == "values")) ||
         (section == "windows" && key == "softwareids");
}

std::string rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return std::string(s.substr(0, end));
}

Value finish_list(const std::string& section, const std::string& key, const std::string& raw) {
  List items;
  const std::string trimmed = utils::trim(raw);
  bool decoded = false;
  if (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == '{')) {
    try {
      Value v = utils::json_decode(raw);
      items = v.is_list() ? v.as_list() : List{v};
      decoded = true;
    } catch (const std::exception& e) {
      control_log().trace("Failed to read json string '%s': %s", raw, std::string(e.what()));
    }
  }
  if (!decoded) {
    std::string flat;
    for (char c : raw)
      if (c != '\n' && c != '\t') flat += c;
    std::vector<std::string> parts;
    if (section == "productproperty" && key == "default")
      parts.push_back(utils::trim(flat));
    else
      for (const auto& p : utils::split(flat, ',')) parts.push_back(utils::trim(p));
    for (auto& p : parts)
      if (!p.empty()) items.push_back(Value(p));
  }
  return Value(forceUniqueList(Value(std::move(items))));
}

Value get(const Map& record, std::string_view key) { return record.get(key, Value()); }

bool is_regex_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// One package dependency from an item of the depends list: a name of characters other than
// "(", then what the parentheses hold (or nothing). Scanned by hand: items come from outside
// and may be as long as a line.
Map parse_package_dependency(const std::string& item) {
  std::size_t at = 0;
  while (at < item.size() && is_regex_space(item[at])) ++at;
  std::size_t name_end = item.find('(', at);
  if (name_end == std::string::npos) name_end = item.size();
  // The name takes at least one character; a blank given up by the leading blanks serves.
  std::size_t name_start = at;
  if (name_end == at) {
    if (at == 0) throw ValueError("Bad package dependency '" + item + "' in control file");
    name_start = at - 1;
  }
  Map dep;
  dep.set("package",
          Value(utils::trim(std::string_view(item).substr(name_start, name_end - name_start))));
  std::size_t part_start = name_end;
  if (part_start < item.size() && item[part_start] == '(') ++part_start;
  std::size_t part_end = item.find(')', part_start);
  if (part_end == std::string::npos) part_end = item.size();
  const std::string part = item.substr(part_start, part_end - part_start);
  if (utils::trim(part).empty()) {
    dep.set("condition", Value());
    dep.set("version", Value());
    return dep;
  }
  // An optional condition, then a version of word characters and dots, optionally followed by
  // dashes and more of them; blanks around.
  auto bad = [&]() -> ValueError {
    return ValueError("Bad version string '" + part + "' in package dependency");
  };
  std::size_t i = 0;
  while (i < part.size() && is_regex_space(part[i])) ++i;
  std::string condition;
  if (part.compare(i, 2, "<=") == 0 || part.compare(i, 2, ">=") == 0)
    condition = part.substr(i, 2);
  else if (i < part.size() && (part[i] == '<' || part[i] == '>' || part[i] == '='))
    condition = part.substr(i, 1);
  i += condition.size();
  while (i < part.size() && is_regex_space(part[i])) ++i;
  const std::size_t version_start = i;
  while (i < part.size() && is_version_char(part[i])) ++i;
  if (i == version_start) throw bad();
  while (i < part.size() && part[i] == '-') ++i;
  while (i < part.size() && is_version_char(part[i])) ++i;
  const std::size_t version_end = i;
  while (i < part.size() && is_regex_space(part[i])) ++i;
  if (i != part.size()) throw bad();
  dep.set("condition", Value(condition.empty() ? "=" : condition));
  dep.set("version", Value(part.substr(version_start, version_end - version_start)));
  return dep;
}

// The name of a section header line ("[" name "]", blanks around), or nothing.
std::optional<std::string> header_name(std::string_view line) {
  while (!line.empty() && is_regex_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_regex_space(line.back())) line.remove_suffix(1);
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return std::nullopt;
  const std::string_view name = line.substr(1, line.size() - 2);
  if (name.find(']') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// Lines end at a line feed, a carriage return, or both together; a last line without its end
// counts, an empty one does not.
std::vector<std::string_view> split_lines(std::string_view data) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t end = data.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(data.substr(start));
      break;
    }
    lines.push_back(data.substr(start, end - start));
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  return lines;
}

std::string bool_text(const Value& v) { return v.truthy() ? "True" : "False"; }

std::string text_or_empty(const Value& v) { return v.is_null() ? "" : forceUnicode(v); }

void add_multiline(std::vector<std::string>& lines, const std::string& key,
                   const std::string& value) {
  const auto parts = utils::split(value, '\n');
  lines.push_back(key + ": " + (parts.empty() ? std::string() : parts.front()));
  for (std::size_t i = 1; i < parts.size(); ++i) lines.push_back(" " + parts[i]);
}

}  // namespace

LegacyControlFile::LegacyControlFile(const fs::path& file) { read(file); }

void LegacyControlFile::read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno, file.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  read_text(buffer.str(), file);
}

void LegacyControlFile::read_text(std::string_view data, const fs::path& file) {
  file_ = file;
  const std::vector<std::string_view> lines = split_lines(data);
  std::string section;
  std::optional<std::string> option;
  std::optional<std::string> changelog;
  // Texts that go on over several lines are gathered here and put into their records at the
  // end: extending the record's value line by line would copy it whole every time.
  std::map<std::tuple<std::string, std::size_t, std::string>, std::string> gathered;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string n = std::to_string(index + 1);
    const std::string_view line = lines[index];
    if (!utf8::is_valid(line))
      throw ValueError("Parse error in line " + n + ": the text is not UTF-8");
    if (!line.empty() && (line.front() == ';' || line.front() == '#')) continue;
    if (auto name = header_name(line)) {
      section = types::unicode_lower(utils::trim(*name));
      if (!KNOWN_SECTIONS.count(section))
        throw ValueError("Parse error in line " + n + ": unknown section '" + section + "'");
      if (section == "changelog")
        changelog = "";
      else
        sections[section].push_back(Map{});
      continue;
    }
    if (section.empty() && !line.empty())
      throw ValueError("Parse error in line " + n + ": not in a section");
    if (section == "changelog") {
      const std::string right = rstrip(line);
      if (!changelog->empty()) *changelog += '\n';
      *changelog += right;
      continue;
    }
    std::optional<std::string> key;
    Value value;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      value = Value(std::string(line.substr(1)));
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      key = types::unicode_lower(std::string(line.substr(0, colon)));
      value = Value(utils::trim(line.substr(colon + 1)));
    }
    if (section == "package") {
      option = key;
      if (!key || (*key != "version" && *key != "depends")) continue;
      value = lower(value);
    } else {
      const Reader* reader = key && !section.empty() ? find_reader(section, *key) : nullptr;
      if (reader) {
        option = key;
        value = (*reader)(value);
        if (section == "product" && value.is_text() &&
            types::unicode_lower(value.as_text()) == "none")
          value = Value("");
      } else {
        value = Value(std::string(line));
      }
    }
    if (!option || section.empty())
      throw ValueError("Parse error in line '" + n + "': no option / bad option defined");
    Map& record = sections[section].back();
    Value* held = record.find(*option);
    if (!held) {
      record.set(*option, value);
    } else if (held->is_text()) {
      const auto slot = std::make_tuple(section, sections[section].size() - 1, *option);
      auto [it, fresh] = gathered.try_emplace(slot);
      std::string& joined = it->second;
      if (fresh) joined = std::string(held->as_text());
      if (joined.empty() || joined.back() != '\n') joined += '\n';
      const std::string_view add = value.is_text() ? value.as_text() : std::string_view();
      const auto first = add.find_first_not_of(" \t\n\r\f\v");
      if (first != std::string_view::npos) joined += add.substr(first);
    }
  }
  for (auto& [slot, text] : gathered) {
    const auto& [name, index, key] = slot;
    sections[name][index].set(key, Value(std::move(text)));
  }
  changelog_text = changelog;

  for (auto& [name, records] : sections) {
    for (auto& record : records) {
      for (auto& [key, value] : record) {
        if (is_list_key(name, key.str()) && value.is_text())
          value = finish_list(name, key.str(), std::string(value.as_text()));
        else if (value.is_text())
          value = Value(rstrip(value.as_text()));
      }
    }
  }

  if (sections["product"].empty())
    throw ValueError("Error in control file '" + file.string() + "': 'product' section not found");
  const Map& product_record = sections["product"].front();
  const Map package_record = sections["package"].empty() ? Map{} : sections["package"].front();

  packageDependencies.clear();
  const Value depends = get(package_record, "depends");
  if (depends.is_list()) {
    for (const auto& item : depends.as_list()) {
      packageDependencies.push_back(parse_package_dependency(forceUnicode(item)));
    }
  }

  const Value type = get(product_record, "type");
  const std::string type_text = forceUnicode(type);
  if (type_text != "NetbootProduct" && type_text != "LocalbootProduct")
    throw ValueError("Error in control file '" + file.string() + "': unknown product type '" +
                     type_text + "'");

  Value product_version = get(product_record, "version");
  if (product_version.is_null()) {
    control_log().warning("No product version given! Assuming 1.0.");
    product_version = Value("1.0");
  }
  Value package_version = get(package_record, "version");
  if (package_version.is_null()) package_version = get(product_record, "packageversion");
  if (package_version.is_null()) {
    control_log().warning("No package version given! Assuming 1.");
    package_version = Value("1");
  }

  const Map windows = sections["windows"].empty() ? Map{} : sections["windows"].front();
  Map args;
  args.set("id", get(product_record, "id"));
  args.set("name", get(product_record, "name"));
  args.set("productVersion", product_version);
  args.set("packageVersion", package_version);
  args.set("licenseRequired", get(product_record, "licenserequired"));
  for (const char* script : {"setupScript", "uninstallScript", "updateScript", "alwaysScript",
                             "onceScript", "customScript"})
    args.set(script, get(product_record, types::unicode_lower(script)));
  args.set("priority", get(product_record, "priority"));
  args.set("description", get(product_record, "description"));
  args.set("advice", get(product_record, "advice"));
  args.set("productClassIds", get(product_record, "productclasses"));
  args.set("windowsSoftwareIds", windows.get("softwareids", Value(List{})));
  args.set("changelog", changelog ? Value(*changelog) : Value());
  objects::BaseObject built =
      objects::BaseObject::construct(objects::get_object_type(type_text), {}, args);
  if (type_text == "NetbootProduct") {
    if (product_record.contains("pxeconfigtemplate"))
      built.set("pxeConfigTemplate", get(product_record, "pxeconfigtemplate"));
  } else if (product_record.contains("userloginscript")) {
    built.set("userLoginScript", get(product_record, "userloginscript"));
  }
  built.setDefaults();
  product = built.as<objects::Product>();

  productDependencies.clear();
  for (const Map& record : sections["productdependency"]) {
    Map d;
    d.set("productId", product->getId());
    d.set("productVersion", product->getProductVersion());
    d.set("packageVersion", product->getPackageVersion());
    d.set("productAction", get(record, "action"));
    d.set("requiredProductId", get(record, "requiredproduct"));
    d.set("requiredProductVersion", get(record, "requiredproductversion"));
    d.set("requiredPackageVersion", get(record, "requiredpackageversion"));
    d.set("requiredAction", get(record, "requiredaction"));
    d.set("requiredInstallationStatus", get(record, "requiredstatus"));
    d.set("requirementType", get(record, "requirementtype"));
    auto dependency = objects::ProductDependency::named(d);
    dependency.setDefaults();
    if (!dependency.getRequiredAction().truthy() &&
        !dependency.getRequiredInstallationStatus().truthy())
      throw ValueError("Dependency " + dependency.str() +
                       " defines neither requiredAction nor requiredInstallationStatus");
    productDependencies.push_back(std::move(dependency));
  }

  productProperties.clear();
  for (const Map& record : sections["productproperty"]) parse_product_property(record);
  this->changelog = changelog ? Value(*changelog) : Value();
}

void LegacyControlFile::parse_product_property(const Map& record) {
  const std::string type = types::unicode_lower(text_or_empty(get(record, "type")));
  Map args;
  args.set("productId", product->getId());
  args.set("productVersion", product->getProductVersion());
  args.set("packageVersion", product->getPackageVersion());
  args.set("propertyId", record.get("name", Value("")));
  args.set("description", record.get("description", Value("")));
  args.set("defaultValues", record.get("default", Value(List{})));
  if (type == "unicodeproductproperty" || type == "unicode" || type.empty()) {
    auto property = objects::UnicodeProductProperty::named(args);
    const Value* values = record.find("values");
    if (values)
      property.setPossibleValues(*values);
    else
      property.set_raw("possibleValues", Value(List{}));
    if (const Value* editable = record.find("editable"))
      property.setEditable(*editable);
    else
      property.setEditable(!(values && values->is_list() && !values->as_list().empty()));
    if (const Value* multi = record.find("multivalue")) property.setMultiValue(*multi);
    property.setDefaults();
    productProperties.push_back(property);
  } else if (type == "boolproductproperty" || type == "bool") {
    auto property = objects::BoolProductProperty::named(args);
    property.setDefaults();
    productProperties.push_back(property);
  } else {
    throw ValueError("Error in control file: unknown product property type '" + type + "'");
  }
}

void LegacyControlFile::generate_control_file(const fs::path& file) const {
  const std::string text = control_file_text();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) OSError::raise_from_errno(errno, file.string());
  out << text;
  if (!out.flush()) OSError::raise_from_errno(errno, file.string());
}

std::string LegacyControlFile::control_file_text() const {
  if (!product) throw RuntimeError("No product to generate control file for.");
  const objects::Product& p = *product;
  std::vector<std::string> lines;
  lines.push_back("[Package]");
  lines.push_back("version: " + text_or_empty(p.getPackageVersion()));
  std::string depends;
  for (const Map& dep : packageDependencies) {
    if (!depends.empty()) depends += ", ";
    depends += text_or_empty(dep.get("package", Value()));
    const Value version = dep.get("version", Value());
    if (version.truthy())
      depends +=
          " (" + text_or_empty(dep.get("condition", Value())) + " " + forceUnicode(version) + ")";
  }
  lines.push_back("depends: " + depends);
  lines.push_back("");

  lines.push_back("[Product]");
  const std::string& type = p.getType();
  if (type == "LocalbootProduct")
    lines.push_back("type: localboot");
  else if (type == "NetbootProduct")
    lines.push_back("type: netboot");
  else
    throw ValueError("Unhandled product type '" + type + "'");
  lines.push_back("id: " + text_or_empty(p.getId()));
  lines.push_back("name: " + forceUnicode(p.getName()));
  add_multiline(lines, "description", text_or_empty(p.getDescription()));
  lines.push_back("advice: " + text_or_empty(p.getAdvice()));
  lines.push_back("version: " + text_or_empty(p.getProductVersion()));
  lines.push_back("priority: " +
                  (p.getPriority().is_null() ? std::string("0") : forceUnicode(p.getPriority())));
  lines.push_back("licenseRequired: " + bool_text(p.getLicenseRequired()));
  if (!p.getProductClassIds().is_null())
    lines.push_back("productClasses: " +
                    utils::join(forceUnicodeList(p.getProductClassIds()), ", "));
  lines.push_back("setupScript: " + text_or_empty(p.getSetupScript()));
  lines.push_back("uninstallScript: " + text_or_empty(p.getUninstallScript()));
  lines.push_back("updateScript: " + text_or_empty(p.getUpdateScript()));
  lines.push_back("alwaysScript: " + text_or_empty(p.getAlwaysScript()));
  lines.push_back("onceScript: " + text_or_empty(p.getOnceScript()));
  lines.push_back("customScript: " + text_or_empty(p.getCustomScript()));
  if (type == "LocalbootProduct")
    lines.push_back("userLoginScript: " + text_or_empty(p.getUserLoginScript()));
  else
    lines.push_back("pxeConfigTemplate: " + text_or_empty(p.get("pxeConfigTemplate")));
  lines.push_back("");

  const Value software = p.getWindowsSoftwareIds();
  if (software.is_list() && !software.as_list().empty()) {
    lines.push_back("[Windows]");
    lines.push_back("softwareIds: " + utils::join(forceUnicodeList(software), ", "));
    lines.push_back("");
  }

  for (const auto& d : productDependencies) {
    lines.push_back("[ProductDependency]");
    lines.push_back("action: " + forceUnicode(d.getProductAction()));
    const std::pair<const char*, Value> optional[] = {
        {"requiredProduct", d.getRequiredProductId()},
        {"requiredProductVersion", d.getRequiredProductVersion()},
        {"requiredPackageVersion", d.getRequiredPackageVersion()},
        {"requiredAction", d.getRequiredAction()},
        {"requiredStatus", d.getRequiredInstallationStatus()},
        {"requirementType", d.getRequirementType()}};
    for (const auto& [key, value] : optional)
      if (value.truthy()) lines.push_back(std::string(key) + ": " + forceUnicode(value));
    lines.push_back("");
  }

  for (const auto& prop : productProperties) {
    const bool is_bool = prop.getType() == "BoolProductProperty";
    lines.push_back("[ProductProperty]");
    lines.push_back(std::string("type: ") + (is_bool ? "bool" : "unicode"));
    lines.push_back("name: " + text_or_empty(prop.getPropertyId()));
    if (!is_bool) {
      lines.push_back("multivalue: " + bool_text(prop.getMultiValue()));
      lines.push_back("editable: " + bool_text(prop.getEditable()));
    }
    const std::string description = text_or_empty(prop.getDescription());
    if (!description.empty()) add_multiline(lines, "description", description);
    if (!is_bool && !prop.getPossibleValues().is_null())
      lines.push_back("values: " + utils::json_encode(prop.getPossibleValues()));
    const Value defaults = prop.getDefaultValues();
    if (!defaults.is_null()) {
      if (is_bool) {
        if (defaults.is_list() && !defaults.as_list().empty())
          lines.push_back("default: " + bool_text(defaults.as_list().front()));
      } else {
        lines.push_back("default: " + utils::json_encode(defaults));
      }
    }
    lines.push_back("");
  }

  const std::string changelog_value = text_or_empty(p.getChangelog());
  if (!changelog_value.empty()) {
    lines.push_back("[Changelog]");
    for (const auto& line : utils::split(changelog_value, '\n')) lines.push_back(line);
  }

  return utils::join(lines, "\n");
}

}  // namespace vemocommon::package
