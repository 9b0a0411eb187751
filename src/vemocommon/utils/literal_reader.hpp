// Data written as Python or lenient JSON literals (the server's configuration files): maps,
// lists, texts in either quote (an optional "u" prefix), numbers, True/true, False/false,
// None/null, "#" comments and trailing commas. Read as data, never run; nesting is bounded so a
// file of brackets cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "vemocommon/types/value.hpp"

namespace vemocommon::utils {

struct LiteralSyntax {
  // Python's text rules: triple quotes, \x, \u and \U escapes, an escaped line end dropped,
  // unknown escapes kept with their backslash, neighbouring texts joined into one. Otherwise
  // JSON's: \b \f \/ and \u with surrogate pairs, unknown escapes refused.
  bool python_texts = false;
  int max_depth = 64;
  // The ValueError text for a fault at a line (counted from 1).
  std::function<std::string(std::size_t line, const std::string& why)> message;
};

class LiteralReader {
 public:
  LiteralReader(std::string_view text, std::size_t pos, LiteralSyntax syntax);

  // One literal, after blanks and comments.
  Value value();
  // Skips blanks, comments and (Python) escaped line ends.
  void skip();
  // After skipping: takes `c` when it stands next.
  bool take(char c);
  // After skipping: takes `word` when it stands next as a whole name.
  bool take_word(std::string_view word);
  // After skipping: whether the text is used up.
  bool at_end();
  [[noreturn]] void fail(const std::string& why) const;

 private:
  Value value(int depth);
  std::string text();
  std::string quoted();
  Value number();

  std::string_view s_;
  std::size_t i_;
  LiteralSyntax syntax_;
};

}  // namespace vemocommon::utils
