#include "VEMO/Util/File/ini_file.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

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

// `text` without white space at either end: a view into it while it is ASCII (nearly every
// line; `ascii` tells it), else a view of `scratch`, which then holds the stripped copy.
std::string_view ini_strip(std::string_view text, std::string& scratch, bool ascii) {
  if (ascii) {
    std::size_t b = 0, e = text.size();
    while (b < e && vemocommon::types::is_ascii_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && vemocommon::types::is_ascii_space(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
  }
  scratch = unicode_strip(text);
  return scratch;
}

void ini_lower_in_place(std::string& text, bool ascii) {
  if (ascii)
    text = vemocommon::utils::lower_ascii(std::move(text));
  else
    vemocommon::types::unicode_lower_in_place(text);
}

// `text` lower-cased, held in `scratch`.
std::string_view ini_lower(std::string_view text, std::string& scratch, bool ascii) {
  scratch.assign(text);
  ini_lower_in_place(scratch, ascii);
  return scratch;
}

// The lines of ASCII text with their ends, split where splitTextLines splits them (no line end
// beyond ASCII can occur in such text). Printable bytes are passed over with a single test: the
// general splitter weighs every byte against each kind of line end.
std::vector<std::string_view> ini_ascii_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 32 + 1);
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 || c == '\t') continue;
    std::size_t end = 0;
    if (c == '\r')
      end = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    else if (c == '\n' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e))
      end = 1;
    if (!end) continue;
    lines.push_back(text.substr(begin, i + end - begin));
    i += end - 1;
    begin = i + 1;
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

// The first "=" or ":" (std::string_view::find_first_of searches the set once per character).
std::size_t ini_separator(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] == '=' || line[i] == ':') return i;
  return std::string_view::npos;
}

}  // namespace

// ---- IniData

const std::string* IniData::Section::find(std::string_view key) const {
  if (index.empty()) {
    for (const auto& [k, v] : items)
      if (k == key) return &v;
    return nullptr;
  }
  const auto it = index.find(std::string(key));
  return it == index.end() ? nullptr : &items[it->second].second;
}

void IniData::Section::reindex() {
  index.clear();
  if (items.size() <= LINEAR_KEYS) return;
  index.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) index.emplace(items[i].first, i);
}

void IniData::Section::set(const std::string& key, const std::string& value) {
  if (auto* held = const_cast<std::string*>(find(key)))
    *held = value;
  else
    add(std::string(key), std::string(value));
}

void IniData::Section::add(std::string&& key, std::string&& value) {
  if (items.empty()) items.reserve(4);
  items.emplace_back(std::move(key), std::move(value));
  if (!index.empty())
    index.emplace(items.back().first, items.size() - 1);
  else if (items.size() > LINEAR_KEYS)
    reindex();
}

bool IniData::Section::remove(const std::string& key) {
  const auto at =
      std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == key; });
  if (at == items.end()) return false;
  items.erase(at);
  reindex();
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

const std::string* IniData::find(const std::string& section, const std::string& key) const {
  const auto it = sections_.find(section);
  if (it == sections_.end()) return nullptr;
  const std::string folded = unicode_lower(key);
  if (const auto* value = it->second.find(folded)) return value;
  return defaults_.find(folded);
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
  // The file's text when its lines are not kept: every line is a view into it. The file holds
  // the text (its getLines() cuts it into lines only when asked).
  std::string_view text;
  std::vector<std::string_view> raw_lines;
  bool all_ascii = false;  // and so is every line
  if (!given.empty() || keepLines_) {
    if (!given.empty())
      lines_ = given;
    else
      readlines();
    raw_lines.assign(lines_.begin(), lines_.end());
  } else {
    text = readText();
    all_ascii = vemocommon::types::is_ascii_text(text);
    raw_lines =
        all_ascii ? ini_ascii_lines(text) : vemocommon::types::split_unicode_lines(text, true);
  }

  // A line is looked at through views into lines_; only a line that changes (white space that
  // is not ASCII, case folding) is copied, into one of these buffers reused from line to line.
  std::string stripped, folded, trimmed, value;
  std::vector<std::string> pending;
  std::string current;  // as written, for the comment map
  bool in_section = false;

  IniData data(raw_);
  std::string section;
  IniData::Section* current_section = nullptr;
  std::size_t kept = 0;  // errors count the meaningful lines only
  try {
    for (const std::string_view raw_line : raw_lines) {
      // Every view below is ASCII when the line is, except those into the copies the Unicode
      // functions make.
      const bool ascii = all_ascii || vemocommon::types::is_ascii_text(raw_line);
      std::string_view line = ini_strip(raw_line, stripped, ascii);
      if (line.empty()) {
        if (comments) pending.emplace_back();
        continue;
      }
      const bool header = line[0] == '[';
      if (header) {
        if (comments) {
          const std::size_t close = line.find(']', 1);
          current = unicode_strip(line.substr(1, close == std::string::npos ? close : close - 1));
          in_section = true;
          (*comments)[current]["[]"] = std::move(pending);
          pending.clear();
        }
        if (ignoreCase_) line = ini_lower(line, folded, ascii);
      }
      if (!comments && std::any_of(commentChars_.begin(), commentChars_.end(),
                                   [&](const std::string& cc) { return line.starts_with(cc); }))
        continue;
      std::optional<std::string> comment;
      for (const auto& cc : commentChars_) {
        // Most lines hold no comment character at all: one search of a single byte tells.
        if (cc.size() == 1 ? line.find(cc[0]) == std::string_view::npos
                           : line.find(cc) == std::string_view::npos)
          continue;
        if (const auto cut = findCommentCut(line, cc)) {
          comment = cc + std::string(line.substr(*cut + cc.size()));
          line = line.substr(0, *cut);
        }
      }
      if (!header && (ignoreCase_ || comment)) {
        const std::size_t sep = ini_separator(line);
        if (sep != std::string::npos && sep > 0) {
          std::string key(line.substr(0, sep));
          if (ignoreCase_) {
            ini_lower_in_place(key, ascii);
            if (key != line.substr(0, sep)) {
              std::string whole = key;
              whole += line.substr(sep);
              folded = std::move(whole);
              line = folded;
            }
          }
          if (comments && !pending.empty() && in_section) {
            (*comments)[current][unicode_strip(key)] = std::move(pending);
            pending.clear();
          }
        }
      }
      if (comments && comment) pending.push_back(*comment);
      line = ini_strip(line, trimmed, ascii);
      if (line.empty()) continue;
      ++kept;

      const auto where = [&] {
        return "While reading from '<\?\?\?>' [line " + fmt_line(kept) + "]: ";
      };
      const std::size_t last = line.rfind(']');
      if (line[0] == '[' && last != std::string_view::npos && last > 1) {
        section.assign(line.substr(1, last - 1));
        if (section == IniData::DEFAULT_SECTION) {
          current_section = &data.defaults_;
        } else {
          const auto [at, fresh] = data.sections_.try_emplace(section);
          if (!fresh)
            throw ValueError(where() + "section " + ini_repr(section) + " already exists");
          data.order_.push_back(section);
          current_section = &at->second;
        }
        continue;
      }
      if (!current_section)
        throw ValueError("File contains no section headers.\nfile: '<\?\?\?>', line: " +
                         std::to_string(kept) + "\n" + ini_repr(std::string(line)));
      const std::size_t sep = ini_separator(line);
      std::string key;
      if (sep != std::string_view::npos) {
        const std::string_view written = line.substr(0, sep);
        if (ascii) {
          std::size_t end = written.size();
          while (end > 0 &&
                 vemocommon::types::is_ascii_space(static_cast<unsigned char>(written[end - 1])))
            --end;
          key.assign(written.substr(0, end));
        } else {
          key = vemocommon::types::unicode_strip_sides(written, false, true);
        }
      }
      if (key.empty())
        throw ValueError("Source contains parsing errors: '<\?\?\?>'\n\t[line " + fmt_line(kept) +
                         "]: " + ini_repr(std::string(line)));
      ini_lower_in_place(key, ascii);
      // Sections never repeat (the defaults excepted), so a key already in this one was read
      // twice.
      if (current_section->find(key))
        throw ValueError(where() + "option " + ini_repr(key) + " in section " + ini_repr(section) +
                         " already exists");
      // Stored as read: a value that would not pass set() is refused only when it is read.
      current_section->add(std::move(key),
                           std::string(ini_strip(line.substr(sep + 1), value, ascii)));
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
    abandon();
    throw;
  }
  close();
}

}  // namespace VEMO::Util::File
