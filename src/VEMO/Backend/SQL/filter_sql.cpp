// Filters, attribute lists and objects in column terms.
#include <atomic>
#include <cctype>

#include "VEMO/Backend/SQL/sql_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ClassInfo;
namespace types = vemocommon::types;

namespace {

auto& sqlfilter_log() { return vemocommon::logging::get_logger("vemo.general"); }

// Placeholders of conditions begin with "__", which no column name does; the counter keeps the
// names of conditions built apart distinct when they are joined.
std::string next_placeholder() {
  static std::atomic<uint64_t> counter{0};
  return "__f" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

const std::string U_FFFF = "\xef\xbf\xbf";

std::string replace(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// "^\s*([>=<]+)\s*(\d\.?\d*)": the operator and the number's text when the value starts so.
bool comparison(std::string_view s, std::string& op, std::string& number) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  space();
  const std::size_t op_start = i;
  while (i < s.size() && (s[i] == '>' || s[i] == '=' || s[i] == '<')) ++i;
  if (i == op_start) return false;
  op = std::string(s.substr(op_start, i - op_start));
  space();
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  const std::size_t n_start = i++;
  if (i < s.size() && s[i] == '.') ++i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  number = std::string(s.substr(n_start, i - n_start));
  return true;
}

bool is_class(const ClassInfo& cls, const char* name) {
  return cls.is_subclass_of(vemocommon::objects::get_object_type(name));
}

std::vector<const ClassInfo*> with_subclasses(const ClassInfo& cls) {
  std::vector<const ClassInfo*> out{&cls};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto* sub : out[i]->sub_classes)
      if (std::find(out.begin(), out.end(), sub) == out.end()) out.push_back(sub);
  return out;
}

}  // namespace

bool isHardwareColumnName(std::string_view name) {
  if (name.empty() || name.starts_with("__") || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool isHardwareColumnType(std::string_view type) {
  std::size_t i = 0;
  auto letters = [&] {
    const std::size_t start = i;
    while (i < type.size() && std::isalpha(static_cast<unsigned char>(type[i]))) ++i;
    return i > start;
  };
  auto digits = [&] {
    const std::size_t start = i;
    while (i < type.size() && std::isdigit(static_cast<unsigned char>(type[i]))) ++i;
    return i > start && i - start <= 6;
  };
  auto blanks = [&] {
    while (i < type.size() && type[i] == ' ') ++i;
  };
  if (!letters()) return false;
  blanks();
  if (i < type.size() && type[i] == '(') {
    ++i;
    blanks();
    if (!digits()) return false;
    blanks();
    if (i < type.size() && type[i] == ',') {
      ++i;
      blanks();
      if (!digits()) return false;
      blanks();
    }
    if (i >= type.size() || type[i] != ')') return false;
    ++i;
    blanks();
  }
  if (i < type.size()) {
    const std::string_view rest = type.substr(i);
    return rest == "unsigned" || rest == "UNSIGNED";
  }
  return true;
}

const HardwareValue* HardwareClass::find(std::string_view value) const {
  for (const auto& v : values)
    if (v.name == value) return &v;
  return nullptr;
}

void SQLBackend::_setAuditHardwareConfig(const List& config) {
  std::vector<HardwareClass> classes;
  for (const auto& record : config) {
    if (!record.is_map()) continue;
    const Map& r = record.as_map();
    const Value* cls = r.find("Class");
    if (!cls || !cls->is_map()) continue;
    const Value* name = cls->as_map().find("Vemo");
    if (!name || !name->is_text()) continue;
    const std::string className(name->as_text());
    if (!isHardwareColumnName(className)) {
      sqlfilter_log().error("Refusing hardware class '%s': not a valid table name", className);
      continue;
    }
    HardwareClass hc{className, {}};
    if (const Value* values = r.find("Values"); values && values->is_list())
      for (const auto& v : values->as_list()) {
        if (!v.is_map()) continue;
        const Map& m = v.as_map();
        const std::string vname = m.get("Vemo", Value()).text();
        const std::string type = m.get("Type", Value()).text();
        const std::string scope = m.get("Scope", Value()).text();
        if (!isHardwareColumnName(vname)) {
          sqlfilter_log().error("Refusing hardware column '%s' of class '%s': not a valid name",
                                vname, className);
          continue;
        }
        if (!isHardwareColumnType(type)) {
          sqlfilter_log().error("Refusing hardware column '%s' of class '%s': type '%s' refused",
                                vname, className, type);
          continue;
        }
        hc.values.push_back({vname, type, scope});
      }
    std::erase_if(classes, [&](const HardwareClass& c) { return c.name == className; });
    classes.push_back(std::move(hc));
  }
  hardware_ = std::move(classes);
}

BoundSQL filterToSql(const Map& filter, const std::string& escapedAsterisk, std::string_view table,
                     const std::string& escapedBackslash, bool numericComparison) {
  BoundSQL out;
  for (const auto& [key, raw] : filter) {
    if (raw.is_null()) continue;
    const List values = types::forceList(raw);
    if (values.empty()) continue;
    const std::string name(key.view());
    const std::string column =
        table.empty() ? "`" + name + "`" : "`" + std::string(table) + "`.`" + name + "`";
    std::string entry;
    if (values.size() > 10 && values.front().is_text()) {
      entry = column + " in (";
      for (std::size_t i = 0; i < values.size(); ++i) {
        // Refused as a short list refuses it: a list or map is no value a column can equal, and
        // binding it would fail later with a driver's error instead of the filter's.
        if (values[i].is_list() || values[i].is_map())
          throw vemocommon::BackendBadValueError("Invalid filter value for '" + name + "'");
        const std::string p = next_placeholder();
        entry += (i ? ", :" : ":") + p;
        out.params.set(p, values[i]);
      }
      entry += ")";
    } else {
      for (const auto& v : values) {
        std::string term;
        if (v.is_bool()) {
          term = column + (v.as_bool() ? " = 1" : " = 0");
        } else if (v.is_int() || v.is_float()) {
          const std::string p = next_placeholder();
          term = column + " = :" + p;
          out.params.set(p, v);
        } else if (v.is_null()) {
          term = column + " is NULL";
        } else if (v.is_text()) {
          std::string text = replace(std::string(v.as_text()), escapedAsterisk, U_FFFF);
          std::string op, number;
          const std::string p = next_placeholder();
          if (comparison(text, op, number)) {
            term =
                (numericComparison ? "CAST(" + column + " AS REAL)" : column) + " " + op + " :" + p;
            if (number.find('.') == std::string::npos) {
              // More digits than a 64-bit integer holds compare as a float.
              if (number.size() > 18)
                out.params.set(p, Value(std::stod(number)));
              else
                out.params.set(p, Value(static_cast<int64_t>(std::stoll(number))));
            } else {
              out.params.set(p, Value(std::stod(number)));
            }
          } else if (text.find('*') != std::string::npos) {
            std::string pattern;
            for (char c : text) {
              if (c == '\\')
                pattern += "\\\\";
              else if (c == '%' || c == '_')
                pattern += std::string("\\") + c;
              else if (c == '*')
                pattern += '%';
              else
                pattern += c;
            }
            term = column + " LIKE :" + p + " ESCAPE '" + escapedBackslash + "'";
            out.params.set(p, Value(replace(pattern, U_FFFF, "*")));
          } else {
            term = column + " = :" + p;
            out.params.set(p, Value(replace(text, U_FFFF, "*")));
          }
        } else {
          throw vemocommon::BackendBadValueError("Invalid filter value for '" + name + "'");
        }
        entry += (entry.empty() ? "" : " or ") + term;
      }
    }
    out.text += (out.text.empty() ? "(" : " and (") + entry + ")";
  }
  return out;
}

BoundSQL SQLBackend::_filterToSql(const Map& filter, std::string_view table) const {
  return filterToSql(filter, sql_->ESCAPED_ASTERISK(), table, sql_->ESCAPED_BACKSLASH(),
                     sql_->COMPARES_TEXT_WITH_NUMBER_AS_TEXT());
}

BoundSQL SQLBackend::_createQuery(std::string_view table,
                                  const std::vector<std::string>& attributes, const Map& filter,
                                  bool exact) const {
  std::string columns;
  for (const auto& a : attributes) columns += (columns.empty() ? "`" : ",`") + a + "`";
  if (columns.empty()) columns = "*";
  BoundSQL query{"select " + columns + " from `" + std::string(table) + "`", {}};
  BoundSQL where = exact ? exactCondition(filter) : _filterToSql(filter);
  if (!where.empty()) {
    query.text += " where " + where.text;
    query.params = std::move(where.params);
  }
  sqlfilter_log().debug("Created query: %s", query.text);
  return query;
}

std::string SQLBackend::_objectAttributeToDatabaseAttribute(const ClassInfo& cls,
                                                            const std::string& attribute) {
  if (attribute != "id") return attribute;
  static const std::pair<const char*, const char*> ids[] = {
      {"Product", "productId"},
      {"Host", "hostId"},
      {"Group", "groupId"},
      {"Config", "configId"},
      {"LicenseContract", "licenseContractId"},
      {"SoftwareLicense", "softwareLicenseId"},
      {"LicensePool", "licensePoolId"}};
  for (const auto& [cname, column] : ids)
    if (is_class(cls, cname)) return column;
  return attribute;
}

std::pair<std::vector<std::string>, Map> SQLBackend::_adjustAttributes(
    const ClassInfo& cls, const std::vector<std::string>& attributes, const Map& filter) const {
  const auto& possible = vemocommon::objects::get_possible_class_attributes(cls);
  std::vector<std::string> attrs;
  for (const auto& a : attributes) {
    if (!possible.contains(a)) throw vemocommon::ValueError("Invalid attribute '" + a + "'");
    attrs.push_back(a);
  }
  Map f;
  for (const auto& [key, value] : filter) {
    const std::string k(key.view());
    if (!possible.contains(k))
      throw vemocommon::ValueError("Invalid attribute '" + k + "' in filter");
    f.set(_objectAttributeToDatabaseAttribute(cls, k), value);
  }
  const std::string idColumn = _objectAttributeToDatabaseAttribute(cls, "id");
  if (std::erase(attrs, std::string("id"))) attrs.push_back(idColumn);
  if (const Value* type = f.find("type"); type && !type->is_null()) {
    for (const auto& t : types::forceList(*type))
      if (t.is_text() && t.as_text() == cls.name) {
        f.erase("type");
        break;
      }
  }
  if (!attrs.empty()) {
    auto add = [&](const std::string& a) {
      if (std::find(attrs.begin(), attrs.end(), a) == attrs.end()) attrs.push_back(a);
    };
    if (is_class(cls, "Entity")) add("type");
    for (const ClassInfo* c : with_subclasses(cls))
      for (const auto& m : c->mandatory_args) add(_objectAttributeToDatabaseAttribute(cls, m));
  }
  return {attrs, f};
}

Map SQLBackend::_adjustResult(const ClassInfo& cls, Map row) const {
  const std::string idColumn = _objectAttributeToDatabaseAttribute(cls, "id");
  if (idColumn == "id") return row;
  if (auto v = row.pop(idColumn)) row.set("id", std::move(*v));
  return row;
}

Map SQLBackend::_objectToDatabaseHash(const BaseObject& object) const {
  Map hash = object.to_hash();
  const ClassInfo& cls = object.cls();
  if (is_class(cls, "ProductOnClient")) hash.erase("actionSequence");
  if (is_class(cls, "AuditSoftware")) {
    const auto& cache = sql_->tableCache();
    if (auto it = cache.find("SOFTWARE");
        it != cache.end() && !it->second.empty() &&
        std::find(it->second.begin(), it->second.end(), "isOperatingSystem") == it->second.end())
      hash.erase("isOperatingSystem");
  }
  if (is_class(cls, "Product")) {
    if (Value* log = hash.find("changelog");
        log && log->is_text() && log->as_text().size() > 65534) {
      const std::string_view text = log->as_text();
      std::size_t cut = 65534;
      // Back to the start of a character: continuation bytes are 10xxxxxx.
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      *log = Value(std::string(text.substr(0, cut)));
    }
  }
  if (is_class(cls, "Relationship")) hash.erase("type");
  const std::string idColumn = _objectAttributeToDatabaseAttribute(cls, "id");
  if (idColumn != "id")
    if (auto v = hash.pop("id")) hash.set(idColumn, std::move(*v));
  return hash;
}

BoundSQL SQLBackend::_uniqueCondition(const BaseObject& object) const {
  BoundSQL out;
  const ClassInfo& cls = object.cls();
  for (const auto& arg : cls.mandatory_args) {
    const Value& v = object.get(arg);
    if (v.is_null()) continue;
    const std::string column = _objectAttributeToDatabaseAttribute(cls, arg);
    std::string term;
    if (v.is_bool()) {
      term = "`" + column + "` = " + (v.as_bool() ? "1" : "0");
    } else {
      const std::string p = next_placeholder();
      term = "`" + column + "` = :" + p;
      out.params.set(p, v);
    }
    out.text += (out.text.empty() ? "" : " and ") + term;
  }
  if (cls.name == "HostGroup" || cls.name == "ProductGroup") {
    const std::string p = next_placeholder();
    out.text += (out.text.empty() ? "" : " and ") + std::string("`type` = :") + p;
    out.params.set(p, Value(cls.name));
  }
  return out;
}

BoundSQL SQLBackend::exactCondition(const Map& values) const {
  BoundSQL out;
  for (const auto& [key, value] : values) {
    std::string term;
    const std::string column = "`" + std::string(key.view()) + "`";
    if (value.is_null()) {
      term = column + " is NULL";
    } else if (value.is_bool()) {
      term = column + (value.as_bool() ? " = 1" : " = 0");
    } else if (value.is_list()) {
      BoundSQL entry = _filterToSql(Map{{key, value}});
      if (entry.empty()) continue;
      term = std::move(entry.text);
      for (auto& [p, v] : entry.params) out.params.set(p, std::move(v));
    } else {
      const std::string p = next_placeholder();
      term = column + " = :" + p;
      out.params.set(p, value);
    }
    out.text += (out.text.empty() ? "" : " and ") + term;
  }
  return out;
}

}  // namespace VEMO::Backend
