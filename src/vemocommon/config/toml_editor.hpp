// A small editor that changes a TOML document line by line, so that everything it does not
// touch (comments, blank lines, spacing, key order) stays exactly as the file had it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vemocommon::config {

class TomlLineEditor {
 public:
  // Raises ValueError when the text is not TOML.
  explicit TomlLineEditor(std::string text);
  std::string text() const;

  // A table with at least one key.
  bool table_has_entries(const std::string& table) const;
  // The text value of a key ("" when absent or not text).
  std::string get_text(const std::string& table, const std::string& key) const;
  // The value when it is text; nullopt when absent or of another kind.
  std::optional<std::string> text_value(const std::string& table, const std::string& key) const;
  bool has_key(const std::string& table, const std::string& key) const;
  // Adds "[table]" at the end when the document has no such table.
  void ensure_table(const std::string& table);
  // Replaces the value of an existing key in place, or adds "key = value" after the last entry
  // of the table.
  void set_text(const std::string& table, const std::string& key, const std::string& value);

 private:
  void reparse();
  std::vector<std::string> lines_;
  bool trailing_newline_ = false;
};

// A TOML basic string ("..." with escapes).
std::string toml_quote(std::string_view text);

}  // namespace vemocommon::config
