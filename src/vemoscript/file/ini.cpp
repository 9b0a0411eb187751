#include "vemoscript/file/ini.hpp"

#include <algorithm>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/unicode_case.hpp"

namespace vemoscript::file {

using vemocommon::ValueError;

namespace {

bool ini_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; }

std::string_view ini_strip(std::string_view s) {
  while (!s.empty() && ini_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ini_space(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t ini_indent(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && ini_space(s[i])) ++i;
  return i;
}

std::string ini_key(std::string_view name) { return vemocommon::types::unicode_lower(name); }

// "[name]" with the name up to the last "]", as configparser reads a header.
std::optional<std::string> ini_header(std::string_view stripped) {
  if (stripped.size() < 3 || stripped.front() != '[') return std::nullopt;
  const auto close = stripped.rfind(']');
  if (close == std::string_view::npos || close < 2) return std::nullopt;
  return std::string(stripped.substr(1, close - 1));
}

std::string ini_quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

IniDocument IniDocument::parse(std::string_view text) {
  IniDocument doc;
  std::vector<std::string> sections;
  std::vector<std::string> keys_in_section;
  bool in_option = false;  // continuation lines may follow
  std::size_t indent_level = 0;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    ++number;
    const auto nl = text.find('\n', at);
    Line line{};
    std::string_view body =
        nl == std::string_view::npos ? text.substr(at) : text.substr(at, nl - at);
    if (nl != std::string_view::npos) {
      if (!body.empty() && body.back() == '\r') {
        body.remove_suffix(1);
        line.ending = "\r\n";
      } else {
        line.ending = "\n";
      }
    }
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    line.text = std::string(body);
    const auto stripped = ini_strip(body);
    const auto where = [&](const std::string& what) {
      return ValueError("Line " + std::to_string(number) + ": " + what);
    };
    if (stripped.empty()) {
      line.kind = Kind::Blank;
    } else if (stripped.front() == '#' || stripped.front() == ';') {
      line.kind = Kind::Comment;
    } else if (in_option && ini_indent(body) > indent_level) {
      line.kind = Kind::Continuation;
    } else if (auto name = ini_header(stripped)) {
      if (std::find(sections.begin(), sections.end(), *name) != sections.end())
        throw where("duplicate section " + ini_quoted(*name));
      sections.push_back(*name);
      keys_in_section.clear();
      line.kind = Kind::Header;
      line.name = *name;
      in_option = false;
      indent_level = ini_indent(body);
    } else {
      if (sections.empty()) throw where("no section header before " + ini_quoted(stripped));
      const auto delimiter = body.find_first_of("=:");
      if (delimiter == std::string_view::npos)
        throw where("not a section header, option or comment: " + ini_quoted(stripped));
      const auto option = ini_strip(body.substr(0, delimiter));
      if (option.empty()) throw where("option without a name: " + ini_quoted(stripped));
      line.kind = Kind::Option;
      line.name = std::string(option);
      line.key = ini_key(option);
      if (std::find(keys_in_section.begin(), keys_in_section.end(), line.key) !=
          keys_in_section.end())
        throw where("duplicate option " + ini_quoted(line.name) + " in section " +
                    ini_quoted(sections.back()));
      keys_in_section.push_back(line.key);
      line.value_at = delimiter + 1;
      while (line.value_at < body.size() && ini_space(body[line.value_at])) ++line.value_at;
      in_option = true;
      indent_level = ini_indent(body);
    }
    doc.lines_.push_back(std::move(line));
  }
  doc.original_ = std::string(text);
  return doc;
}

std::string IniDocument::text() const {
  std::string out;
  for (const auto& l : lines_) out.append(l.text).append(l.ending);
  return out;
}

std::optional<IniDocument::Span> IniDocument::find_section(std::string_view section) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != Kind::Header || lines_[i].name != section) continue;
    std::size_t end = i + 1;
    while (end < lines_.size() && lines_[end].kind != Kind::Header) ++end;
    return Span{i, end};
  }
  return std::nullopt;
}

std::optional<IniDocument::Span> IniDocument::find_option(const Span& section,
                                                          std::string_view option) const {
  const auto key = ini_key(option);
  for (std::size_t i = section.begin + 1; i < section.end; ++i) {
    if (lines_[i].kind != Kind::Option || lines_[i].key != key) continue;
    // Blank and comment lines belong to the value only when a continuation line follows them.
    std::size_t end = i + 1;
    for (std::size_t j = i + 1; j < section.end && lines_[j].kind != Kind::Option; ++j)
      if (lines_[j].kind == Kind::Continuation) end = j + 1;
    return Span{i, end};
  }
  return std::nullopt;
}

std::string IniDocument::value_of(const Span& option) const {
  const auto& first = lines_[option.begin];
  std::string value(ini_strip(std::string_view(first.text).substr(first.value_at)));
  for (std::size_t i = option.begin + 1; i < option.end; ++i) {
    if (lines_[i].kind == Kind::Comment) continue;
    value += '\n';
    value += ini_strip(lines_[i].text);
  }
  return value;
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.kind == Kind::Header) out.push_back(l.name);
  return out;
}

bool IniDocument::has_section(std::string_view section) const {
  return find_section(section).has_value();
}

bool IniDocument::has_option(std::string_view section, std::string_view option) const {
  const auto s = find_section(section);
  return s && find_option(*s, option);
}

std::optional<std::string> IniDocument::get_option(std::string_view section,
                                                   std::string_view option) const {
  const auto s = find_section(section);
  if (!s) return std::nullopt;
  const auto o = find_option(*s, option);
  if (!o) return std::nullopt;
  return value_of(*o);
}

std::vector<std::pair<std::string, std::string>> IniDocument::options(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto s = find_section(section);
  if (!s) return out;
  for (std::size_t i = s->begin + 1; i < s->end; ++i)
    if (lines_[i].kind == Kind::Option)
      out.emplace_back(lines_[i].name, value_of(*find_option(*s, lines_[i].name)));
  return out;
}

std::string IniDocument::new_line_ending() const {
  for (const auto& l : lines_)
    if (!l.ending.empty()) return l.ending;
  return "\n";
}

void IniDocument::fix_endings(bool final_break) {
  // Every line but the last ends with a break; the last keeps the document's choice.
  const auto ending = new_line_ending();
  for (auto& l : lines_)
    if (l.ending.empty()) l.ending = ending;
  if (!final_break && !lines_.empty()) lines_.back().ending.clear();
}

void IniDocument::add_section(std::string_view section) {
  if (section.empty() || section.find_first_of("\r\n") != std::string_view::npos ||
      ini_strip(section) != section)
    throw ValueError("Invalid section name " + ini_quoted(section));
  if (has_section(section)) return;
  const bool final_break = lines_.empty() || !lines_.back().ending.empty();
  if (!lines_.empty() && lines_.back().kind != Kind::Blank)
    lines_.push_back(Line{Kind::Blank, "", "", "", "", 0});
  lines_.push_back(
      Line{Kind::Header, "[" + std::string(section) + "]", "", std::string(section), "", 0});
  fix_endings(final_break);
}

std::size_t IniDocument::past_last_option(const Span& section) const {
  std::size_t end = section.begin + 1;
  for (std::size_t i = section.begin + 1; i < section.end; ++i)
    if (lines_[i].kind == Kind::Option || lines_[i].kind == Kind::Continuation) end = i + 1;
  return end;
}

std::vector<IniDocument::Line> IniDocument::value_lines(std::string_view name_part,
                                                        std::string_view value) const {
  // A value's later lines are indented deeper than its option, which is how a reader knows
  // them for continuation lines; an empty one stays empty.
  std::vector<Line> out;
  std::size_t at = 0;
  const std::string indent(ini_indent(name_part) + 4, ' ');
  for (;;) {
    const auto nl = value.find('\n', at);
    auto piece = ini_strip(value.substr(at, nl == std::string_view::npos ? nl : nl - at));
    if (out.empty()) {
      Line l{Kind::Option, std::string(name_part), "", "", "", name_part.size()};
      if (!piece.empty() && name_part.size() >= 2 && !ini_space(name_part.back()) &&
          ini_space(name_part[name_part.size() - 2]))
        l.text += ' ';  // "name =" gets its space back before a value
      l.value_at = l.text.size();
      l.text += piece;
      out.push_back(std::move(l));
    } else if (piece.empty()) {
      out.push_back(Line{Kind::Blank, "", "", "", "", 0});
    } else {
      out.push_back(Line{Kind::Continuation, indent + std::string(piece), "", "", "", 0});
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // A blank line at the end would not be read back as part of the value.
  while (out.size() > 1 && out.back().kind == Kind::Blank) out.pop_back();
  return out;
}

void IniDocument::set_option(std::string_view section, std::string_view option,
                             std::string_view value) {
  if (ini_strip(option).empty() || ini_strip(option) != option ||
      option.find_first_of("=:\r\n") != std::string_view::npos || option.front() == '[' ||
      option.front() == '#' || option.front() == ';')
    throw ValueError("Invalid option name " + ini_quoted(option));
  const auto s = find_section(section);
  if (!s) throw ValueError("No section " + ini_quoted(section));
  const bool final_break = !lines_.back().ending.empty();
  std::size_t at;
  std::vector<Line> fresh;
  if (const auto o = find_option(*s, option)) {
    const Line& old = lines_[o->begin];
    fresh = value_lines(std::string_view(old.text).substr(0, old.value_at), value);
    fresh.front().name = old.name;
    fresh.front().key = old.key;
    // Comments inside the old value stay, after the new one.
    for (std::size_t i = o->begin + 1; i < o->end; ++i)
      if (lines_[i].kind == Kind::Comment) fresh.push_back(lines_[i]);
    at = o->begin;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(o->begin),
                 lines_.begin() + static_cast<std::ptrdiff_t>(o->end));
  } else {
    at = past_last_option(*s);
    fresh = value_lines(std::string(option) + " = ", value);
    fresh.front().name = std::string(option);
    fresh.front().key = ini_key(option);
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), fresh.begin(), fresh.end());
  fix_endings(final_break);
}

bool IniDocument::remove_section(std::string_view section) {
  const auto s = find_section(section);
  if (!s) return false;
  // Comments and blank lines after the last option more likely speak of the next section.
  const std::size_t end = past_last_option(*s);
  const bool final_break = !lines_.back().ending.empty();
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(s->begin),
               lines_.begin() + static_cast<std::ptrdiff_t>(end));
  fix_endings(final_break);
  return true;
}

bool IniDocument::remove_option(std::string_view section, std::string_view option) {
  const auto s = find_section(section);
  if (!s) return false;
  const auto o = find_option(*s, option);
  if (!o) return false;
  std::vector<Line> kept;
  for (std::size_t i = o->begin + 1; i < o->end; ++i)
    if (lines_[i].kind == Kind::Comment) kept.push_back(lines_[i]);
  const bool final_break = !lines_.back().ending.empty();
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(o->begin),
               lines_.begin() + static_cast<std::ptrdiff_t>(o->end));
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(o->begin), kept.begin(), kept.end());
  fix_endings(final_break);
  return true;
}

}  // namespace vemoscript::file
