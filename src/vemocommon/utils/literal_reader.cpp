#include "vemocommon/utils/literal_reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <utility>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemocommon::utils {

namespace {

int literal_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

LiteralReader::LiteralReader(std::string_view text, std::size_t pos, LiteralSyntax syntax)
    : s_(text), i_(pos), syntax_(std::move(syntax)) {}

void LiteralReader::fail(const std::string& why) const {
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(
                                   s_.begin(), s_.begin() + std::min(i_, s_.size()), '\n'));
  throw ValueError(syntax_.message ? syntax_.message(line, why)
                                   : why + " (line " + std::to_string(line) + ")");
}

void LiteralReader::skip() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i_;
    } else if (c == '#') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    } else if (syntax_.python_texts && c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
      i_ += 2;  // an explicit line joint
    } else {
      break;
    }
  }
}

bool LiteralReader::take(char c) {
  skip();
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}

bool LiteralReader::take_word(std::string_view word) {
  skip();
  if (s_.substr(i_, word.size()) != word) return false;
  const std::size_t end = i_ + word.size();
  if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_'))
    return false;
  i_ = end;
  return true;
}

bool LiteralReader::at_end() {
  skip();
  return i_ >= s_.size();
}

Value LiteralReader::value() { return value(0); }

Value LiteralReader::value(int depth) {
  if (depth > syntax_.max_depth) fail("nested too deeply");
  skip();
  if (i_ >= s_.size()) fail("value expected");
  const char c = s_[i_];
  if (c == '[' || c == '{') {
    ++i_;
    const char close = c == '[' ? ']' : '}';
    List list;
    Map map;
    while (!take(close)) {
      Value item = value(depth + 1);
      if (c == '[') {
        list.push_back(std::move(item));
      } else {
        if (!item.is_text()) fail("map keys must be texts");
        if (!take(':')) fail("':' expected");
        map.set(std::string(item.as_text()), value(depth + 1));
      }
      if (!take(',')) {
        if (!take(close)) fail(std::string("',' or '") + close + "' expected");
        break;
      }
    }
    return c == '[' ? Value(std::move(list)) : Value(std::move(map));
  }
  if (c == '\'' || c == '"' ||
      ((c == 'u' || c == 'U') && i_ + 1 < s_.size() && (s_[i_ + 1] == '"' || s_[i_ + 1] == '\'')))
    return Value(text());
  for (const auto& [word, v] : {std::pair<std::string_view, Value>{"True", Value(true)},
                                {"true", Value(true)},
                                {"False", Value(false)},
                                {"false", Value(false)},
                                {"None", Value()},
                                {"null", Value()}})
    if (take_word(word)) return v;
  return number();
}

std::string LiteralReader::text() {
  std::string out = quoted();
  if (syntax_.python_texts) {
    // Neighbouring texts join into one, as the files' authors may split long lines.
    skip();
    while (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"')) {
      out += quoted();
      skip();
    }
  }
  if (!utf8::is_valid(out)) fail("text is not UTF-8");
  return out;
}

std::string LiteralReader::quoted() {
  if (s_[i_] == 'u' || s_[i_] == 'U') ++i_;
  const char quote = s_[i_];
  // Triple quotes hold line feeds and single quotes of their kind.
  const bool triple = syntax_.python_texts && s_.substr(i_, 3) == std::string(3, quote);
  i_ += triple ? 3 : 1;
  std::string out;
  while (true) {
    if (i_ >= s_.size()) fail("unterminated text");
    const char c = s_[i_];
    if (triple ? s_.substr(i_, 3) == std::string(3, quote) : c == quote) {
      i_ += triple ? 3 : 1;
      return out;
    }
    if (c == '\n' && !triple) fail("line feed inside a text");
    ++i_;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i_ >= s_.size()) fail("unterminated text");
    const char e = s_[i_++];
    const auto hex = [&](int digits) {
      uint32_t cp = 0;
      for (int k = 0; k < digits; ++k) {
        if (i_ >= s_.size() || literal_hex_digit(s_[i_]) < 0) fail("bad escape");
        cp = cp * 16 + static_cast<uint32_t>(literal_hex_digit(s_[i_++]));
      }
      return cp;
    };
    switch (e) {
      case '\\':
      case '\'':
      case '"':
        out += e;
        continue;
      case 'n':
        out += '\n';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      default:
        break;
    }
    if (syntax_.python_texts) {
      if (e == '\n') continue;
      if (e == 'x' || e == 'u' || e == 'U') {
        const uint32_t cp = hex(e == 'x' ? 2 : e == 'u' ? 4 : 8);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("bad escape");
        utf8::append(out, static_cast<char32_t>(cp));
        continue;
      }
      // Unknown escapes keep their backslash, as Python reads them.
      out += '\\';
      out += e;
      continue;
    }
    if (e == '/') {
      out += '/';
      continue;
    }
    if (e != 'u') fail(std::string("bad escape \\") + e);
    uint32_t cp = hex(4);
    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
      i_ += 2;
      const uint32_t lo = hex(4);
      if (lo < 0xDC00 || lo >= 0xE000) fail("bad surrogate pair");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (cp >= 0xD800 && cp < 0xE000) fail("bad surrogate");
    utf8::append(out, static_cast<char32_t>(cp));
  }
}

Value LiteralReader::number() {
  const std::size_t from = i_;
  if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
  bool fraction = false;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      ++i_;
    } else if (c == '.' || c == 'e' || c == 'E' ||
               ((c == '-' || c == '+') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E'))) {
      fraction = true;
      ++i_;
    } else {
      break;
    }
  }
  const std::string word(s_.substr(from, i_ - from));
  if (word.empty() || word == "-" || word == "+") fail("value expected");
  // from_chars: numbers read the same whatever the process's locale.
  const char* first = word.data() + (word[0] == '+' ? 1 : 0);
  const char* last = word.data() + word.size();
  if (fraction) {
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc() && r.ptr == last) return Value(d);
  } else {
    int64_t n = 0;
    const auto r = std::from_chars(first, last, n);
    if (r.ec == std::errc() && r.ptr == last) return Value(n);
  }
  fail("bad number '" + word + "'");
}

}  // namespace vemocommon::utils
