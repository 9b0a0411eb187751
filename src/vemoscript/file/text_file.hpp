// A text file edited line by line: read whole into memory with its encoding detected (or
// given) and its line ending taken from the first line break, a selected line on which
// searches, insertions, replacements and deletions act, and a write back only when something
// changed. Writing replaces the file safely (a temporary file beside it, renamed over it), so an
// unencodable character or a full disk never leaves a half-written file behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/types/text_codecs.hpp"
#include "vemoscript/file/placeholders.hpp"
#include "vemoscript/file/text_lines.hpp"
#include "vemoscript/retry.hpp"

namespace vemoscript::file {

// The positions an operation can act on, in the order the error texts name them.
enum class TypeWhere { selected, above_selected, below_selected, top, bottom };

// The position of that name. ValueError "Invalid <kind> position <quoted>, must be one of: ..."
// otherwise; `quoted` is the given value in its quoted form.
TypeWhere type_where(std::string_view name, std::string_view kind);
std::string invalid_position_message(std::string_view kind, std::string_view quoted);

struct TextFileOptions {
  std::optional<std::string> encoding = std::nullopt;
  std::optional<std::string> line_ending = std::nullopt;
  std::optional<RetryConfig> retry_config = std::nullopt;  // none: the "file_io" preset
  std::shared_ptr<const vemocommon::codecs::TextCodecs> codecs =
      nullptr;  // none: the native codecs only
};

class TextFile {
 public:
  // The encoding and the line ending are checked as their setters check them; nothing is read.
  explicit TextFile(std::string path, TextFileOptions options = {});

  const std::string& path() const { return path_; }
  bool changed() const { return changed_; }
  bool file_read() const { return file_read_; }

  // Reads the file afresh, dropping any edits (entering the scope).
  void read();
  void flush();

  std::string get_encoding();
  void set_encoding(const std::string& encoding);
  std::string get_line_ending();
  void set_line_ending(const std::string& line_ending);

  int64_t get_selected_line_number();
  int64_t select_line_number(int64_t line_number);
  int64_t select_first_line();
  int64_t select_last_line();
  int64_t select_next_line();
  int64_t select_previous_line();

  int64_t find_line(const std::string& pattern, std::string_view start = "below_selected",
                    bool ignore_case = false);
  std::string get_line();
  int64_t insert_lines(const std::vector<std::string>& lines,
                       std::string_view where = "below_selected");
  int64_t insert_line(const std::string& text, std::string_view where = "below_selected");
  int64_t set_line(const std::string& text);
  int64_t delete_lines(std::string_view where = "below_selected",
                       std::optional<int64_t> count = std::nullopt);
  int64_t delete_line(std::string_view where = "selected");

  std::vector<std::string> get_lines();
  int64_t get_line_count();
  std::string read_text();
  int64_t write_text(std::string_view text);

  // Replaces the placeholders of every line (see placeholders.hpp); writing is flush's.
  void patch(const PatchOptions& options);
  // The replacing alone, with the parameters gathered and logged already.
  void patch_lines(const PatchParams& params);

  // The candidates of detection, in order.
  static const std::vector<std::string>& encodings_to_try();

 private:
  void ensure_read();
  void read_once();
  void write_once();
  void apply_defaults();
  // Every line followed by the line ending.
  std::string joined() const;
  void write_utf8(const std::function<void(std::string_view)>& sink) const;

  std::string path_;
  std::optional<std::string> encoding_;
  std::optional<std::string> line_ending_;
  TextLines lines_;
  int64_t line_index_ = 0;
  bool file_read_ = false;
  bool changed_ = false;
  RetryConfig retry_config_;
  std::shared_ptr<const vemocommon::codecs::TextCodecs> codecs_;
};

}  // namespace vemoscript::file
