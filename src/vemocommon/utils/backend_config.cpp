#include "vemocommon/utils/backend_config.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemocommon::utils {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text, size_t pos) : s_(text), i_(pos) {}

  Value value() {
    skip();
    if (i_ >= s_.size()) fail("unexpected end of file");
    char c = s_[i_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"' || c == '\'') return Value(string());
    if ((c == 'u' || c == 'U') && i_ + 1 < s_.size() && (s_[i_ + 1] == '"' || s_[i_ + 1] == '\'')) {
      ++i_;
      return Value(string());
    }
    if (word("True") || word("true")) return Value(true);
    if (word("False") || word("false")) return Value(false);
    if (word("null")) return Value();
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return number();
    fail("unexpected character " + std::string(1, c));
  }

  void finish() {
    skip();
    if (i_ != s_.size()) fail("unexpected text after the option map");
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    size_t line = 1;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) line += s_[k] == '\n';
    throw ValueError("Invalid backend config: " + what + " (line " + std::to_string(line) + ")");
  }

  void skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    size_t end = i_ + w.size();
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_'))
      return false;
    i_ = end;
    return true;
  }

  std::string string() {
    const char quote = s_[i_++];
    std::string out;
    while (true) {
      if (i_ >= s_.size() || s_[i_] == '\n') fail("unterminated text");
      char c = s_[i_++];
      if (c == quote) break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) fail("unterminated text");
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case '/':
          out += '/';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        case 'u': {
          auto hex4 = [&]() -> char32_t {
            if (i_ + 4 > s_.size()) fail("bad \\u escape");
            char32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              char h = s_[i_++];
              v <<= 4;
              if (h >= '0' && h <= '9')
                v |= static_cast<char32_t>(h - '0');
              else if (h >= 'a' && h <= 'f')
                v |= static_cast<char32_t>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F')
                v |= static_cast<char32_t>(h - 'A' + 10);
              else
                fail("bad \\u escape");
            }
            return v;
          };
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            char32_t lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else
              fail("bad surrogate pair");
          }
          if (cp >= 0xD800 && cp < 0xE000) fail("bad surrogate");
          utf8::append(out, cp);
          break;
        }
        default:
          fail(std::string("bad escape \\") + e);
      }
    }
    return out;
  }

  Value number() {
    size_t start = i_;
    if (s_[i_] == '-' || s_[i_] == '+') ++i_;
    bool is_float = false;
    while (i_ < s_.size() &&
           (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == 'e' ||
            s_[i_] == 'E' ||
            ((s_[i_] == '-' || s_[i_] == '+') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E')))) {
      if (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E') is_float = true;
      ++i_;
    }
    std::string text(s_.substr(start, i_ - start));
    char* end = nullptr;
    errno = 0;
    if (is_float) {
      double d = std::strtod(text.c_str(), &end);
      if (*end) fail("bad number " + text);
      return Value(d);
    }
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end || errno == ERANGE) fail("bad number " + text);
    return Value(static_cast<int64_t>(v));
  }

  Value array() {
    ++i_;
    List out;
    while (true) {
      skip();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return Value(std::move(out));
      }
      out.push_back(value());
      skip();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') continue;
      fail("expected ',' or ']'");
    }
  }

  Value object() {
    ++i_;
    Map out;
    while (true) {
      skip();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return Value(std::move(out));
      }
      if (i_ < s_.size() && (s_[i_] == 'u' || s_[i_] == 'U') && i_ + 1 < s_.size() &&
          (s_[i_ + 1] == '"' || s_[i_ + 1] == '\''))
        ++i_;
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) fail("expected a quoted key");
      std::string key = string();
      skip();
      if (i_ >= s_.size() || s_[i_] != ':') fail("expected ':'");
      ++i_;
      out.set(std::move(key), value());
      skip();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') continue;
      fail("expected ',' or '}'");
    }
  }

  std::string_view s_;
  size_t i_;
};

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

BackendConfig parse_backend_config(std::string_view text) {
  BackendConfig out;
  size_t pos = 0, line_no = 0;
  while (pos < text.size()) {
    ++line_no;
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') {
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      continue;
    }
    auto eq = t.find('=');
    std::string name = eq == std::string::npos ? t : trim(t.substr(0, eq));
    if (name == "config" && eq != std::string::npos) {
      size_t start = pos + (line.find('=') + 1);
      Reader r(text, start);
      Value map = r.value();
      r.finish();
      if (!map.is_map())
        throw ValueError("Invalid backend config: the option map is no map (line " +
                         std::to_string(line_no) + ")");
      out.config = map.as_map();
      return out;
    }
    if (name == "module" && eq != std::string::npos) {
      std::string v = trim(t.substr(eq + 1));
      // The quoted name, optionally followed by a comment.
      const size_t close = v.size() >= 2 ? v.find(v[0], 1) : std::string::npos;
      const std::string rest =
          close == std::string::npos ? std::string() : trim(v.substr(close + 1));
      if ((v[0] == '"' || v[0] == '\'') && close != std::string::npos &&
          (rest.empty() || rest[0] == '#')) {
        out.module = v.substr(1, close - 1);
      } else {
        throw ValueError("Invalid backend config: bad module line (line " +
                         std::to_string(line_no) + ")");
      }
    } else {
      throw ValueError("Invalid backend config: unexpected line " + std::to_string(line_no));
    }
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

Map read_backend_config_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {};
    OSError::raise_from_errno(errno, path);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!utf8::is_valid(text)) throw ValueError("Invalid backend config: not UTF-8 text: " + path);
  return parse_backend_config(text).config;
}

}  // namespace vemocommon::utils
