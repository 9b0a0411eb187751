#include "VEMO/Util/File/changelog_file.hpp"

#include <array>
#include <cstdio>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::File {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::types::TimeStruct;

namespace {

constexpr std::array<const char*, 7> DAY_NAMES = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<const char*, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* DATE_FORMAT = "%a, %d %b %Y %H:%M:%S";

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_blank_text(std::string_view s) {
  for (const char c : s)
    if (!is_space(c)) return false;
  return true;
}
std::string rstrip_text(std::string_view s) {
  return vemocommon::types::unicode_strip_sides(s, false, true);
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// The release header: package, version, release and urgency, or none for another line.
std::optional<std::array<std::string, 4>> release_fields(std::string_view line) {
  std::size_t i = 0;
  const auto spaces = [&] {
    const std::size_t from = i;
    while (i < line.size() && is_space(line[i])) ++i;
    return i - from;
  };
  spaces();
  const std::size_t p0 = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  if (i == p0) return std::nullopt;
  std::array<std::string, 4> out;
  out[0] = line.substr(p0, i - p0);
  if (!spaces() || i >= line.size() || line[i] != '(') return std::nullopt;
  const std::size_t close = line.find(')', i + 1);
  if (close == std::string_view::npos || close == i + 1) return std::nullopt;
  out[1] = line.substr(i + 1, close - i - 1);
  i = close + 1;
  const std::size_t gap = spaces();
  if (!gap) return std::nullopt;
  const std::size_t semi = line.find(';', i);
  if (semi == std::string_view::npos) return std::nullopt;
  if (semi == i) {
    // The blanks give one back to the release text when it would be empty otherwise.
    if (gap < 2) return std::nullopt;
    out[2] = line.substr(i - 1, 1);
  } else {
    out[2] = line.substr(i, semi - i);
  }
  i = semi + 1;
  if (!spaces()) return std::nullopt;
  if (line.substr(i, 8) != "urgency=") return std::nullopt;
  i += 8;
  const std::size_t u0 = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  if (i == u0) return std::nullopt;
  out[3] = line.substr(u0, i - u0);
  spaces();
  if (i != line.size()) return std::nullopt;
  return out;
}

}  // namespace

TimeStruct parseChangelogDate(const std::string& text) {
  const auto mismatch = [&] {
    return ValueError("time data " + Value(text).display() + " does not match format '" +
                      DATE_FORMAT + "'");
  };
  std::size_t i = 0;
  const auto skip_spaces = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  const auto name = [&](const auto& names) -> int {
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string_view n = names[k];
      if (text.size() - i >= 3 && vemocommon::utils::lower_ascii(text.substr(i, 3)) ==
                                      vemocommon::utils::lower_ascii(std::string(n))) {
        i += 3;
        return static_cast<int>(k);
      }
    }
    throw mismatch();
  };
  const auto number = [&](std::size_t min_digits, std::size_t max_digits) {
    std::size_t n = 0;
    int v = 0;
    while (n < max_digits && i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + (text[i++] - '0');
      ++n;
    }
    if (n < min_digits) throw mismatch();
    return v;
  };
  const auto literal = [&](char c) {
    if (i >= text.size() || text[i] != c) throw mismatch();
    ++i;
  };
  TimeStruct t;
  skip_spaces();
  t.weekday = name(DAY_NAMES);
  literal(',');
  skip_spaces();
  t.day = number(1, 2);
  skip_spaces();
  t.month = name(MONTH_NAMES) + 1;
  skip_spaces();
  t.year = number(4, 4);
  skip_spaces();
  t.hour = number(1, 2);
  literal(':');
  t.minute = number(1, 2);
  literal(':');
  t.second = number(1, 2);
  if (i != text.size()) throw ValueError("unconverted data remains: " + text.substr(i));
  if (t.day < 1 || t.day > days_in(t.year, t.month) || t.hour > 23 || t.minute > 59 ||
      t.second > 61)
    throw mismatch();
  t.yearday = t.day;
  for (int m = 1; m < t.month; ++m) t.yearday += days_in(t.year, m);
  t.isdst = -1;
  return t;
}

std::string formatChangelogDate(const TimeStruct& t) {
  char buffer[64];
  const int wday = ((t.weekday % 7) + 7) % 7;
  const int month = t.month >= 1 && t.month <= 12 ? t.month - 1 : 0;
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", DAY_NAMES[wday],
                t.day, MONTH_NAMES[month], t.year, t.hour, t.minute, t.second);
  return buffer;
}

ChangelogFile::ChangelogFile(const Value& filename, int64_t lockFailTimeout)
    : TextFile(filename, lockFailTimeout) {}

void ChangelogFile::add(Pending pending) {
  ChangelogEntry& e = pending.entry;
  e.package = vemocommon::types::forceProductId(Value(e.package));
  e.maintainerEmail = vemocommon::types::forceEmailAddress(Value(e.maintainerEmail));
  e.date = pending.date ? *pending.date : vemocommon::types::forceTime(Value());
  entries_.push_back(std::move(e));
}

void ChangelogFile::addEntry(const Value& given) {
  const Map entry = vemocommon::types::forceDict(given);
  for (const char* key : {"package", "version", "release", "urgency", "changelog", "maintainerName",
                          "maintainerEmail", "date"})
    if (!entry.contains(key))
      throw vemocommon::KeyError("Missing key '" + std::string(key) + "' in entry " +
                                 Value(entry).display());
  ChangelogEntry e;
  e.package = vemocommon::types::forceProductId(entry.at("package"));
  e.version = vemocommon::types::forceUnicode(entry.at("version"));
  e.release = vemocommon::types::forceUnicode(entry.at("release"));
  e.urgency = vemocommon::types::forceUnicode(entry.at("urgency"));
  e.changelog = vemocommon::types::forceUnicodeList(entry.at("changelog"));
  e.maintainerName = vemocommon::types::forceUnicode(entry.at("maintainerName"));
  e.maintainerEmail = vemocommon::types::forceEmailAddress(entry.at("maintainerEmail"));
  const Value& date = entry.at("date");
  if (date.is_list() && date.as_list().size() == 9) {
    int f[9];
    for (int k = 0; k < 9; ++k)
      f[k] = static_cast<int>(vemocommon::types::forceInt(date.as_list()[k]));
    e.date = TimeStruct{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]};
  } else {
    e.date = vemocommon::types::forceTime(date);
  }
  entries_.push_back(std::move(e));
}

void ChangelogFile::setEntries(const Value& entries) {
  entries_.clear();
  if (entries.is_list()) {
    for (const auto& entry : entries.as_list()) addEntry(entry);
  } else {
    addEntry(entries);
  }
}

const std::vector<ChangelogEntry>& ChangelogFile::parse(const std::vector<std::string>& lines) {
  if (!lines.empty())
    lines_ = lines;
  else
    readlines();
  parsed_ = false;
  entries_.clear();
  std::optional<Pending> current;
  for (std::size_t n = 0; n < lines_.size(); ++n) {
    const std::string& line = lines_[n];
    try {
      if (const auto fields = release_fields(line)) {
        if (current) add(std::move(*current));
        current = Pending{{(*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3], {}, "", "", {}},
                          std::nullopt};
      } else if (line.starts_with(" --")) {
        if (line.find("  ") == std::string::npos)
          throw ValueError("maintainer must be separated from date using two spaces");
        if (!current || current->date) throw ValueError("found trailer out of release");
        const std::string text = vemocommon::types::unicode_strip(line.substr(3));
        const std::size_t gap = text.find("  ");
        if (gap == std::string::npos)
          throw ValueError("not enough values to unpack (expected 2, got 1)");
        const std::string maintainer = text.substr(0, gap);
        std::string date = text.substr(gap + 2);
        ChangelogEntry& e = current->entry;
        if (const std::size_t lt = maintainer.find('<'); lt != std::string::npos) {
          e.maintainerName = vemocommon::types::unicode_strip(maintainer.substr(0, lt));
          std::string email = vemocommon::types::unicode_strip(maintainer.substr(lt));
          std::erase(email, '<');
          std::erase(email, '>');
          e.maintainerEmail = email;
        } else {
          e.maintainerName = maintainer;
          e.maintainerEmail.clear();
        }
        // The offset is dropped, not applied: the time is kept as the maintainer wrote it. A
        // western offset ("-0500") goes the same way as an eastern one; the date itself holds
        // no sign.
        if (const std::size_t sign = date.find_first_of("+-"); sign != std::string::npos)
          date.resize(sign);
        current->date = parseChangelogDate(vemocommon::types::unicode_strip(date));
        auto& changes = e.changelog;
        while (!changes.empty() && is_blank_text(changes.front())) changes.erase(changes.begin());
        while (!changes.empty() && is_blank_text(changes.back())) changes.pop_back();
      } else if (!current) {
        if (!is_blank_text(line)) throw ValueError("text not in release");
      } else {
        current->entry.changelog.push_back(rstrip_text(line));
      }
    } catch (const vemocommon::Error& e) {
      throw ValueError("Parse error in line " + std::to_string(n) + ": " + e.what());
    }
  }
  if (current) add(std::move(*current));
  parsed_ = true;
  return entries_;
}

const std::vector<ChangelogEntry>& ChangelogFile::getEntries() {
  if (!parsed_) parse();
  return entries_;
}

void ChangelogFile::generate() {
  if (entries_.empty()) throw ValueError("No entries to write");
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    out.push_back(e.package + " (" + e.version + ") " + e.release + "; urgency=" + e.urgency);
    out.emplace_back();
    // Blank change lines at the end are written as one: reading drops them in front of the
    // trailer and keeps the one line that separates entries, so more than one would not come
    // back and a rewrite would differ.
    std::size_t kept = e.changelog.size();
    while (kept > 1 && is_blank_text(e.changelog[kept - 1]) && is_blank_text(e.changelog[kept - 2]))
      --kept;
    out.insert(out.end(), e.changelog.begin(),
               e.changelog.begin() + static_cast<std::ptrdiff_t>(kept));
    if (!is_blank_text(out.back())) out.emplace_back();
    out.push_back(" -- " + e.maintainerName + " <" + e.maintainerEmail + ">  " +
                  formatChangelogDate(e.date));
    out.emplace_back();
  }
  open("w");
  try {
    writelines(out);
  } catch (...) {
    abandon();
    throw;
  }
  close();
}

Value changelogEntryValue(const ChangelogEntry& e) {
  List changes;
  for (const auto& line : e.changelog) changes.emplace_back(line);
  const auto& t = e.date;
  List date = {Value(t.year),   Value(t.month),   Value(t.day),     Value(t.hour), Value(t.minute),
               Value(t.second), Value(t.weekday), Value(t.yearday), Value(t.isdst)};
  Map out;
  out.set("package", Value(e.package));
  out.set("version", Value(e.version));
  out.set("release", Value(e.release));
  out.set("urgency", Value(e.urgency));
  out.set("changelog", Value(std::move(changes)));
  out.set("maintainerName", Value(e.maintainerName));
  out.set("maintainerEmail", Value(e.maintainerEmail));
  out.set("date", Value(std::move(date)));
  return Value(std::move(out));
}

}  // namespace VEMO::Util::File
