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
  enum class Kind { Header, Option, Continuation, Comment, Blank };
  struct Line {
    Kind kind;
    std::string text;          // without its line ending
    std::string ending;        // "\n", "\r\n" or "" for a last line without one
    std::string name;          // header: the section; option: the name as written
    std::string key;           // option: the name as it is matched
    std::size_t value_at = 0;  // option: where the value starts in `text`
  };
  struct Span {
    std::size_t begin, end;  // [header, next header)
  };

  std::optional<Span> find_section(std::string_view section) const;
  // [option line, past its continuation lines) within the section.
  std::optional<Span> find_option(const Span& section, std::string_view option) const;
  std::string value_of(const Span& option) const;
  // Where a new option goes: after the section's last option (with its value), else after the
  // header.
  std::size_t past_last_option(const Span& section) const;
  std::vector<Line> value_lines(std::string_view name_part, std::string_view value) const;
  std::string new_line_ending() const;
  void fix_endings(bool final_break);

  std::vector<Line> lines_;
  std::string original_;
};

}  // namespace vemoscript::file
