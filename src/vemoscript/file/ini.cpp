#include "vemoscript/file/ini.hpp"

#include <algorithm>
#include <utility>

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
  doc.sections_.emplace_back();  // the lines before the first header
  bool in_option = false;        // continuation lines may follow
  std::size_t indent_level = 0;
  std::size_t number = 0;
  std::size_t at = 0;
  bool ending_seen = false;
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
      if (!ending_seen) doc.ending_ = line.ending;
      ending_seen = true;
    }
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    line.text = std::string(body);
    const auto stripped = ini_strip(body);
    const auto where = [&](const std::string& what) {
      return ValueError("Line " + std::to_string(number) + ": " + what);
    };
    Section* current = &doc.sections_.back();
    if (stripped.empty()) {
      line.kind = Kind::Blank;
    } else if (stripped.front() == '#' || stripped.front() == ';') {
      line.kind = Kind::Comment;
    } else if (in_option && ini_indent(body) > indent_level) {
      line.kind = Kind::Continuation;
    } else if (auto name = ini_header(stripped)) {
      if (!doc.section_index_.try_emplace(*name, doc.sections_.size()).second)
        throw where("duplicate section " + ini_quoted(*name));
      line.kind = Kind::Header;
      line.name = *name;
      in_option = false;
      indent_level = ini_indent(body);
      current = &doc.sections_.emplace_back();
      current->live = true;
    } else {
      if (!current->live) throw where("no section header before " + ini_quoted(stripped));
      const auto delimiter = body.find_first_of("=:");
      if (delimiter == std::string_view::npos)
        throw where("not a section header, option or comment: " + ini_quoted(stripped));
      const auto option = ini_strip(body.substr(0, delimiter));
      if (option.empty()) throw where("option without a name: " + ini_quoted(stripped));
      line.kind = Kind::Option;
      line.name = std::string(option);
      line.key = ini_key(option);
      if (!note_option(*current, line.key, current->lines.size()))
        throw where("duplicate option " + ini_quoted(line.name) + " in section " +
                    ini_quoted(current->lines.front().name));
      line.value_at = delimiter + 1;
      while (line.value_at < body.size() && ini_space(body[line.value_at])) ++line.value_at;
      in_option = true;
      indent_level = ini_indent(body);
    }
    current->lines.push_back(std::move(line));
  }
  // Every line carries an ending; the last one shows only when the text ended with a break.
  doc.final_break_ = text.empty() || text.back() == '\n';
  if (!doc.final_break_) doc.sections_.back().lines.back().ending = doc.ending_;
  doc.original_ = std::string(text);
  return doc;
}

const IniDocument::Line* IniDocument::last_line() const {
  for (auto s = sections_.rbegin(); s != sections_.rend(); ++s)
    for (auto l = s->lines.rbegin(); l != s->lines.rend(); ++l)
      if (l->kind != Kind::Removed) return &*l;
  return nullptr;
}

std::string IniDocument::text() const {
  std::string out;
  for (const auto& s : sections_)
    for (const auto& l : s.lines) out.append(l.text).append(l.ending);
  if (!final_break_)
    if (const Line* last = last_line()) out.resize(out.size() - last->ending.size());
  return out;
}

IniDocument::Section* IniDocument::find_section(std::string_view section) {
  const auto found = section_index_.find(std::string(section));
  return found == section_index_.end() ? nullptr : &sections_[found->second];
}

const IniDocument::Section* IniDocument::find_section(std::string_view section) const {
  const auto found = section_index_.find(std::string(section));
  return found == section_index_.end() ? nullptr : &sections_[found->second];
}

bool IniDocument::note_option(const Section& section, const std::string& key, std::size_t at) {
  if (section.lines.size() < INDEX_FROM) {
    for (std::size_t i = 1; i < section.lines.size(); ++i)
      if (section.lines[i].kind == Kind::Option && section.lines[i].key == key) return false;
    return true;
  }
  index_options(section);
  return section.options.try_emplace(key, at).second;
}

void IniDocument::index_options(const Section& section) {
  if (section.options_valid) return;
  section.options.clear();
  for (std::size_t i = 1; i < section.lines.size(); ++i)
    if (section.lines[i].kind == Kind::Option) section.options.emplace(section.lines[i].key, i);
  section.options_valid = true;
}

IniDocument::Span IniDocument::option_span(const Section& section, std::size_t at) {
  // Blank and comment lines belong to the value only when a continuation line follows them.
  std::size_t end = at + 1;
  for (std::size_t j = at + 1; j < section.lines.size() && section.lines[j].kind != Kind::Option;
       ++j)
    if (section.lines[j].kind == Kind::Continuation) end = j + 1;
  return Span{at, end};
}

std::optional<IniDocument::Span> IniDocument::find_option(const Section& section,
                                                          std::string_view option) const {
  const auto key = ini_key(option);
  if (section.lines.size() < INDEX_FROM) {
    for (std::size_t i = 1; i < section.lines.size(); ++i)
      if (section.lines[i].kind == Kind::Option && section.lines[i].key == key)
        return option_span(section, i);
    return std::nullopt;
  }
  index_options(section);
  const auto found = section.options.find(key);
  if (found == section.options.end()) return std::nullopt;
  return option_span(section, found->second);
}

std::string IniDocument::value_of(const Section& section, const Span& option) {
  const auto& first = section.lines[option.begin];
  std::string value(ini_strip(std::string_view(first.text).substr(first.value_at)));
  for (std::size_t i = option.begin + 1; i < option.end; ++i) {
    const auto kind = section.lines[i].kind;
    if (kind == Kind::Comment || kind == Kind::Removed) continue;
    value += '\n';
    value += ini_strip(section.lines[i].text);
  }
  return value;
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> out;
  for (const auto& s : sections_)
    if (s.live) out.push_back(s.lines.front().name);
  return out;
}

bool IniDocument::has_section(std::string_view section) const {
  return find_section(section) != nullptr;
}

bool IniDocument::has_option(std::string_view section, std::string_view option) const {
  const Section* s = find_section(section);
  return s && find_option(*s, option);
}

std::optional<std::string> IniDocument::get_option(std::string_view section,
                                                   std::string_view option) const {
  const Section* s = find_section(section);
  if (!s) return std::nullopt;
  const auto o = find_option(*s, option);
  if (!o) return std::nullopt;
  return value_of(*s, *o);
}

std::vector<std::pair<std::string, std::string>> IniDocument::options(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  const Section* s = find_section(section);
  if (!s) return out;
  for (std::size_t i = 1; i < s->lines.size(); ++i)
    if (s->lines[i].kind == Kind::Option)
      out.emplace_back(s->lines[i].name, value_of(*s, option_span(*s, i)));
  return out;
}

void IniDocument::add_section(std::string_view section) {
  if (section.empty() || section.find_first_of("\r\n") != std::string_view::npos ||
      ini_strip(section) != section)
    throw ValueError("Invalid section name " + ini_quoted(section));
  if (has_section(section)) return;
  const Line* last = last_line();
  if (last && last->kind != Kind::Blank)
    sections_.back().lines.push_back(Line{Kind::Blank, "", ending_, "", "", 0});
  Section& fresh = sections_.emplace_back();
  fresh.live = true;
  fresh.lines.push_back(
      Line{Kind::Header, "[" + std::string(section) + "]", ending_, std::string(section), "", 0});
  section_index_.emplace(std::string(section), sections_.size() - 1);
}

std::size_t IniDocument::past_last_option(const Section& section) {
  for (std::size_t i = section.lines.size(); i > 1; --i) {
    const auto kind = section.lines[i - 1].kind;
    if (kind == Kind::Option || kind == Kind::Continuation) return i;
  }
  return 1;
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
      Line l{Kind::Option, std::string(name_part), ending_, "", "", name_part.size()};
      if (!piece.empty() && name_part.size() >= 2 && !ini_space(name_part.back()) &&
          ini_space(name_part[name_part.size() - 2]))
        l.text += ' ';  // "name =" gets its space back before a value
      l.value_at = l.text.size();
      l.text += piece;
      out.push_back(std::move(l));
    } else if (piece.empty()) {
      out.push_back(Line{Kind::Blank, "", ending_, "", "", 0});
    } else {
      out.push_back(Line{Kind::Continuation, indent + std::string(piece), ending_, "", "", 0});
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
  Section* s = find_section(section);
  if (!s) throw ValueError("No section " + ini_quoted(section));
  auto& lines = s->lines;
  if (const auto o = find_option(*s, option)) {
    const Line& old = lines[o->begin];
    std::vector<Line> fresh =
        value_lines(std::string_view(old.text).substr(0, old.value_at), value);
    fresh.front().name = old.name;
    fresh.front().key = old.key;
    // Comments inside the old value stay, after the new one.
    bool comments = false;
    for (std::size_t i = o->begin + 1; i < o->end; ++i)
      if (lines[i].kind == Kind::Comment) {
        fresh.push_back(lines[i]);
        comments = true;
      }
    if (!comments && fresh.size() == o->end - o->begin) {
      // The usual case, one line for one: nothing moves.
      std::move(fresh.begin(), fresh.end(), lines.begin() + static_cast<std::ptrdiff_t>(o->begin));
      return;
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(o->begin),
                lines.begin() + static_cast<std::ptrdiff_t>(o->end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(o->begin), fresh.begin(), fresh.end());
    s->options_valid = false;
    return;
  }
  const std::size_t at = past_last_option(*s);
  std::vector<Line> fresh = value_lines(std::string(option) + " = ", value);
  fresh.front().name = std::string(option);
  fresh.front().key = ini_key(option);
  // No option follows the place: an index stays right with the new one added.
  if (s->options_valid) s->options.emplace(fresh.front().key, at);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), fresh.begin(), fresh.end());
}

bool IniDocument::remove_section(std::string_view section) {
  const auto found = section_index_.find(std::string(section));
  if (found == section_index_.end()) return false;
  Section& s = sections_[found->second];
  // Comments and blank lines after the last option more likely speak of the next section.
  const std::size_t end = past_last_option(s);
  s.lines.erase(s.lines.begin(), s.lines.begin() + static_cast<std::ptrdiff_t>(end));
  s.live = false;
  s.options.clear();
  s.options_valid = false;
  section_index_.erase(found);
  return true;
}

bool IniDocument::remove_option(std::string_view section, std::string_view option) {
  Section* s = find_section(section);
  if (!s) return false;
  const auto o = find_option(*s, option);
  if (!o) return false;
  // The lines stay in place, emptied, so the index of the other options stays right.
  for (std::size_t i = o->begin; i < o->end; ++i) {
    Line& l = s->lines[i];
    if (l.kind == Kind::Comment) continue;
    l = Line{Kind::Removed, "", "", "", "", 0};
  }
  s->options.erase(ini_key(option));
  return true;
}

}  // namespace vemoscript::file
