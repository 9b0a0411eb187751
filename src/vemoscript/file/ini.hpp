// INI files edited in place. The document keeps every line as it was read, with its own line
// ending; an edit rewrites only the lines it touches, so comments, blank lines, the order of
// sections and options and the spelling of untouched lines survive every change.
//
// Syntax (Python's configparser defaults, which is what the scripts' authors know): "[name]"
// headers, options "name = value" or "name: value", an option's value continued on following
// lines indented deeper than the option, whole-line comments starting with "#" or ";", no inline
// comments. Option names match without regard to case, section names exactly. A duplicate
// section or option, an option before the first header and a line that is none of these are
// errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vemoscript::file {

class IniDocument {
 public:
  // Reads UTF-8 text; raises ValueError naming the line for what cannot be read.
  static IniDocument parse(std::string_view text);

  // The whole document as it would be written.
  std::string text() const;
  // Whether any edit changed the text since it was read.
  bool changed() const { return text() != original_; }

  std::vector<std::string> sections() const;
  bool has_section(std::string_view section) const;
  bool has_option(std::string_view section, std::string_view option) const;
  // The value, continuation lines joined with "\n"; none when the section or option is missing.
  std::optional<std::string> get_option(std::string_view section, std::string_view option) const;
  // The options of a section in file order: the name as written and the value.
  std::vector<std::pair<std::string, std::string>> options(std::string_view section) const;

  // Appends a header at the end of the document (a blank line before it when the document does
  // not end with one). Nothing happens for a section that exists.
  void add_section(std::string_view section);
  // An existing option keeps its line, its name as written and its spacing, and gets the new
  // value (its old continuation lines go); a new one follows the section's last option. The
  // section must exist. Lines after the first of a multi-line value are indented.
  void set_option(std::string_view section, std::string_view option, std::string_view value);
  bool remove_section(std::string_view section);
  bool remove_option(std::string_view section, std::string_view option);

 private:
  enum class Kind { Header, Option, Continuation, Comment, Blank, Removed };
  struct Line {
    Kind kind;
    std::string text;    // without its line ending
    std::string ending;  // "\n" or "\r\n"; the document's last one shows only with a final break
    std::string name;    // header: the section; option: the name as written
    std::string key;     // option: the name as it is matched
    std::size_t value_at = 0;  // option: where the value starts in `text`
  };
  // A header with the lines up to the next one. The lines before the first header, and what a
  // removed section leaves behind (its trailing comments), are sections that are not live.
  // Removed options leave Removed lines in place, so that the lines' places, and with them the
  // index of options, stay valid: many edits of a large file take linear time.
  struct Section {
    bool live = false;
    std::vector<Line> lines;  // live: lines[0] is the header
    // key -> its option line, for sections of INDEX_FROM lines or more (a few lines are
    // looked through faster than a map is made); built by the first lookup, again after an
    // edit that moved lines
    mutable std::unordered_map<std::string, std::size_t> options;
    mutable bool options_valid = false;
  };
  struct Span {
    std::size_t begin, end;  // [option line, past its continuation lines)
  };

  Section* find_section(std::string_view section);
  const Section* find_section(std::string_view section) const;
  static constexpr std::size_t INDEX_FROM = 16;
  static void index_options(const Section& section);
  // Takes note of a new option line's key; false when the section holds the key already.
  static bool note_option(const Section& section, const std::string& key, std::size_t at);
  std::optional<Span> find_option(const Section& section, std::string_view option) const;
  static Span option_span(const Section& section, std::size_t at);
  static std::string value_of(const Section& section, const Span& option);
  // Where a new option goes: after the section's last option (with its value), else after the
  // header.
  static std::size_t past_last_option(const Section& section);
  std::vector<Line> value_lines(std::string_view name_part, std::string_view value) const;
  const Line* last_line() const;

  std::vector<Section> sections_;  // [0]: the lines before the first header
  std::unordered_map<std::string, std::size_t> section_index_;
  std::string ending_ = "\n";  // the ending of new lines: the document's first
  bool final_break_ = true;
  std::string original_;
};

}  // namespace vemoscript::file
