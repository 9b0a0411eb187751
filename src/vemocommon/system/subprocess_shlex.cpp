#include "vemocommon/system/subprocess_shlex.hpp"

#include <optional>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::system {

namespace {

bool shlex_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> shlex_split(std::string_view text) {
  std::vector<std::string> words;
  // A word is open from its first character or quote on, so that '' gives an empty word.
  std::optional<std::string> word;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto escaped = [&]() -> char {
    if (i >= n) throw ValueError("No escaped character");
    return text[i++];
  };
  while (i < n) {
    const char c = text[i++];
    if (shlex_blank(c)) {
      if (word) words.push_back(std::move(*word));
      word.reset();
      continue;
    }
    if (!word) word.emplace();
    if (c == '\\') {
      word->push_back(escaped());
    } else if (c == '\'') {
      const auto end = text.find('\'', i);
      if (end == std::string_view::npos) throw ValueError("No closing quotation");
      word->append(text.substr(i, end - i));
      i = end + 1;
    } else if (c == '"') {
      for (;;) {
        if (i >= n) throw ValueError("No closing quotation");
        const char q = text[i++];
        if (q == '"') break;
        if (q == '\\') {
          const char next = escaped();
          if (next != '"' && next != '\\') word->push_back('\\');
          word->push_back(next);
        } else {
          word->push_back(q);
        }
      }
    } else {
      word->push_back(c);
    }
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

}  // namespace vemocommon::system
