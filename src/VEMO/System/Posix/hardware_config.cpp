#include "VEMO/System/Posix/hardware_config.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "VEMO/System/root.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/json.hpp"

namespace VEMO::System {

namespace {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

std::string config_text(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  return v && v->is_text() ? std::string(v->as_text()) : std::string();
}

// Reads the literal form. Depth is bounded so that a file of nested brackets cannot exhaust
// the stack.
class ConfigLiteralReader {
 public:
  explicit ConfigLiteralReader(std::string_view text) : text_(text) {}

  Value document() {
    skip();
    static constexpr std::string_view NAME = "VEMO_HARDWARE_CLASSES";
    if (text_.substr(pos_, NAME.size()) != NAME) fail("VEMO_HARDWARE_CLASSES expected");
    pos_ += NAME.size();
    skip();
    if (!take('=')) fail("'=' expected");
    Value list = value(0);
    if (!list.is_list()) fail("the configuration is no list");
    skip();
    if (pos_ != text_.size()) fail("text after the list");
    return list;
  }

  Value single() {
    Value v = value(0);
    skip();
    if (pos_ != text_.size()) fail("text after the value");
    return v;
  }

 private:
  static constexpr int MAX_DEPTH = 64;

  [[noreturn]] void fail(const std::string& why) const {
    const auto line = 1 + std::count(text_.begin(), text_.begin() + pos_, '\n');
    throw vemocommon::ValueError("Bad hardware audit configuration, line " + std::to_string(line) +
                                 ": " + why);
  }

  void skip() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        pos_ += 2;  // an explicit line joint
      } else {
        break;
      }
    }
  }

  bool take(char c) {
    skip();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Value value(int depth) {
    if (depth > MAX_DEPTH) fail("nested too deeply");
    skip();
    if (pos_ >= text_.size()) fail("value expected");
    const char c = text_[pos_];
    if (c == '[') {
      ++pos_;
      List out;
      while (!take(']')) {
        out.push_back(value(depth + 1));
        if (!take(',')) {
          if (!take(']')) fail("',' or ']' expected");
          break;
        }
      }
      return Value(std::move(out));
    }
    if (c == '{') {
      ++pos_;
      Map out;
      while (!take('}')) {
        Value key = value(depth + 1);
        if (!key.is_text()) fail("map keys must be texts");
        if (!take(':')) fail("':' expected");
        out.set(std::string(key.as_text()), value(depth + 1));
        if (!take(',')) {
          if (!take('}')) fail("',' or '}' expected");
          break;
        }
      }
      return Value(std::move(out));
    }
    if (c == '\'' || c == '"') {
      // Neighbouring texts join into one, as the file's authors may split long lines.
      std::string s = quoted();
      skip();
      while (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) {
        s += quoted();
        skip();
      }
      if (!vemocommon::utf8::is_valid(s)) fail("text is not UTF-8");
      return Value(s);
    }
    for (const auto& [word, v] : {std::pair<std::string_view, Value>{"True", Value(true)},
                                  {"False", Value(false)},
                                  {"None", Value()}}) {
      if (text_.substr(pos_, word.size()) == word) {
        const std::size_t end = pos_ + word.size();
        if (end == text_.size() ||
            !(std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_')) {
          pos_ = end;
          return v;
        }
      }
    }
    return number();
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string quoted() {
    const char quote = text_[pos_];
    // Triple quotes hold line feeds and single quotes of their kind.
    const bool triple = text_.substr(pos_, 3) == std::string(3, quote);
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated text");
      const char c = text_[pos_];
      if (triple ? text_.substr(pos_, 3) == std::string(3, quote) : c == quote) {
        pos_ += triple ? 3 : 1;
        return out;
      }
      if (c == '\n' && !triple) fail("line feed inside a text");
      ++pos_;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("unterminated text");
      const char e = text_[pos_++];
      switch (e) {
        case '\n':
          break;
        case '\\':
        case '\'':
        case '"':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'x':
        case 'u':
        case 'U': {
          const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (int i = 0; i < digits; ++i) {
            if (pos_ >= text_.size() || hex_digit(text_[pos_]) < 0) fail("bad escape");
            cp = cp * 16 + static_cast<uint32_t>(hex_digit(text_[pos_++]));
          }
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("bad escape");
          vemocommon::utf8::append(out, cp);
          break;
        }
        default:
          // Unknown escapes keep their backslash, as the file's authors wrote them.
          out += '\\';
          out += e;
      }
    }
  }

  Value number() {
    const std::size_t from = pos_;
    if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
    bool fraction = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' ||
                 ((c == '-' || c == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E'))) {
        fraction = true;
        ++pos_;
      } else {
        break;
      }
    }
    const std::string word(text_.substr(from, pos_ - from));
    if (word.empty() || word == "-" || word == "+") fail("value expected");
    // from_chars: the file's numbers are written the same whatever the process's locale.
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

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

HardwareAuditConfig hardwareAuditConfig(const Value& list) {
  HardwareAuditConfig out;
  if (list.is_null()) return out;
  if (!list.is_list()) throw vemocommon::TypeError("The hardware audit configuration is no list");
  out.source = list;
  for (const auto& record : list.as_list()) {
    if (!record.is_map()) continue;
    HardwareClassConfig cls;
    if (const Value* c = record.as_map().find("Class"); c && c->is_map()) {
      cls.Vemo = config_text(c->as_map(), "Vemo");
      cls.Linux = config_text(c->as_map(), "Linux");
      cls.OSX = config_text(c->as_map(), "OSX");
    }
    if (const Value* values = record.as_map().find("Values"); values && values->is_list()) {
      for (const auto& v : values->as_list()) {
        if (!v.is_map()) continue;
        const Map& m = v.as_map();
        HardwareAttributeConfig attr{config_text(m, "Vemo"),   config_text(m, "Type"),
                                     config_text(m, "Linux"),  config_text(m, "OSX"),
                                     config_text(m, "Python"), config_text(m, "Condition")};
        const Value* p = m.find("predefined");
        attr.predefined = p && p->truthy();
        cls.Values.push_back(std::move(attr));
      }
    }
    out.classes.push_back(std::move(cls));
  }
  return out;
}

Value parseHardwareAuditConfigText(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return ConfigLiteralReader(text).document();
}

Value parseHardwareConfigLiteral(std::string_view text) {
  return ConfigLiteralReader(text).single();
}

HardwareAuditConfig readHardwareAuditConfig(const std::string& path) {
  const std::string file = path.empty() ? rootPath(HARDWARE_AUDIT_CONFIG_FILE) : path;
  std::ifstream in(file, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(errno ? errno : ENOENT, file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.ends_with(".json")) return hardwareAuditConfig(vemocommon::utils::json_decode(text));
  return hardwareAuditConfig(parseHardwareAuditConfigText(text));
}

}  // namespace VEMO::System
