// The attribute filter of in-memory stores over an object's dictionary form: "*" as the only
// wildcard, a leading comparison for numbers and versions, "type" with the registered
// subclasses. Called once per stored object, so the common cases (one text against one text)
// take no allocation.
#include <cctype>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "VEMO/Backend/Base/backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/class_info.hpp"
#include "vemocommon/system/versions.hpp"
#include "vemocommon/types/regex.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& filter_log() { return vemocommon::logging::get_logger("vemo.general"); }

// Equality by text form; null equals only null.
bool same_text(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_text() && b.is_text()) return a.as_text() == b.as_text();
  return a.text() == b.text();
}

// The elements of a filter value: the list's, or the value alone.
struct Elements {
  explicit Elements(const Value& v) : list(v.is_list() ? &v.as_list() : nullptr), single(&v) {}
  std::size_t size() const { return list ? list->size() : 1; }
  const Value& operator[](std::size_t i) const { return list ? (*list)[i] : *single; }
  const List* list;
  const Value* single;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A leading comparison: blanks, a run of ">", "=", "<", blanks, a run of digits and points.
bool leading_comparison(std::string_view text, std::string_view& op, std::string_view& operand) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  const std::size_t op_start = i;
  while (i < text.size() && (text[i] == '>' || text[i] == '=' || text[i] == '<')) ++i;
  if (i == op_start) return false;
  const std::size_t op_end = i;
  while (i < text.size() && is_blank(text[i])) ++i;
  const std::size_t operand_start = i;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  if (i == operand_start) return false;
  op = text.substr(op_start, op_end - op_start);
  operand = text.substr(operand_start, i - operand_start);
  return true;
}

bool known_operator(std::string_view op) {
  return op == "==" || op == "=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

bool compare_numbers(double a, std::string_view op, double b) {
  if (op == "==" || op == "=") return a == b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  return a >= b;
}

// A number read from the whole operand text, as Python's float() would; nullopt otherwise.
std::optional<double> number_of(std::string_view text) {
  const std::string s(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// The wildcard pattern of a filter element: "*" any run of characters (line breaks too), every
// other character itself. Compiled patterns are kept per thread, a bounded number of them.
const vemocommon::types::Regex& wildcard(std::string_view element) {
  thread_local std::unordered_map<std::string, std::unique_ptr<vemocommon::types::Regex>> cache;
  const std::string key(element);
  if (auto it = cache.find(key); it != cache.end()) return *it->second;
  if (cache.size() >= 256) cache.clear();
  std::string pattern = "^";
  for (unsigned char c : element) {
    if (c == '*') {
      pattern += "[\\s\\S]*";
    } else if (c < 0x80 && !std::isalnum(c)) {
      pattern += '\\';
      pattern += static_cast<char>(c);
    } else {
      pattern += static_cast<char>(c);
    }
  }
  pattern += "$";
  auto compiled = std::make_unique<vemocommon::types::Regex>(pattern);
  return *cache.emplace(key, std::move(compiled)).first->second;
}

bool type_matches(const Value& value, const Elements& elements) {
  bool matched = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Value& element = elements[i];
    const std::string name = element.is_text() ? std::string(element.as_text()) : element.text();
    const auto* cls = vemocommon::objects::find_object_type(name);
    if (!cls) throw vemocommon::KeyError("'" + name + "'");
    if (matched || !value.is_text()) continue;
    for (const auto* sub : cls->sub_classes)
      if (sub->name == value.as_text()) matched = true;
  }
  return matched;
}

bool element_matches(const Value& value, const Value& element) {
  if (value.is_list()) {
    for (const Value& item : value.as_list())
      if (same_text(item, element)) return true;
    return false;
  }
  if (value.is_null() || value.is_bool() || element.is_null()) return false;
  std::string storage;
  std::string_view text;
  if (element.is_text()) {
    text = element.as_text();
  } else {
    storage = element.text();
    text = storage;
  }
  std::string_view op, operand;
  const bool numeric = value.is_int() || value.is_float();
  const bool compared = leading_comparison(text, op, operand);
  if (numeric || compared) {
    if (!compared) {
      op = "==";
      operand = text;
    }
    if (!known_operator(op)) return false;
    if (numeric) {
      const auto number = number_of(operand);
      return number && compare_numbers(value.as_float(), op, *number);
    }
    try {
      const std::string version = value.is_text() ? std::string(value.as_text()) : value.text();
      return vemocommon::system::compare_versions(version, op, operand);
    } catch (const vemocommon::ValueError&) {
      return false;
    }
  }
  if (text.find('*') == std::string_view::npos) return false;
  if (value.is_text()) return wildcard(text).matches(value.as_text());
  return wildcard(text).matches(value.text());
}

bool attribute_matches(std::string_view attribute, const Value& value, const Value& filterValue) {
  const Elements elements(filterValue);
  if (filter_log().is_enabled_for(vemocommon::logging::DEBUG))
    filter_log().debug("Testing match of filter %s of attribute %s with value %s", filterValue,
                       std::string(attribute), value);
  // The whole value against the whole filter list, or the value against one element.
  const Elements values(value);
  bool whole = values.size() == elements.size();
  for (std::size_t i = 0; whole && i < values.size(); ++i)
    whole = same_text(values[i], elements[i]);
  if (whole) return true;
  for (std::size_t i = 0; i < elements.size(); ++i)
    if (same_text(value, elements[i])) return true;
  if (attribute == "type") return type_matches(value, elements);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (element_matches(value, elements[i])) {
      if (filter_log().is_enabled_for(vemocommon::logging::DEBUG))
        filter_log().debug("Value %s matched filter %s, attribute %s", value, elements[i],
                           std::string(attribute));
      return true;
    }
  }
  return false;
}

}  // namespace

bool Backend::_objectHashMatches(const Map& objHash, const Map& filter) {
  // Each filter entry with a condition against the attribute of that name; the order of the
  // tests does not change the result, and filters are shorter than dictionary forms.
  for (const auto& [attribute, filterValue] : filter) {
    if (!filterValue.truthy()) continue;
    const Value* value = objHash.find(attribute.view());
    if (!value) continue;
    try {
      if (!attribute_matches(attribute.view(), *value, filterValue)) return false;
    } catch (const vemocommon::Error& e) {
      throw vemocommon::BackendError("Testing match of filter " + filterValue.text() +
                                     " of attribute '" + attribute.str() + "' with value " +
                                     value->text() + " failed: " + e.text());
    }
  }
  return true;
}

bool Backend::_objectHashEquals(const Map& objHash, const Map& filter) {
  static const Value absent;
  for (const auto& [attribute, filterValue] : filter) {
    if (filterValue.is_null() || (filterValue.is_list() && filterValue.as_list().empty())) continue;
    const Value* found = objHash.find(attribute.view());
    const Value& value = found ? *found : absent;
    const Elements elements(filterValue);
    bool equal = false;
    for (std::size_t i = 0; !equal && i < elements.size(); ++i)
      equal = same_text(value, elements[i]);
    if (!equal) return false;
  }
  return true;
}

std::vector<ObjectPtr> Backend::getExactObjectsOf(const std::string& prefix,
                                                  const std::vector<std::string>& attributes,
                                                  const Map& filter) {
  auto found = getObjectsOf(prefix, attributes, filter);
  std::erase_if(found,
                [&](const ObjectPtr& o) { return !_objectHashEquals(o->to_hash(), filter); });
  return found;
}

}  // namespace VEMO::Backend
