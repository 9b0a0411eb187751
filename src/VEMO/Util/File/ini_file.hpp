// INI files of the management library: their parsed content (IniData, strict like the
// service side's configuration parser: one header per section, one line per key, "DEFAULT" as
// the defaults section, "%(name)s" references when not raw) and the file class that reads them
// with comments cut by quote parity and writes them sorted, or in the order of the file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VEMO/Util/File/file.hpp"

namespace VEMO::Util::File {

class IniData {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;
  static constexpr const char* DEFAULT_SECTION = "DEFAULT";

  explicit IniData(bool raw = true) : raw_(raw) {}
  bool raw() const { return raw_; }

  // The sections in order, the defaults section left out.
  std::vector<std::string> sections() const;
  bool hasSection(const std::string& section) const;
  // ValueError for "DEFAULT", KeyError-like ValueError for a section that exists.
  void addSection(const std::string& section);
  bool removeSection(const std::string& section);
  // The keys of the section followed by the defaults it does not override.
  std::vector<std::string> options(const std::string& section) const;
  bool hasOption(const std::string& section, const std::string& key) const;
  // The value, interpolated unless raw; LookupError for a missing section or key.
  std::string get(const std::string& section, const std::string& key) const;
  // The value as stored (never interpolated) of a key of a section, the defaults it does not
  // override included: what get() gives raw where hasSection() and hasOption() both hold, else
  // null. One lookup for readers that would ask all three.
  const std::string* find(const std::string& section, const std::string& key) const;
  // The key is stored lower-cased. Unless raw, a value with a bare "%" fails.
  void set(const std::string& section, const std::string& key, const std::string& value);
  bool removeOption(const std::string& section, const std::string& key);
  // The defaults first, then the section's own keys, values as get() gives them.
  Items items(const std::string& section) const;
  // The defaults section's pairs as stored.
  const Items& defaults() const { return defaults_.items; }

 private:
  friend class IniFile;
  // A key (already folded) and value as read from a file, unchecked.
  struct Section {
    Items items;
    // Key to its place in items, kept only once the section outgrows a linear search: most
    // sections hold a handful of keys, and a map of its own per section costs more to build
    // than it saves.
    std::unordered_map<std::string, std::size_t> index;
    static constexpr std::size_t LINEAR_KEYS = 16;
    const std::string* find(std::string_view key) const;
    void reindex();
    void set(const std::string& key, const std::string& value);
    // A pair read from a file, whose key the section does not hold yet.
    void add(std::string&& key, std::string&& value);
    bool remove(const std::string& key);
  };
  const Section& section_of(const std::string& section) const;
  Section& section_of(const std::string& section);
  const std::string* lookup(const std::string& section, const std::string& key) const;
  std::string interpolate(const std::string& section, const std::string& key,
                          const std::string& value, int depth) const;
  // The value of a key already folded, as get() gives it, appended to `out`.
  void appendValue(const std::string& section, const std::string& key, std::string& out) const;

  bool raw_;
  Section defaults_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Section> sections_;
};

// Section name as written in the file -> key (or "[]" for the header) -> comment lines.
using IniComments = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

class IniFile : public ConfigFile {
 public:
  explicit IniFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000,
                   bool ignoreCase = true, bool raw = true);

  void setSectionSequence(std::vector<std::string> sequence) {
    sectionSequence_ = std::move(sequence);
  }
  void setKeepOrdering(bool keep) { keepOrdering_ = keep; }
  // Off for a reader that wants the content only: parse() then looks at each line in place in
  // the file's text and cuts no copy of the lines unless getLines() asks for them.
  void setKeepLines(bool keep) { keepLines_ = keep; }

  // The content, and with `returnComments` the comment map beside it.
  const IniData& parse(const std::vector<std::string>& lines = {});
  std::pair<IniData, IniComments> parseWithComments(const std::vector<std::string>& lines = {});
  // Writes the file from `data`; ValueError "Got no data to write" without any.
  void generate(const IniData* data, const IniComments& comments = {});
  void generate(const IniData& data, const IniComments& comments = {}) {
    generate(&data, comments);
  }
  const IniData* getIniData() const { return iniData_.get(); }
  // The parsed content handed over (none left behind), for readers that keep it.
  std::unique_ptr<IniData> takeIniData() { return std::move(iniData_); }

 private:
  IniData read(const std::vector<std::string>& lines, IniComments* comments);

  bool ignoreCase_;
  bool raw_;
  std::vector<std::string> sectionSequence_;
  bool keepOrdering_ = false;
  bool keepLines_ = true;
  std::unique_ptr<IniData> iniData_;
};

}  // namespace VEMO::Util::File
