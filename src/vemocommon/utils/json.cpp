// The JSON writer: the compact form, the indented one and the ASCII-only one.
#include "vemocommon/utils/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/types/value_arena.hpp"

namespace vemocommon::utils {

namespace {

// Which bytes need an escape: the controls, the quote and the backslash.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Whether none of the eight bytes needs a closer look (control, quote, backslash, and non-ASCII
// unless the text is known to be UTF-8). False alarms are fine: they only send the word
// through the byte loop.
template <bool kCheckedUtf8>
inline bool plain_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
  const uint64_t below_space = (w - 0x20 * ones) & ~w & highs;
  const uint64_t non_ascii = kCheckedUtf8 ? 0 : w & highs;
  return !(non_ascii | below_space | has_zero(w ^ (0x22 * ones)) | has_zero(w ^ (0x5c * ones)));
}

template <bool kCheckedUtf8>
void encode_text(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0, i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (plain_word<kCheckedUtf8>(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      if constexpr (kCheckedUtf8)
        ++i;
      else if (!utf8::decode(s, i))
        throw ValueError("text is not valid UTF-8");
      continue;
    }
    if (!kNeedsEscape[c]) {
      ++i;
      continue;
    }
    out.append(p + run, i - run);
    run = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        static const char hex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(p + run, n - run);
  out += '"';
}

template <typename Int>
void encode_int(std::string& out, Int i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void encode(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::Int:
      if (v.is_unsigned_int())
        encode_int(out, v.as_uint());
      else
        encode_int(out, v.as_int());
      break;
    case Value::Kind::Float: {
      const double d = v.as_float();
      // The service side would write NaN or Infinity, which no JSON reader accepts (ours, the
      // log database's JSON functions): refuse them as its strict mode does.
      if (!std::isfinite(d)) throw ValueError("Out of range float values are not JSON compliant");
      out += float_repr(d);
      break;
    }
    case Value::Kind::Text:
      if (v.is_checked_utf8())
        encode_text<true>(out, v.as_text());
      else
        encode_text<false>(out, v.as_text());
      break;
    case Value::Kind::Bytes:
      throw TypeError("Object of type bytes is not JSON serializable");
    case Value::Kind::DateTime:
      encode_text<true>(out, v.as_datetime().isoformat());
      break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ',';
        first = false;
        encode(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        if (!first) out += ',';
        first = false;
        encode_text<false>(out, k);
        out += ':';
        encode(out, item);
      }
      out += '}';
      break;
    }
  }
}

// About the size encode() writes for v: exact for numbers but floats (their longest form is
// counted), texts without escapes, and the punctuation. The output is reserved to it, once:
// grown step by step instead, a large document goes through a chain of ever larger fresh
// blocks, each filled again and faulted in.
std::size_t encoded_size(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return 4;
    case Value::Kind::Bool:
      return 5;
    case Value::Kind::Int: {
      uint64_t magnitude;
      std::size_t n = 1;
      if (v.is_unsigned_int()) {
        magnitude = v.as_uint();
      } else {
        const int64_t i = v.as_int();
        magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
        n += i < 0;
      }
      while (magnitude >= 10) magnitude /= 10, ++n;
      return n;
    }
    case Value::Kind::Float:
      return 24;
    case Value::Kind::Text:
      return v.as_text().size() + 2;
    case Value::Kind::DateTime:
      return 34;
    case Value::Kind::Bytes:
      return 0;  // refused by encode()
    case Value::Kind::List: {
      const List& list = v.as_list();
      std::size_t n = 2 + list.size();
      for (const auto& item : list) n += encoded_size(item);
      return n;
    }
    case Value::Kind::Map: {
      const Map& map = v.as_map();
      std::size_t n = 2 + 4 * map.size();  // quotes, colon, comma
      for (const auto& [k, item] : map) n += k.size() + encoded_size(item);
      return n;
    }
  }
  return 0;
}

}  // namespace

void json_encode_to(std::string& out, const Value& value) { encode(out, value); }

namespace {

// Escapes what the compact writer left as UTF-8.
void ascii_escape_to(std::string& out, std::string_view compact) {
  char buffer[8];
  // A UTF-16 code unit: four hex digits at most.
  auto escape = [&](std::uint16_t unit) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
  };
  for (std::size_t i = 0; i < compact.size();) {
    const auto byte = static_cast<unsigned char>(compact[i]);
    if (byte < 0x80) {
      if (byte == 0x7f)
        escape(byte);
      else
        out += char(byte);
      ++i;
      continue;
    }
    const auto cp = utf8::decode(compact, i);
    if (!cp) throw ValueError("Text is not UTF-8");
    if (*cp >= 0x10000) {
      const char32_t v = *cp - 0x10000;
      escape(0xd800 + unsigned(v >> 10));
      escape(0xdc00 + unsigned(v & 0x3ff));
    } else {
      escape(unsigned(*cp));
    }
  }
}

void encode_ascii(std::string& out, const Value& v, int depth) {
  if (depth > 1000) throw ValueError("Value nested too deeply for JSON");
  if (v.is_list()) {
    out += '[';
    bool first = true;
    for (const auto& item : v.as_list()) {
      if (!first) out += ", ";
      first = false;
      encode_ascii(out, item, depth + 1);
    }
    out += ']';
  } else if (v.is_map()) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.as_map()) {
      if (!first) out += ", ";
      first = false;
      ascii_escape_to(out, json_encode(Value(k.view())));
      out += ": ";
      encode_ascii(out, item, depth + 1);
    }
    out += '}';
  } else {
    ascii_escape_to(out, json_encode(v));
  }
}

}  // namespace

std::string json_encode_ascii(const Value& value) {
  std::string out;
  encode_ascii(out, value, 0);
  return out;
}

std::string json_ascii_text(std::string_view text) {
  std::string out;
  ascii_escape_to(out, json_encode(Value(text)));
  return out;
}

std::string json_encode(const Value& value) {
  std::string out;
  // A scalar or a short text needs no walk first (and fits the string's own room).
  if (value.is_list() || value.is_map() || (value.is_text() && value.as_text().size() > 15)) {
    out.reserve(encoded_size(value));
    value_internal::advise_huge_pages(out.data(), out.capacity());
  }
  encode(out, value);
  return out;
}

namespace {

void json_indent_to(std::string& out, const Value& v, int indent, int depth) {
  const std::string pad(static_cast<std::size_t>(indent) * (depth + 1), ' ');
  const std::string close_pad(static_cast<std::size_t>(indent) * depth, ' ');
  if (v.is_map() && !v.as_map().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, item] : v.as_map()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      json_encode_to(out, Value(k));
      out += ": ";
      json_indent_to(out, item, indent, depth + 1);
    }
    out += "\n" + close_pad + "}";
  } else if (v.is_list() && !v.as_list().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : v.as_list()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      json_indent_to(out, item, indent, depth + 1);
    }
    out += "\n" + close_pad + "]";
  } else {
    json_encode_to(out, v);
  }
}

}  // namespace

std::string json_encode_indented(const Value& value, int indent) {
  std::string out;
  json_indent_to(out, value, indent, 0);
  return out;
}

}  // namespace vemocommon::utils
