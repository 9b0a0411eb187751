#include "vemocommon/config/toml_editor.hpp"

#include <toml++/toml.h>
#include <cstdio>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::config {

namespace {

toml::table parse(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    throw ValueError(std::string(e.description()) + " (at line " + std::to_string(where.line) +
                     ", column " + std::to_string(where.column) + ")");
  }
}

bool bare_key(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TomlLineEditor::TomlLineEditor(std::string text) {
  parse(text);
  trailing_newline_ = !text.empty() && text.back() == '\n';
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines_.push_back(text.substr(pos));
      break;
    }
    lines_.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::string TomlLineEditor::text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    if (i + 1 < lines_.size() || trailing_newline_) out += '\n';
  }
  return out;
}

void TomlLineEditor::reparse() { parse(text()); }

bool TomlLineEditor::table_has_entries(const std::string& table) const {
  auto doc = parse(text());
  auto* t = doc[table].as_table();
  return t && !t->empty();
}

bool TomlLineEditor::has_key(const std::string& table, const std::string& key) const {
  auto doc = parse(text());
  auto* t = doc[table].as_table();
  return t && t->contains(key);
}

std::optional<std::string> TomlLineEditor::text_value(const std::string& table,
                                                      const std::string& key) const {
  auto doc = parse(text());
  auto* t = doc[table].as_table();
  if (!t) return std::nullopt;
  return (*t)[key].value_exact<std::string>();
}

std::string TomlLineEditor::get_text(const std::string& table, const std::string& key) const {
  auto doc = parse(text());
  auto* t = doc[table].as_table();
  if (!t) return {};
  if (auto v = (*t)[key].value_exact<std::string>()) return *v;
  return {};
}

void TomlLineEditor::ensure_table(const std::string& table) {
  auto doc = parse(text());
  if (doc.contains(table)) {
    if (!doc[table].is_table()) throw ValueError("Cannot upgrade: '" + table + "' is not a table");
    return;
  }
  if (!lines_.empty() && !lines_.back().empty()) lines_.push_back("");
  lines_.push_back("[" + table + "]");
  trailing_newline_ = true;
  reparse();
}

void TomlLineEditor::set_text(const std::string& table, const std::string& key,
                              const std::string& value) {
  auto doc = parse(text());
  auto* t = doc[table].as_table();
  if (!t) throw ValueError("Cannot upgrade: no table '" + table + "'");
  if (t->is_inline()) throw ValueError("Cannot upgrade: '" + table + "' is an inline table");
  const std::string quoted = toml_quote(value);
  if (auto* node = t->get(key)) {
    const auto& src = node->source();
    if (src.begin.line != src.end.line || src.begin.line == 0)
      throw ValueError("Cannot upgrade: the value of '" + key + "' spans several lines");
    std::string& line = lines_[src.begin.line - 1];
    line = line.substr(0, src.begin.column - 1) + quoted + line.substr(src.end.column - 1);
    reparse();
    return;
  }
  // After the last line that belongs to an entry of the table, else after its header.
  size_t after = t->source().begin.line;
  for (auto&& [k, v] : *t) {
    if (k.source().begin.line > 0 && k.source().begin.line <= t->source().begin.line)
      throw ValueError("Cannot upgrade: table '" + table + "' is defined by dotted keys");
    after = std::max<size_t>(after, v.source().end.line);
  }
  if (after == 0) throw ValueError("Cannot upgrade: table '" + table + "' has no header");
  const std::string entry = (bare_key(key) ? key : toml_quote(key)) + " = " + quoted;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after), entry);
  if (after == lines_.size() - 1) trailing_newline_ = true;
  reparse();
}

}  // namespace vemocommon::config
