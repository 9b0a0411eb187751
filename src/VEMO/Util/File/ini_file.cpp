#include "VEMO/Util/File/ini_file.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::Util::File {

using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::types::unicode_lower;
using vemocommon::types::unicode_strip;

namespace {

auto& ini_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string ini_repr(const std::string& text) { return Value(text).display(); }

constexpr int MAX_INTERPOLATION_DEPTH = 10;

// A line number as the service side's parser prints it ("[line  3]").
std::string fmt_line(std::size_t n) {
  std::string text = std::to_string(n);
  return text.size() < 2 ? " " + text : text;
}

// Where a "%(name)s" reference starting at rest[0] ends (one past the "s"), or npos.
std::size_t reference_end(std::string_view rest) {
  if (rest.size() < 4 || rest[0] != '%' || rest[1] != '(') return std::string_view::npos;
  const std::size_t close = rest.find(')', 2);
  if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
      rest[close + 1] != 's')
    return std::string_view::npos;
  return close + 2;
}

// Moves the names of `front` that `names` holds to its front, in the order of `front`, each at
// the place of its first mention.
std::vector<std::string> move_to_front(std::vector<std::string> names,
                                       const std::vector<std::string>& front) {
  std::vector<std::string> out;
  for (const auto& name : front) {
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    const auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) continue;
    out.push_back(name);
    names.erase(at);
  }
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

}  // namespace

// ---- IniData

const std::string* IniData::Section::find(const std::string& key) const {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &items[it->second].second;
}

void IniData::Section::set(const std::string& key, const std::string& value) {
  const auto [it, fresh] = index.try_emplace(key, items.size());
  if (fresh)
    items.emplace_back(key, value);
  else
    items[it->second].second = value;
}

void IniData::Section::add(std::string&& key, std::string&& value) {
  index.emplace(key, items.size());
  items.emplace_back(std::move(key), std::move(value));
}

bool IniData::Section::remove(const std::string& key) {
  const auto it = index.find(key);
  if (it == index.end()) return false;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(it->second));
  index.clear();
  for (std::size_t i = 0; i < items.size(); ++i) index.emplace(items[i].first, i);
  return true;
}

std::vector<std::string> IniData::sections() const { return order_; }

bool IniData::hasSection(const std::string& section) const { return sections_.contains(section); }

void IniData::addSection(const std::string& section) {
  if (section == DEFAULT_SECTION) throw ValueError("Invalid section name: " + ini_repr(section));
  if (sections_.contains(section))
    throw ValueError("Section " + ini_repr(section) + " already exists");
  sections_.emplace(section, Section{});
  order_.push_back(section);
}

bool IniData::removeSection(const std::string& section) {
  if (!sections_.erase(section)) return false;
  order_.erase(std::find(order_.begin(), order_.end(), section));
  return true;
}

const IniData::Section& IniData::section_of(const std::string& section) const {
  if (section == DEFAULT_SECTION) return defaults_;
  const auto it = sections_.find(section);
  if (it == sections_.end()) throw vemocommon::LookupError("No section: " + ini_repr(section));
  return it->second;
}

IniData::Section& IniData::section_of(const std::string& section) {
  return const_cast<Section&>(std::as_const(*this).section_of(section));
}

std::vector<std::string> IniData::options(const std::string& section) const {
  const Section& own = section_of(section);
  std::vector<std::string> out;
  for (const auto& [key, value] : own.items) out.push_back(key);
  if (&own != &defaults_)
    for (const auto& [key, value] : defaults_.items)
      if (!own.find(key)) out.push_back(key);
  return out;
}

const std::string* IniData::lookup(const std::string& section, const std::string& key) const {
  const Section& own = section_of(section);
  if (const auto* value = own.find(key)) return value;
  return defaults_.find(key);
}

bool IniData::hasOption(const std::string& section, const std::string& key) const {
  if (section != DEFAULT_SECTION && !sections_.contains(section)) return false;
  return lookup(section, unicode_lower(key)) != nullptr;
}

std::string IniData::interpolate(const std::string& section, const std::string& key,
                                 const std::string& value, int depth) const {
  const std::string raw_value = *lookup(section, key);
  if (depth > MAX_INTERPOLATION_DEPTH)
    throw ValueError(
        "Recursion limit exceeded in value substitution: option " + ini_repr(key) + " in section " +
        ini_repr(section) + " contains an interpolation key which cannot be substituted in " +
        std::to_string(MAX_INTERPOLATION_DEPTH) + " steps. Raw value: " + ini_repr(raw_value));
  std::string out;
  std::string_view rest = value;
  while (!rest.empty()) {
    const std::size_t p = rest.find('%');
    if (p == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, p));
    rest.remove_prefix(p);
    if (rest.size() > 1 && rest[1] == '%') {
      out += '%';
      rest.remove_prefix(2);
    } else if (rest.size() > 1 && rest[1] == '(') {
      const std::size_t end = reference_end(rest);
      if (end == std::string_view::npos)
        throw ValueError("bad interpolation variable reference " + ini_repr(std::string(rest)));
      const std::string name = unicode_lower(rest.substr(2, end - 4));
      rest.remove_prefix(end);
      const std::string* target = lookup(section, name);
      if (!target)
        throw ValueError("Bad value substitution: option " + ini_repr(key) + " in section " +
                         ini_repr(section) + " contains an interpolation key " + ini_repr(name) +
                         " which is not a valid option name. Raw value: " + ini_repr(raw_value));
      if (target->find('%') != std::string::npos)
        out += interpolate(section, key, *target, depth + 1);
      else
        out += *target;
    } else {
      throw ValueError("'%' must be followed by '%' or '(', found: " + ini_repr(std::string(rest)));
    }
  }
  return out;
}

std::string IniData::get(const std::string& section, const std::string& key) const {
  const std::string folded = unicode_lower(key);
  const std::string* value = lookup(section, folded);
  if (!value)
    throw vemocommon::LookupError("No option " + ini_repr(folded) +
                                  " in section: " + ini_repr(section));
  if (raw_ || value->find('%') == std::string::npos) return *value;
  return interpolate(section, folded, *value, 1);
}

void IniData::set(const std::string& section, const std::string& key, const std::string& value) {
  if (!raw_) {
    // What remains once every "%%" and every reference is taken out must hold no "%".
    std::string rest;
    for (std::size_t i = 0; i < value.size();) {
      if (value.compare(i, 2, "%%") == 0) {
        i += 2;
      } else if (const std::size_t end = reference_end(std::string_view(value).substr(i));
                 end != std::string_view::npos) {
        i += end;
      } else {
        rest += value[i++];
      }
    }
    if (const std::size_t at = rest.find('%'); at != std::string::npos)
      throw ValueError("invalid interpolation syntax in " + ini_repr(value) + " at position " +
                       std::to_string(at));
  }
  section_of(section).set(unicode_lower(key), value);
}

void IniData::appendValue(const std::string& section, const std::string& key,
                          std::string& out) const {
  const std::string* value = lookup(section, key);
  if (!value)
    throw vemocommon::LookupError("No option " + ini_repr(key) +
                                  " in section: " + ini_repr(section));
  if (raw_ || value->find('%') == std::string::npos)
    out += *value;
  else
    out += interpolate(section, key, *value, 1);
}

bool IniData::removeOption(const std::string& section, const std::string& key) {
  return section_of(section).remove(unicode_lower(key));
}

IniData::Items IniData::items(const std::string& section) const {
  const Section& own = section_of(section);
  Items out;
  // A key the section overrides stands where the defaults list it.
  std::vector<std::string> ordered;
  for (const auto& [key, value] : defaults_.items) ordered.push_back(key);
  if (&own != &defaults_)
    for (const auto& [key, value] : own.items)
      if (!defaults_.find(key)) ordered.push_back(key);
  for (const auto& key : ordered) out.emplace_back(key, get(section, key));
  return out;
}

// ---- IniFile

IniFile::IniFile(const Value& filename, int64_t lockFailTimeout, bool ignoreCase, bool raw)
    : ConfigFile(filename, lockFailTimeout, {";", "#"}), ignoreCase_(ignoreCase), raw_(raw) {}

IniData IniFile::read(const std::vector<std::string>& given, IniComments* comments) {
  ini_log().debug("Parsing ini file '%s'", filename_);
  const auto start = vemocommon::utils::clock().monotonic();
  parsed_ = false;
  if (!given.empty())
    lines_ = given;
  else
    readlines();

  std::vector<std::string> kept;
  std::vector<std::string> pending;
  std::string current;  // as written, for the comment map
  bool in_section = false;
  for (const auto& raw_line : lines_) {
    std::string line = unicode_strip(raw_line);
    if (line.empty()) {
      if (comments) pending.emplace_back();
      continue;
    }
    const bool header = line[0] == '[';
    if (header) {
      const std::size_t close = line.find(']', 1);
      current = unicode_strip(line.substr(1, close == std::string::npos ? close : close - 1));
      in_section = true;
      if (comments) {
        (*comments)[current]["[]"] = std::move(pending);
        pending.clear();
      }
      if (ignoreCase_) line = unicode_lower(line);
    }
    if (!comments && std::any_of(commentChars_.begin(), commentChars_.end(),
                                 [&](const std::string& cc) { return line.starts_with(cc); }))
      continue;
    std::optional<std::string> comment;
    for (const auto& cc : commentChars_) {
      if (const auto cut = findCommentCut(line, cc)) {
        comment = cc + line.substr(*cut + cc.size());
        line.resize(*cut);
      }
    }
    if (!header && (ignoreCase_ || comment)) {
      const std::size_t sep = line.find_first_of("=:");
      if (sep != std::string::npos && sep > 0) {
        std::string key = line.substr(0, sep);
        if (ignoreCase_) {
          vemocommon::types::unicode_lower_in_place(key);
          if (key.size() == sep)
            line.replace(0, sep, key);
          else
            line = key + line.substr(sep);
        }
        if (comments && !pending.empty() && in_section) {
          (*comments)[current][unicode_strip(key)] = std::move(pending);
          pending.clear();
        }
      }
    }
    if (comments && comment) pending.push_back(*comment);
    vemocommon::types::unicode_strip_in_place(line);
    if (!line.empty()) kept.push_back(std::move(line));
  }

  IniData data(raw_);
  try {
    std::string section;
    IniData::Section* current_section = nullptr;
    bool have_section = false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const std::string& line = kept[i];
      const auto where = [&] {
        return "While reading from '<\?\?\?>' [line " + fmt_line(i + 1) + "]: ";
      };
      const std::size_t last = line.rfind(']');
      if (line[0] == '[' && last != std::string::npos && last > 1) {
        section = line.substr(1, last - 1);
        if (section != IniData::DEFAULT_SECTION) {
          if (data.hasSection(section))
            throw ValueError(where() + "section " + ini_repr(section) + " already exists");
          data.addSection(section);
        }
        current_section = &data.section_of(section);
        have_section = true;
        continue;
      }
      if (!have_section)
        throw ValueError("File contains no section headers.\nfile: '<\?\?\?>', line: " +
                         std::to_string(i + 1) + "\n" + ini_repr(line));
      const std::size_t sep = line.find_first_of("=:");
      std::string key = sep == std::string::npos
                            ? std::string()
                            : vemocommon::types::unicode_strip_sides(
                                  std::string_view(line).substr(0, sep), false, true);
      if (key.empty())
        throw ValueError("Source contains parsing errors: '<\?\?\?>'\n\t[line " + fmt_line(i + 1) +
                         "]: " + ini_repr(line));
      vemocommon::types::unicode_lower_in_place(key);
      // Sections never repeat (the defaults excepted), so a key already in this one was read
      // twice.
      if (current_section->find(key))
        throw ValueError(where() + "option " + ini_repr(key) + " in section " + ini_repr(section) +
                         " already exists");
      // Stored as read: a value that would not pass set() is refused only when it is read.
      current_section->add(std::move(key), unicode_strip(std::string_view(line).substr(sep + 1)));
    }
  } catch (const vemocommon::Error& e) {
    throw vemocommon::RuntimeError("Failed to parse ini file '" + filename_ + "': " + e.what());
  }
  const double seconds =
      std::chrono::duration<double>(vemocommon::utils::clock().monotonic() - start).count();
  ini_log().debug("Finished reading file after %0.3f seconds", seconds);
  parsed_ = true;
  return data;
}

const IniData& IniFile::parse(const std::vector<std::string>& lines) {
  iniData_ = std::make_unique<IniData>(read(lines, nullptr));
  return *iniData_;
}

std::pair<IniData, IniComments> IniFile::parseWithComments(const std::vector<std::string>& lines) {
  IniComments comments;
  IniData data = read(lines, &comments);
  iniData_ = std::make_unique<IniData>(data);
  return {std::move(data), std::move(comments)};
}

void IniFile::generate(const IniData* data, const IniComments& comments) {
  if (!data) throw ValueError("Got no data to write");
  // Writing back the content this file holds needs no copy of it.
  if (data != iniData_.get()) iniData_ = std::make_unique<IniData>(*data);

  std::vector<std::string> sequence;
  std::map<std::string, std::vector<std::string>> key_order;
  if (keepOrdering_ && exists()) {
    std::string current;
    bool have = false;
    for (const auto& raw_line : readlines()) {
      const std::string line = unicode_strip(raw_line);
      if (line.empty()) continue;
      if (std::any_of(commentChars_.begin(), commentChars_.end(),
                      [&](const std::string& cc) { return line.starts_with(cc); }))
        continue;
      if (line[0] == '[') {
        const std::size_t close = line.find(']', 1);
        current = unicode_strip(line.substr(1, close == std::string::npos ? close : close - 1));
        have = true;
        sequence.push_back(current);
      } else if (const std::size_t eq = line.find('='); eq != std::string::npos && have) {
        key_order[current].push_back(unicode_strip(line.substr(0, eq)));
      }
    }
  } else {
    sequence = sectionSequence_;
  }

  std::vector<std::string> sections = iniData_->sections();
  std::sort(sections.begin(), sections.end());
  for (const auto& name : sequence) {
    if (std::find(sections.begin(), sections.end(), name) != sections.end())
      ini_log().trace("Moving section %s to top", name);
    ini_log().trace("Section sequence: %s", name);
  }
  sections = move_to_front(std::move(sections), sequence);

  std::vector<std::string> out;
  std::size_t line_count = 0;
  for (const auto& section : sections) line_count += 2 + iniData_->section_of(section).items.size();
  out.reserve(line_count + iniData_->defaults_.items.size() * sections.size());
  const auto comments_of = [&](const std::string& section,
                               const std::string& key) -> const std::vector<std::string>* {
    const auto s = comments.find(section);
    if (s == comments.end()) return nullptr;
    const auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
  };
  for (const auto& section : sections) {
    if (!comments.empty())
      if (const auto* lines = comments_of(section, "[]"))
        out.insert(out.end(), lines->begin(), lines->end());
    out.push_back("[" + section + "]");
    std::vector<std::string> keys = iniData_->options(section);
    std::sort(keys.begin(), keys.end());
    const auto recorded = key_order.find(section);
    if (recorded != key_order.end()) keys = move_to_front(std::move(keys), recorded->second);
    for (const auto& key : keys) {
      if (!comments.empty())
        if (const auto* lines = comments_of(section, key))
          out.insert(out.end(), lines->begin(), lines->end());
      std::string& line = out.emplace_back();
      line.reserve(key.size() + 3 + 32);
      line += key;
      line += " = ";
      iniData_->appendValue(section, key, line);
    }
    if (comments.empty()) out.emplace_back();
  }
  open("w");
  try {
    // writelines() of nothing would write the lines read before: data without sections
    // leaves an empty file.
    if (out.empty())
      stream()->write("");
    else
      writelines(std::move(out));
  } catch (...) {
    close();
    throw;
  }
  close();
}

}  // namespace VEMO::Util::File
