#include "vemoagent/config_toml.hpp"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "vemocommon/config/toml_editor.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace vemoagent {

using namespace vemocommon;

namespace {

bool is_bare_key(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

Value from_node(const toml::node& node) {
  if (auto t = node.as_table()) {
    Map m;
    for (const auto& [k, v] : *t) m.set(std::string(k.str()), from_node(v));
    return Value(std::move(m));
  }
  if (auto a = node.as_array()) {
    List l;
    for (const auto& v : *a) l.push_back(from_node(v));
    return Value(std::move(l));
  }
  if (auto s = node.as_string()) return Value(s->get());
  if (auto i = node.as_integer()) return Value(static_cast<int64_t>(i->get()));
  if (auto f = node.as_floating_point()) return Value(f->get());
  if (auto b = node.as_boolean()) return Value(b->get());
  DateTime dt;
  auto set_date = [&](const toml::date& d) {
    dt.year = d.year;
    dt.month = d.month;
    dt.day = d.day;
  };
  auto set_time = [&](const toml::time& t) {
    dt.hour = t.hour;
    dt.minute = t.minute;
    dt.second = t.second;
    dt.microsecond = static_cast<int32_t>(t.nanosecond / 1000);
  };
  if (auto d = node.as_date()) {
    set_date(d->get());
    return Value(dt);
  }
  if (auto t = node.as_time()) {
    // A time of day alone has no date-time form; its text keeps it.
    std::ostringstream out;
    out << t->get();
    return Value(out.str());
  }
  if (auto d = node.as_date_time()) {
    set_date(d->get().date);
    set_time(d->get().time);
    if (d->get().offset) dt.utc_offset_seconds = d->get().offset->minutes * 60;
    return Value(dt);
  }
  return Value();
}

}  // namespace

std::string ConfigTOMLEncoder::dump_key(const std::string& key) const {
  return is_bare_key(key) ? key : config::toml_quote(key);
}

std::string ConfigTOMLEncoder::dump_list(const List& values) const {
  std::string out = "[ ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += dump_value(values[i]);
  }
  return out + " ]";
}

std::string ConfigTOMLEncoder::dump_value(const Value& value) const {
  switch (value.kind()) {
    case Value::Kind::Bool:
      return value.as_bool() ? "true" : "false";
    case Value::Kind::Int:
      return value.text();
    case Value::Kind::Float:
      return float_repr(value.as_float());
    case Value::Kind::Text:
      return config::toml_quote(value.as_text());
    case Value::Kind::List:
      return dump_list(value.as_list());
    case Value::Kind::DateTime:
      return value.as_datetime().isoformat();
    case Value::Kind::Map: {
      std::string out = "{ ";
      bool first = true;
      for (const auto& [k, v] : value.as_map()) {
        if (v.is_null()) continue;
        out += (first ? "" : ", ") + dump_key(k.str()) + " = " + dump_value(v);
        first = false;
      }
      return out + " }";
    }
    default:
      // Bytes have no TOML form; their text keeps them readable.
      return config::toml_quote(value.text());
  }
}

std::string ConfigTOMLEncoder::dump(const Map& values) const {
  // One pass writes a table's plain keys and collects its sub-tables for the next round.
  auto dump_section = [&](const Map& table, const std::string& prefix,
                          std::vector<std::pair<std::string, const Map*>>& sub) {
    std::string out;
    for (const auto& [k, v] : table) {
      if (v.is_null()) continue;
      if (v.is_map()) {
        const std::string key = dump_key(k.str());
        sub.emplace_back(prefix.empty() ? key : prefix + "." + key, &v.as_map());
        continue;
      }
      out += dump_key(k.str()) + " = " + dump_value(v) + "\n";
    }
    return out;
  };
  std::vector<std::pair<std::string, const Map*>> sections;
  std::string out = dump_section(values, "", sections);
  while (!sections.empty()) {
    std::vector<std::pair<std::string, const Map*>> next;
    for (const auto& [name, table] : sections) {
      std::vector<std::pair<std::string, const Map*>> sub;
      const std::string body = dump_section(*table, name, sub);
      if (!body.empty() || sub.empty()) {
        if (!out.empty() && out.compare(out.size() - std::min<std::size_t>(2, out.size()),
                                        std::string::npos, "\n\n") != 0)
          out += "\n";
        out += "[" + name + "]\n" + body;
      }
      next.insert(next.end(), sub.begin(), sub.end());
    }
    sections = std::move(next);
  }
  return out;
}

Map parse_toml(const std::string& text, const std::string& source) {
  if (!utils::is_valid_utf8(text))
    throw ValueError("Config file '" + source + "' is not valid UTF-8");
  try {
    toml::table doc = toml::parse(text, source);
    return from_node(doc).as_map();
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    throw ValueError(std::string(e.description()) + " (" + source + ", line " +
                     std::to_string(where.line) + ", column " + std::to_string(where.column) + ")");
  }
}

Map read_toml_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno, path);
  std::ostringstream buf;
  buf << in.rdbuf();
  return parse_toml(buf.str(), path);
}

}  // namespace vemoagent
