#include "vemocommon/package/toml_control.hpp"

#include <toml++/toml.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::package {

namespace fs = std::filesystem;
using namespace vemocommon::types;

namespace {

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
      out += buffer;
    }
  }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A one-line TOML basic string.
std::string basic_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (is_control(c)) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string value_text(const Value& v);

std::string inline_array(const List& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += value_text(items[i]);
  }
  return out + "]";
}

std::string multiline_array(const List& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + value_text(item) + ",\n";
  return out + "]";
}

std::string value_text(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_int()) return v.text();
  if (v.is_float()) return v.text();
  if (v.is_list()) return inline_array(v.as_list());
  if (v.is_map()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, item] : v.as_map()) {
      if (item.is_null()) continue;
      out += first ? " " : ", ";
      out += basic_string(k.str()) + " = " + value_text(item);
      first = false;
    }
    return out + (first ? "}" : " }");
  }
  return basic_string(forceUnicode(v));
}

bool bare_key_ok(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

std::string key_text(const std::string& key) { return bare_key_ok(key) ? key : basic_string(key); }

// Writes the keys of one table; keys named in `multiline_texts` and `multiline_arrays` get
// their multi-line forms.
void emit_table(std::string& out, const Map& table, const std::set<std::string>& multiline_texts,
                const std::set<std::string>& multiline_arrays) {
  for (const auto& [key, value] : table) {
    if (value.is_null()) continue;
    out += key_text(key.str()) + " = ";
    if (multiline_texts.count(key.str()) && value.is_text())
      out += multiline_string(value.as_text());
    else if (multiline_arrays.count(key.str()) && value.is_list())
      out += multiline_array(value.as_list());
    else
      out += value_text(value);
    out += '\n';
  }
}

Value from_toml(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Map m;
    for (const auto& [k, v] : *t) m.set(std::string(k.str()), from_toml(v));
    return Value(std::move(m));
  }
  if (const auto* a = node.as_array()) {
    List l;
    for (const auto& v : *a) l.push_back(from_toml(v));
    return Value(std::move(l));
  }
  if (const auto* s = node.as_string()) return Value(s->get());
  if (const auto* i = node.as_integer()) return Value(i->get());
  if (const auto* f = node.as_floating_point()) return Value(f->get());
  if (const auto* b = node.as_boolean()) return Value(b->get());
  std::ostringstream text;
  node.visit([&](const auto& n) { text << n; });
  return Value(text.str());
}

const Value& required(const Map& table, const std::string& key, const std::string& where) {
  const Value* v = table.find(key);
  if (!v || v->is_null()) throw KeyError("Missing '" + key + "' in " + where + " of control file");
  return *v;
}

const Map& required_table(const Map& document, const std::string& key) {
  const Value& v = required(document, key, "the document");
  if (!v.is_map()) throw ValueError("'" + key + "' of control file is not a table");
  return v.as_map();
}

Value optional_of(const Map& table, std::string_view key) { return table.get(key, Value()); }

bool empty_or_null(const Value& v) { return v.is_null() || (v.is_text() && v.as_text().empty()); }

}  // namespace

std::string multiline_string(std::string_view text) {
  // The trailing run of quotes would merge with the closing delimiter.
  std::size_t trailing = text.size();
  while (trailing > 0 && text[trailing - 1] == '"') --trailing;
  std::string out = "\"\"\"";
  int quotes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      if (quotes == 2 || i >= trailing) {
        out += "\\\"";
        quotes = 0;
      } else {
        out += '"';
        ++quotes;
      }
      continue;
    }
    quotes = 0;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n' && i > 0) {
      out += '\n';
    } else if (c == '\t') {
      out += '\t';
    } else if (is_control(c)) {
      // Includes a line feed right after the opening quotes, which a reader would drop.
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"\"\"";
}

List create_package_dependencies(const Value& dependencies) {
  List out;
  if (dependencies.is_null()) return out;
  for (const Value& element : forceList(dependencies)) {
    if (!element.is_null() && !element.is_map())
      throw ValueError("Not a dict '" + element.text() + "'");
    Map dep = element.is_null() ? Map{} : element.as_map();
    if (empty_or_null(optional_of(dep, "package")))
      throw ValueError("No package given: " + Value(dep).display());
    if (empty_or_null(optional_of(dep, "version"))) {
      dep.set("version", Value());
      dep.set("condition", Value());
    } else {
      if (empty_or_null(optional_of(dep, "condition"))) dep.set("condition", Value("="));
      const std::string condition = forceUnicode(dep.at("condition"));
      static const std::set<std::string> allowed = {"=", "<", "<=", ">", ">="};
      if (!allowed.count(condition))
        throw ValueError("Bad condition string '" + condition + "' in package dependency");
    }
    out.push_back(Value(std::move(dep)));
  }
  return out;
}

std::vector<objects::ProductDependency> create_product_dependencies(
    const std::string& product_id, const std::string& product_version,
    const std::string& package_version, const Value& dependencies) {
  std::vector<objects::ProductDependency> out;
  for (const Map& dep : forceDictList(dependencies)) {
    Map args;
    args.set("productId", product_id);
    args.set("productVersion", product_version);
    args.set("packageVersion", package_version);
    args.set("productAction", required(dep, "action", "[[ProductDependency]]"));
    args.set("requiredProductId", required(dep, "requiredProduct", "[[ProductDependency]]"));
    args.set("requiredProductVersion", optional_of(dep, "requiredProductVersion"));
    args.set("requiredPackageVersion", optional_of(dep, "requiredPackageVersion"));
    args.set("requiredAction", optional_of(dep, "requiredAction"));
    args.set("requiredInstallationStatus", optional_of(dep, "requiredStatus"));
    args.set("requirementType", optional_of(dep, "requirementType"));
    auto dependency = objects::ProductDependency::named(args);
    if (!dependency.getRequiredAction().truthy() &&
        !dependency.getRequiredInstallationStatus().truthy())
      throw ValueError("Dependency " + dependency.str() +
                       " defines neither requiredAction nor requiredInstallationStatus");
    out.push_back(std::move(dependency));
  }
  return out;
}

std::vector<objects::ProductProperty> create_product_properties(const std::string& product_id,
                                                                const std::string& product_version,
                                                                const std::string& package_version,
                                                                const Value& properties) {
  std::vector<objects::ProductProperty> out;
  for (const Map& prop : forceDictList(properties)) {
    const Value type_value = optional_of(prop, "type");
    const std::string given = type_value.is_null() ? "" : forceUnicode(type_value);
    const std::string type = unicode_lower(given);
    Map args;
    args.set("productId", product_id);
    args.set("productVersion", product_version);
    args.set("packageVersion", package_version);
    args.set("propertyId", prop.get("name", Value("")));
    args.set("description", prop.get("description", Value("")));
    args.set("defaultValues", prop.get("default", Value(List{})));
    if (type == "boolproductproperty" || type == "bool") {
      auto property = objects::BoolProductProperty::named(args);
      property.setDefaults();
      out.push_back(property);
    } else if (type == "unicodeproductproperty" || type == "unicode" || type.empty()) {
      const Value values = prop.get("values", Value(List{}));
      args.set("possibleValues", values);
      const Value* editable = prop.find("editable");
      args.set("editable",
               editable ? *editable : Value(!(values.is_list() && !values.as_list().empty())));
      if (const Value* multi = prop.find("multivalue")) args.set("multiValue", *multi);
      auto property = objects::UnicodeProductProperty::named(args);
      property.setDefaults();
      out.push_back(property);
    } else {
      throw ValueError("Error in control file: unknown product property type '" + given + "'");
    }
  }
  return out;
}

objects::Product create_product(const Map& document) {
  const Map& package = required_table(document, "Package");
  const Map& product = required_table(document, "Product");
  Map args = product;
  const Value id = required(product, "id", "[Product]");
  const Value version = required(product, "version", "[Product]");
  const Value package_version = required(package, "version", "[Package]");
  const Value type = optional_of(product, "type");
  if (const Value* classes = product.find("productClasses")) args.set("productClassIds", *classes);
  Value changelog;
  if (const Value* table = document.find("changelog"); table && table->is_map())
    changelog = table->as_map().get("changelog", Value());
  args.set("changelog", changelog);
  if (const Value* windows = document.find("windows");
      windows && windows->is_map() && !windows->as_map().empty())
    args.set("windowsSoftwareIds", windows->as_map().get("softwareids", Value()));
  for (const char* key : {"id", "version", "type", "productClasses"}) args.erase(key);
  const std::string type_text = type.is_null() ? "None" : forceUnicode(type);
  std::string class_name;
  if (type_text == "netboot" || type_text == "NetbootProduct")
    class_name = "NetbootProduct";
  else if (type_text == "localboot" || type_text == "LocalbootProduct")
    class_name = "LocalbootProduct";
  else
    throw RuntimeError("Unknown VEMO package type " + type_text);
  return objects::BaseObject::construct(objects::get_object_type(class_name),
                                        List{id, version, package_version}, args)
      .as<objects::Product>();
}

Map dictify_product(const objects::Product& product) {
  Map out;
  auto put = [&](const std::string& key, const Value& value) {
    if (!value.is_null()) out.set(key, value);
  };
  auto put_nonempty = [&](const std::string& key, const Value& value) {
    if (!empty_or_null(value)) out.set(key, value);
  };
  put("type", Value(product.getType()));
  put("id", product.getId());
  put("name", product.getName());
  put_nonempty("description", product.getDescription());
  put_nonempty("advice", product.getAdvice());
  put("version", product.getProductVersion());
  put("priority", product.getPriority());
  put("licenseRequired", product.getLicenseRequired());
  put("productClasses", product.getProductClassIds());
  for (const char* script : {"setupScript", "uninstallScript", "updateScript", "alwaysScript",
                             "onceScript", "customScript", "userLoginScript"})
    if (product.has(script)) put_nonempty(script, product.get(script));
  put("windowsSoftwareIds", product.getWindowsSoftwareIds());
  if (product.getType() == "NetbootProduct")
    put_nonempty("pxeConfigTemplate", product.get("pxeConfigTemplate"));
  return out;
}

List dictify_product_properties(const std::vector<objects::ProductProperty>& properties) {
  List out;
  for (const auto& p : properties) {
    Map m;
    auto put = [&](const std::string& key, const Value& value) {
      if (!value.is_null()) m.set(key, value);
    };
    put("type", Value(p.getType()));
    put("name", p.getPropertyId());
    put("description", p.getDescription().is_null() ? Value("") : p.getDescription());
    put("default", p.getDefaultValues());
    if (p.getType() != "BoolProductProperty") {
      put("values", p.getPossibleValues());
      put("multivalue", p.getMultiValue());
      put("editable", p.getEditable());
    }
    out.push_back(Value(std::move(m)));
  }
  return out;
}

List dictify_product_dependencies(const std::vector<objects::ProductDependency>& dependencies) {
  List out;
  for (const auto& d : dependencies) {
    Map m;
    auto put = [&](const std::string& key, const Value& value) {
      if (!value.is_null()) m.set(key, value);
    };
    put("requiredProduct", d.getRequiredProductId());
    put("requiredProductVersion", d.getRequiredProductVersion());
    put("requiredPackageVersion", d.getRequiredPackageVersion());
    put("action", d.getProductAction());
    put("requirementType", d.getRequirementType());
    put("requiredAction", d.getRequiredAction());
    put("requiredStatus", d.getRequiredInstallationStatus());
    out.push_back(Value(std::move(m)));
  }
  return out;
}

namespace {

ValueError toml_error(const toml::parse_error& e) {
  const auto& where = e.source().begin;
  return ValueError(std::string(e.description()) + " (at line " + std::to_string(where.line) +
                    ", column " + std::to_string(where.column) + ")");
}

ControlData control_data_of(const toml::table& doc) {
  const Value document_value = from_toml(doc);
  const Map& document = document_value.as_map();
  ControlData data;
  if (const Value* table = document.find("changelog"); table && table->is_map())
    data.changelog = table->as_map().get("changelog", Value());
  data.product = create_product(document);
  const Map& package = required_table(document, "Package");
  for (const Value& dep : create_package_dependencies(optional_of(package, "depends")))
    data.packageDependencies.push_back(dep.as_map());
  const std::string id = forceUnicode(data.product->getId());
  const std::string product_version = forceUnicode(data.product->getProductVersion());
  const std::string package_version = forceUnicode(data.product->getPackageVersion());
  data.productDependencies = create_product_dependencies(
      id, product_version, package_version, document.get("ProductDependency", Value(List{})));
  data.productProperties = create_product_properties(
      id, product_version, package_version, document.get("ProductProperty", Value(List{})));
  return data;
}

}  // namespace

ControlData read_control_toml(const fs::path& file) {
  toml::table doc;
  try {
    doc = toml::parse_file(file.string());
  } catch (const toml::parse_error& e) {
    throw toml_error(e);
  }
  return control_data_of(doc);
}

namespace {

// A TOML text named after its file, as the library's own errors tell it.
toml::table parse_toml_text(std::string_view text, const fs::path& file) {
  try {
    const std::string name = file.string();
    return toml::parse(text, std::string_view(name));
  } catch (const toml::parse_error& e) {
    throw toml_error(e);
  }
}

}  // namespace

ControlData read_control_toml_text(std::string_view text, const fs::path& file) {
  return control_data_of(parse_toml_text(text, file));
}

Map read_toml_document(std::string_view text, const fs::path& file) {
  return from_toml(parse_toml_text(text, file)).as_map();
}

std::string control_toml_text(const ControlData& data) {
  if (!data.product) throw RuntimeError("No product to generate control file for.");
  const objects::Product& product = *data.product;
  std::string out = "[Package]\n";
  out += "version = " + value_text(product.getPackageVersion()) + "\n";
  List depends;
  for (const Map& dep : data.packageDependencies) {
    Map m;
    for (const char* key : {"package", "version", "condition"})
      if (!empty_or_null(dep.get(key, Value()))) m.set(key, dep.at(key));
    depends.push_back(Value(std::move(m)));
  }
  if (depends.empty()) out += "depends = []\n";

  for (const auto& dep : depends) {
    out += "\n[[Package.depends]]\n";
    emit_table(out, dep.as_map(), {}, {});
  }

  out += "\n[Product]\n";
  emit_table(out, dictify_product(product), {"description", "advice", "pxeConfigTemplate"}, {});

  for (const auto& prop : dictify_product_properties(data.productProperties)) {
    out += "\n[[ProductProperty]]\n";
    emit_table(out, prop.as_map(), {"description"}, {"values"});
  }
  for (const auto& dep : dictify_product_dependencies(data.productDependencies)) {
    out += "\n[[ProductDependency]]\n";
    emit_table(out, dep.as_map(), {}, {});
  }
  return out;
}

void write_control_toml(const ControlData& data, const fs::path& file) {
  const std::string text = control_toml_text(data);
  auto write = [](const fs::path& target, const std::string& content) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) OSError::raise_from_errno(errno, target.string());
    out << content;
    if (!out.flush()) OSError::raise_from_errno(errno, target.string());
  };
  if (!data.product->getChangelog().is_null()) {
    const std::string changelog =
        data.changelog.is_null() ? std::string() : utils::trim(forceUnicode(data.changelog));
    write(file.parent_path() / "changelog.txt", changelog);
  }
  write(file, text);
}

}  // namespace vemocommon::package
