#include "vemocommon/types/unicode_case.hpp"

#include "vemocommon/types/icu_api.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemocommon::types {

namespace {

template <typename MapRun>
std::string map_case(std::string_view utf8, char (*ascii)(char), MapRun map_run) {
  if (is_ascii_text(utf8)) {
    std::string out(utf8);
    for (char& c : out) c = ascii(c);
    return out;
  }
  // Bytes that are no UTF-8 are kept as they are (the service side keeps such bytes as escape
  // characters that have no case); only the well-formed stretches between them are mapped. The
  // converter would otherwise replace them with U+FFFD and change the value unnoticed.
  std::string out;
  std::size_t run = 0, i = 0;
  auto flush = [&](std::size_t end) {
    if (end > run) map_run(utf8.substr(run, end - run), out);
  };
  while (i < utf8.size()) {
    const std::size_t start = i;
    if (utf8::decode(utf8, i)) continue;
    flush(start);
    out += utf8[start];
    i = run = start + 1;
  }
  flush(utf8.size());
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  return map_case(utf8, ascii_lower, [](std::string_view s, std::string& out) {
    out += icu_lower_utf8(s);
  });
}

std::string unicode_upper(std::string_view utf8) {
  return map_case(utf8, ascii_upper, [](std::string_view s, std::string& out) {
    out += icu_upper_utf8(s);
  });
}

void unicode_lower_in_place(std::string& utf8) {
  if (!is_ascii_text(utf8)) {
    utf8 = unicode_lower(utf8);
    return;
  }
  for (char& c : utf8) c = ascii_lower(c);
}

void unicode_upper_in_place(std::string& utf8) {
  if (!is_ascii_text(utf8)) {
    utf8 = unicode_upper(utf8);
    return;
  }
  for (char& c : utf8) c = ascii_upper(c);
}

}  // namespace vemocommon::types
