#include "vemocommon/objects/method_description.hpp"

#include <algorithm>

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
  if (const Value* deprecated = map.find("deprecated"); deprecated && !deprecated->is_null())
    d.deprecated = deprecated->truthy();
  // A peer may write the alternative as anything; its text form is kept.
  if (const Value* alt = map.find("alternative_method"); alt && !alt->is_null())
    d.alternative_method = alt->is_text() ? std::string(alt->as_text()) : alt->text();
  d.doc = optional_text(map, "doc");
  if (const Value* types = map.find("annotations"); types && types->is_map())
    for (const auto& [param, type] : types->as_map())
      d.annotations.emplace_back(param.str(),
                                 type.is_text() ? std::string(type.as_text()) : type.text());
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

namespace vemocommon::objects {

namespace {

std::string quoted_name(std::string_view text) { return "'" + std::string(text) + "'"; }

Value optional_value(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

}  // namespace

MethodDescription MethodDescription::declare(std::string name, const std::vector<Param>& params,
                                             std::optional<std::string> varargs,
                                             std::optional<std::string> keywords,
                                             std::optional<std::string> doc) {
  MethodDescription d;
  d.name = std::move(name);
  d.args.push_back("self");
  bool defaulted = false;
  for (const Param& p : params) {
    if (p.default_value) {
      defaulted = true;
      d.params.push_back("*" + p.name);
      d.defaults.push_back(*p.default_value);
    } else {
      if (defaulted)
        throw ValueError("non-default argument '" + p.name + "' follows default argument in " +
                         d.name);
      d.params.push_back(p.name);
    }
    d.args.push_back(p.name);
    if (!p.annotation.empty()) d.annotations.emplace_back(p.name, p.annotation);
  }
  if (varargs) d.params.push_back("*" + *varargs);
  if (keywords) d.params.push_back("**" + *keywords);
  d.varargs = std::move(varargs);
  d.keywords = std::move(keywords);
  if (doc) d.doc = clean_doc(*doc);
  return d;
}

Value MethodDescription::to_value() const {
  Map record;
  record.reserve(10);
  record.set("name", Value(name));
  record.set("params", Value(List(params.begin(), params.end())));
  record.set("args", Value(List(args.begin(), args.end())));
  record.set("varargs", optional_value(varargs));
  record.set("keywords", optional_value(keywords));
  record.set("defaults", defaults.empty() ? Value() : Value(List(defaults)));
  record.set("deprecated", Value(deprecated));
  record.set("alternative_method", optional_value(alternative_method));
  record.set("doc", optional_value(doc));
  Map types;
  for (const auto& [param, type] : annotations) types.set(param, Value(type));
  record.set("annotations", Value(std::move(types)));
  return Value(std::move(record));
}

std::optional<std::string> clean_doc(std::string_view doc) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = doc.find('\n', start);
    lines.push_back(doc.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The common leading white space of the non-blank lines, character by character.
  std::optional<std::string_view> common;
  for (std::string_view line : lines) {
    if (blank(line)) continue;
    const std::string_view lead = line.substr(0, line.find_first_not_of(" \t"));
    if (!common) {
      common = lead;
      continue;
    }
    std::size_t n = 0;
    while (n < common->size() && n < lead.size() && (*common)[n] == lead[n]) ++n;
    common = common->substr(0, n);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (common && line.size() >= common->size() && line.starts_with(*common))
      line.remove_prefix(common->size());
    else if (blank(line))
      line = {};
    if (i) out += '\n';
    out += line;
  }
  const std::size_t first = out.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  return out.substr(first);
}

MethodSignature::MethodSignature(MethodDescription description, bool counts_self)
    : d_(std::move(description)), counts_self_(counts_self) {
  names_ = d_.call_args();
  if (names_.size() > kMaxArgs)
    throw ValueError("Method " + quoted_name(d_.name) + " takes more than " +
                     std::to_string(kMaxArgs) + " arguments");
  defaults_.reserve(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    auto fallback = d_.call_default(i);
    defaults_.push_back(fallback ? std::optional<Node>(Node(std::move(*fallback)))
                                 : std::optional<Node>());
  }
}

BoundCall::BoundCall(const MethodSignature& signature, const CallArgs& args,
                     const CallKwargs& kwargs)
    : sig_(&signature), args_(&args), kwargs_(&kwargs) {
  const MethodDescription& d = signature.description();
  const std::size_t count = signature.names().size();
  if (args.size() > count && !d.varargs) {
    const std::size_t self = signature.counts_self() ? 1 : 0;
    throw TypeError(d.name + "() takes " + std::to_string(count + self) + " positional argument" +
                    (count + self == 1 ? "" : "s") + " but " + std::to_string(args.size() + self) +
                    " were given");
  }
  const std::size_t positional = std::min(args.size(), count);
  for (std::size_t i = 0; i < positional; ++i) slots_[i] = &args[i];
  for (const auto& [key, value] : kwargs) {
    const std::size_t at = signature.index_of(key);
    if (at != MethodSignature::npos) {
      if (slots_[at])
        throw TypeError(d.name + "() got multiple values for argument " + quoted_name(key));
      slots_[at] = &value;
    } else if (!d.keywords) {
      throw TypeError(d.name + "() got an unexpected keyword argument " + quoted_name(key));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (slots_[i]) continue;
    slots_[i] = signature.default_of(i);
    if (!slots_[i])
      throw TypeError(d.name + "() missing 1 required positional argument: " +
                      quoted_name(signature.names()[i]));
  }
}

const Node& BoundCall::get(std::string_view name) const {
  const std::size_t at = sig_->index_of(name);
  if (at == MethodSignature::npos) throw KeyError(quoted_name(name));
  return *slots_[at];
}

Node::NodeList BoundCall::varargs_list() const {
  Node::NodeList out;
  for (std::size_t i = 0; i < varargs_count(); ++i) out.push_back(vararg(i));
  return out;
}

Node::NodeMap BoundCall::extra_kwargs() const {
  Node::NodeMap out;
  for_each_extra_kwarg([&](const std::string& k, const Node& v) { out.emplace_back(k, v); });
  return out;
}

Node::NodeMap BoundCall::by_name() const {
  Node::NodeMap out;
  out.reserve(size() + kwargs_->size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back(sig_->names()[i], *slots_[i]);
  for_each_extra_kwarg([&](const std::string& k, const Node& v) { out.emplace_back(k, v); });
  return out;
}

}  // namespace vemocommon::objects
