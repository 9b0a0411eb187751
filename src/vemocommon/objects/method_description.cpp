#include "vemocommon/objects/method_description.hpp"

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::objects {

namespace {

std::vector<std::string> text_list(const Map& map, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = map.find(key);
  if (!v || v->is_null()) return out;
  if (!v->is_list()) throw ValueError("'" + std::string(key) + "' is not a list");
  for (const Value& item : v->as_list()) {
    if (!item.is_text()) throw ValueError("'" + std::string(key) + "' holds a non-text entry");
    out.emplace_back(item.as_text());
  }
  return out;
}

std::optional<std::string> optional_text(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_text()) throw ValueError("'" + std::string(key) + "' is not a text");
  if (v->as_text().empty()) return std::nullopt;
  return std::string(v->as_text());
}

}  // namespace

MethodDescription MethodDescription::from_value(const Value& description) {
  if (!description.is_map()) throw ValueError("Method description is not a map");
  const Map& map = description.as_map();
  MethodDescription d;
  const Value* name = map.find("name");
  if (!name || !name->is_text() || name->as_text().empty())
    throw ValueError("Method description without name");
  d.name = name->as_text();
  d.params = text_list(map, "params");
  d.args = text_list(map, "args");
  d.varargs = optional_text(map, "varargs");
  d.keywords = optional_text(map, "keywords");
  if (const Value* defaults = map.find("defaults"); defaults && !defaults->is_null()) {
    if (!defaults->is_list()) throw ValueError("'defaults' is not a list");
    d.defaults = defaults->as_list();
  }
  return d;
}

std::vector<std::pair<std::string, Value>> MethodDescription::parameter_defaults() const {
  std::vector<std::pair<std::string, Value>> out;
  std::size_t optional_index = 0;
  for (const std::string& param : params) {
    if (param.starts_with('*')) {
      const std::size_t start = param.find_first_not_of('*');
      std::string bare = start == std::string::npos ? std::string() : param.substr(start);
      Value fallback = optional_index < defaults.size() ? defaults[optional_index] : Value();
      ++optional_index;
      out.emplace_back(std::move(bare), std::move(fallback));
    } else {
      out.emplace_back(param, Value());
    }
  }
  return out;
}

std::vector<std::string> MethodDescription::call_args() const {
  std::vector<std::string> out;
  for (const std::string& arg : args)
    if (arg != "self") out.push_back(arg);
  return out;
}

std::optional<Value> MethodDescription::call_default(std::size_t index) const {
  const std::size_t count = call_args().size();
  if (index >= count) return std::nullopt;
  // Defaults line up with the end of the argument list.
  const std::size_t from_end = count - index;
  if (from_end > defaults.size()) return std::nullopt;
  return defaults[defaults.size() - from_end];
}

}  // namespace vemocommon::objects
