// Debian-style changelogs: per release a header line (package, version, distribution, urgency),
// the change lines and a trailer with maintainer and date. Read lazily, written in the same form
// so that a file written here reads back and writes again byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VEMO/Util/File/file.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Util::File {

struct ChangelogEntry {
  std::string package;
  std::string version;
  std::string release;
  std::string urgency;
  std::vector<std::string> changelog;
  std::string maintainerName;
  std::string maintainerEmail;
  vemocommon::types::TimeStruct date;
  bool operator==(const ChangelogEntry&) const = default;
};

// "Mon, 01 Jun 2020 10:00:00" read with English names whatever the locale; ValueError as the
// service side's time parser words it.
vemocommon::types::TimeStruct parseChangelogDate(const std::string& text);
// The trailer's date: "%a, %d %b %Y %H:%M:%S +0000" of the time as stored.
std::string formatChangelogDate(const vemocommon::types::TimeStruct& time);

class ChangelogFile : public TextFile {
 public:
  explicit ChangelogFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);

  // ValueError "Parse error in line <n>: <error>" (lines counted from 0).
  const std::vector<ChangelogEntry>& parse(const std::vector<std::string>& lines = {});
  const std::vector<ChangelogEntry>& getEntries();
  // A map with the eight keys: KeyError "Missing key '<key>' in entry <entry>", or the error of
  // a key's coercion. The date is a date-time, seconds since the epoch, or the nine fields of a
  // broken-down time.
  void addEntry(const vemocommon::Value& entry);
  void setEntries(const vemocommon::Value& entries);
  // ValueError "No entries to write" without entries.
  void generate();
  bool isParsed() const { return parsed_; }

 private:
  struct Pending {
    ChangelogEntry entry;
    std::optional<vemocommon::types::TimeStruct> date;
  };
  void add(Pending pending);
  std::vector<ChangelogEntry> entries_;
  bool parsed_ = false;
};

// The entry as a map of the eight keys, the date as its nine broken-down fields.
vemocommon::Value changelogEntryValue(const ChangelogEntry& entry);

}  // namespace VEMO::Util::File
