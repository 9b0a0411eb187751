// Display (repr) and text (str) forms of values, written exactly as the management service's
// Python side writes them, so messages and logs read the same on both ends.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vemocommon/types/icu_api.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon {

namespace {

// The service side runs on Unicode 14.0; characters that ICU knows from later versions are
// unassigned there and get escaped, so both sides write the same text.
bool assigned_by_unicode_14(char32_t c) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] < 14 || (age[0] == 14 && age[1] == 0);
}

bool is_printable(char32_t c) {
  if (c == U' ') return true;
  if (c < 0x20 || c == 0x7f) return false;
  if (c < 0x7f) return true;
  if (!assigned_by_unicode_14(c)) return false;
  switch (types::icu_char_type(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char prefix, uint32_t c, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", prefix, width, c);
  out += buf;
}

// Python's quote choice: double quotes only when the text has single ones and no double ones.
char choose_quote(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  return has_single && !has_double ? '"' : '\'';
}

// One byte below 0x80 (or any byte of a bytes value) as text and bytes literals write it.
void append_ascii_escaped(std::string& out, unsigned char b, char quote) {
  const char c = static_cast<char>(b);
  if (c == quote || c == '\\') {
    out += '\\';
    out += c;
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (b < 0x20 || b >= 0x7f) {
    append_hex_escape(out, 'x', b, 2);
  } else {
    out += c;
  }
}

void append_datetime_repr(std::string& out, const DateTime& d) {
  char buf[128];
  int n;
  if (d.microsecond)
    n = std::snprintf(buf, sizeof buf, "datetime.datetime(%d, %u, %u, %u, %u, %u, %d", d.year,
                      d.month, d.day, d.hour, d.minute, d.second, d.microsecond);
  else if (d.second)
    n = std::snprintf(buf, sizeof buf, "datetime.datetime(%d, %u, %u, %u, %u, %u", d.year,
                      d.month, d.day, d.hour, d.minute, d.second);
  else
    n = std::snprintf(buf, sizeof buf, "datetime.datetime(%d, %u, %u, %u, %u", d.year, d.month,
                      d.day, d.hour, d.minute);
  out.append(buf, static_cast<std::size_t>(n));
  if (d.utc_offset_seconds) {
    const int32_t off = *d.utc_offset_seconds;
    if (off == 0) {
      out += ", tzinfo=datetime.timezone.utc";
    } else {
      // timedelta keeps days negative and seconds positive
      const int32_t days = off < 0 ? -1 : 0;
      const int32_t secs = off - days * 86400;
      if (days)
        n = std::snprintf(buf, sizeof buf,
                          ", tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=%d))",
                          secs);
      else
        n = std::snprintf(buf, sizeof buf,
                          ", tzinfo=datetime.timezone(datetime.timedelta(seconds=%d))", secs);
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  out += ')';
}

void append_display(std::string& out, const Value& v);

void append_display(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "None"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; break;
    case Value::Kind::Int:
      out += v.is_unsigned_int() ? std::to_string(v.as_uint()) : std::to_string(v.as_int());
      break;
    case Value::Kind::Float: out += float_repr(v.as_float()); break;
    case Value::Kind::Text: out += text_repr(v.as_text()); break;
    case Value::Kind::Bytes: out += bytes_repr(v.as_bytes().data); break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_display(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += text_repr(k);
        out += ": ";
        append_display(out, item);
      }
      out += '}';
      break;
    }
    case Value::Kind::DateTime: append_datetime_repr(out, v.as_datetime()); break;
  }
}

}  // namespace

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then Python's layout: positional for exponents -4..15,
  // scientific otherwise, with at least two exponent digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  const int decpt = exp + 1;  // position of the decimal point relative to the digits
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  }
  return out;
}

std::string text_repr(std::string_view s) {
  const char quote = choose_quote(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      append_ascii_escaped(out, b, quote);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const auto cp = utf8::decode(s, i);
    if (!cp) {
      // Not UTF-8: show the byte the way a surrogate-escaped text would.
      append_hex_escape(out, 'x', b, 2);
      i = start + 1;
      continue;
    }
    if (is_printable(*cp))
      out.append(s.substr(start, i - start));
    else if (*cp < 0x100)
      append_hex_escape(out, 'x', *cp, 2);
    else if (*cp < 0x10000)
      append_hex_escape(out, 'u', *cp, 4);
    else
      append_hex_escape(out, 'U', *cp, 8);
  }
  out += quote;
  return out;
}

std::string bytes_repr(std::string_view s) {
  const char quote = choose_quote(s);
  std::string out = "b";
  out += quote;
  for (const char c : s) append_ascii_escaped(out, static_cast<unsigned char>(c), quote);
  out += quote;
  return out;
}

std::string Value::display() const {
  std::string out;
  append_display(out, *this);
  return out;
}

std::string Value::text() const {
  switch (kind()) {
    case Kind::Text: return std::string(as_text());
    case Kind::DateTime: return as_datetime().isoformat(' ');
    default: return display();
  }
}

}  // namespace vemocommon
