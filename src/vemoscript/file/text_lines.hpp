// The lines of a text file without a heap block each: views into the text they were read from,
// and the lines that edits bring in copied into large blocks that never move. A file of
// millions of lines costs one allocation for its text and one for the list of views; an edit
// copies only the line it touches.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vemoscript::file {

class TextLines {
 public:
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  // Valid until the next change of the lines.
  std::string_view operator[](std::size_t i) const { return lines_[i]; }
  std::vector<std::string_view>::const_iterator begin() const { return lines_.begin(); }
  std::vector<std::string_view>::const_iterator end() const { return lines_.end(); }

  // The lines become `views`, each of which lies in `text`, which `owner` keeps.
  void assign(std::shared_ptr<const void> owner, std::string_view text,
              std::vector<std::string_view> views);
  void clear();
  // Appends empty lines until there are `count`.
  void grow(std::size_t count);
  void set(std::size_t i, std::string_view line);
  // The lines from `first` to `last` (excluded) are replaced by copies of `lines`.
  void splice(std::size_t first, std::size_t last, const std::vector<std::string>& lines);
  std::vector<std::string> to_vector() const;

  // Whether `line` lies in the text read and is followed there by `after`: a run of such lines
  // is the text itself, to be written as it stands.
  bool followed_in_text(std::string_view line, std::string_view after) const;

 private:
  std::string_view keep(std::string_view line);
  void forget(std::string_view line);
  void compact_if_wasteful();

  std::shared_ptr<const void> owner_;
  std::string_view text_;
  std::vector<std::string_view> lines_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;    // the unused end of the last block
  std::size_t room_ = 0;    // its size
  std::size_t held_ = 0;    // bytes of lines in the text and the blocks, viewed or not
  std::size_t viewed_ = 0;  // bytes of the lines now
};

}  // namespace vemoscript::file
