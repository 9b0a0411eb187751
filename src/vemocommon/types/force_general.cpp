// General members of the force family: text, truth values, numbers, maps, times, UUIDs, lists.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/force_internal.hpp"
#include "vemocommon/types/icu_api.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemocommon::types {

namespace {

using detail::map_list;

// The text form of a value in messages: text itself, everything else its display form.
std::string var(const Value& v) { return v.text(); }

// A decimal digit of any script, as the service side reads numbers.
int digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80 || c == 0xFFFFFFFF) return -1;
  if (icu_char_type(c) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

// Blanks around a number: the ASCII ones except the information separators 0x1c-0x1f (which
// text stripping does remove), and every Unicode blank beyond ASCII.
bool is_number_space(char32_t c) { return is_unicode_space(c) && !(c >= 0x1c && c <= 0x1f); }

// The characters of a text or byte string, white space at both ends removed. Byte strings are
// read as ASCII only (non-ASCII bytes stay and make the grammar fail).
std::vector<char32_t> stripped_chars(const Value& v) {
  std::vector<char32_t> cps;
  if (v.is_bytes()) {
    for (unsigned char c : v.as_bytes().data) cps.push_back(c < 0x80 ? c : 0xFFFFFFFF);
  } else {
    cps = code_points(v.as_text());
  }
  std::size_t b = 0, e = cps.size();
  while (b < e && is_number_space(cps[b])) ++b;
  while (e > b && is_number_space(cps[e - 1])) --e;
  return {cps.begin() + b, cps.begin() + e};
}

enum class Underscores { Between, None };

// Digits (with single "_" between them where allowed), converted to ASCII; nullopt when the run
// is malformed.
std::optional<std::string> digit_run(const std::vector<char32_t>& cps, std::size_t& i,
                                     bool allow_empty, Underscores underscores) {
  std::string out;
  bool last_underscore = false;
  std::size_t start = i;
  while (i < cps.size()) {
    int d = digit_value(cps[i]);
    if (d >= 0) {
      out.push_back(static_cast<char>('0' + d));
      last_underscore = false;
    } else if (underscores == Underscores::Between && cps[i] == '_' && i > start &&
               !last_underscore) {
      last_underscore = true;
    } else {
      break;
    }
    ++i;
  }
  if (last_underscore) return std::nullopt;
  if (out.empty() && !allow_empty) return std::nullopt;
  return out;
}

std::string literal_repr(const Value& v) {
  return v.is_bytes() ? bytes_repr(v.as_bytes().data) : text_repr(v.as_text());
}

[[noreturn]] void bad_int(const Value& v, const std::string& err) {
  throw ValueError("Bad int value '" + var(v) + "': " + err);
}

[[noreturn]] void bad_float(const Value& v, const std::string& err) {
  throw ValueError("Bad float value '" + var(v) + "': " + err);
}

int64_t int_from_text(const Value& v) {
  const auto cps = stripped_chars(v);
  const std::string invalid = "invalid literal for int() with base 10: " + literal_repr(v);
  std::size_t i = 0;
  bool negative = false;
  if (i < cps.size() && (cps[i] == '+' || cps[i] == '-')) negative = cps[i++] == '-';
  auto digits = digit_run(cps, i, false, Underscores::Between);
  if (!digits || i != cps.size()) bad_int(v, invalid);
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t acc = 0;
  for (char c : *digits) {
    int d = c - '0';
    if (acc < (INT64_MIN + d) / 10) bad_int(v, "integer out of range");
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  if (acc == INT64_MIN) bad_int(v, "integer out of range");
  return -acc;
}

double float_from_text(const Value& v) {
  const auto cps = stripped_chars(v);
  const std::string invalid = "could not convert string to float: " + literal_repr(v);
  std::size_t i = 0;
  std::string ascii;
  if (i < cps.size() && (cps[i] == '+' || cps[i] == '-'))
    ascii.push_back(static_cast<char>(cps[i++]));
  // inf, infinity, nan in any letter case, nothing more.
  std::string word;
  for (std::size_t j = i; j < cps.size(); ++j) {
    if (cps[j] >= 0x80) {
      word.clear();
      break;
    }
    word.push_back(static_cast<char>(std::tolower(static_cast<int>(cps[j]))));
  }
  if (word == "inf" || word == "infinity") return ascii == "-" ? -INFINITY : INFINITY;
  if (word == "nan") return ascii == "-" ? -NAN : NAN;

  // "_" between digits belongs to the integer coercion only: "1_0" is no floating-point text.
  auto int_part = digit_run(cps, i, true, Underscores::None);
  if (!int_part) bad_float(v, invalid);
  ascii += *int_part;
  bool have_digits = !int_part->empty();
  if (i < cps.size() && cps[i] == '.') {
    ++i;
    auto frac = digit_run(cps, i, true, Underscores::None);
    if (!frac) bad_float(v, invalid);
    ascii += '.';
    ascii += *frac;
    have_digits = have_digits || !frac->empty();
  }
  if (!have_digits) bad_float(v, invalid);
  if (i < cps.size() && (cps[i] == 'e' || cps[i] == 'E')) {
    ++i;
    ascii += 'e';
    if (i < cps.size() && (cps[i] == '+' || cps[i] == '-'))
      ascii.push_back(static_cast<char>(cps[i++]));
    auto exp = digit_run(cps, i, false, Underscores::None);
    if (!exp) bad_float(v, invalid);
    ascii += *exp;
  }
  if (i != cps.size()) bad_float(v, invalid);
  // The grammar above admits only what strtod reads the same way (no hex, no nan(...)); its
  // overflow to infinity and underflow to zero are the wanted results.
  return std::strtod(ascii.c_str(), nullptr);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

List forceList(const Value& value) {
  if (value.is_list()) return value.as_list();
  return List{value};
}

std::string forceString(const Value& value) {
  if (value.is_text()) return std::string(value.as_text());
  if (value.is_bytes() && utf8::is_valid(value.as_bytes().data)) return value.as_bytes().data;
  return value.display();
}

std::string forceStringLower(const Value& value) {
  std::string text = forceString(value);
  unicode_lower_in_place(text);
  return text;
}

std::string forceStringUpper(const Value& value) {
  std::string text = forceString(value);
  unicode_upper_in_place(text);
  return text;
}

bool forceBool(const Value& value) {
  if (value.is_bool()) return value.as_bool();
  if (value.is_text() && utf8::length(value.as_text()) <= 5) {
    const auto low = unicode_lower(value.as_text());
    if (low == "true" || low == "yes" || low == "on" || low == "1") return true;
    if (low == "false" || low == "no" || low == "off" || low == "0") return false;
  }
  return value.truthy();
}

int64_t forceInt(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool:
      return value.as_bool() ? 1 : 0;
    case Value::Kind::Int:
      if (value.is_unsigned_int()) bad_int(value, "integer out of range");
      return value.as_int();
    case Value::Kind::Float: {
      const double d = value.as_float();
      if (std::isnan(d)) bad_int(value, "cannot convert float NaN to integer");
      if (std::isinf(d)) bad_int(value, "cannot convert float infinity to integer");
      const double t = std::trunc(d);
      if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
        bad_int(value, "integer out of range");
      return static_cast<int64_t>(t);
    }
    case Value::Kind::Text:
    case Value::Kind::Bytes:
      return int_from_text(value);
    default:
      bad_int(value, std::string("int() argument must be a string, a bytes-like object or a "
                                 "real number, not '") +
                         value.type_name() + "'");
  }
}

int64_t forceUnsignedInt(const Value& value) {
  const int64_t i = forceInt(value);
  if (i == INT64_MIN) bad_int(value, "integer out of range");
  return i < 0 ? -i : i;
}

int64_t forceOct(const Value& value) {
  if (value.is_int() || value.is_bool()) return forceInt(value);
  const std::string text = forceString(value);
  auto bad = [&](const std::string& err) -> void {
    throw ValueError("Bad oct value " + var(value) + ": " + err);
  };
  if (text.empty()) bad("invalid literal for int() with base 8: ''");
  int64_t result = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    if (!utf8::decode(text, i)) ++i;
    const std::string ch = text.substr(start, i - start);
    int64_t digit = 0;
    try {
      digit = forceInt(Value(ch));
    } catch (const ValueError& e) {
      bad(error_text(e));
    }
    // A lone blank or sign reads as an integer only with digits beside it; forceInt refused
    // those above, so a digit here is 0-9.
    if (digit > 7) bad(std::to_string(digit) + " is too big");
    if (result > (INT64_MAX >> 3)) bad("integer out of range");
    result = result * 8 + digit;
  }
  return result;
}

double forceFloat(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Float:
      return value.as_float();
    case Value::Kind::Bool:
    case Value::Kind::Int:
      return value.is_unsigned_int() ? static_cast<double>(value.as_uint()) : value.as_float();
    case Value::Kind::Text:
    case Value::Kind::Bytes:
      return float_from_text(value);
    default:
      bad_float(value, std::string("float() argument must be a string or a real number, not '") +
                           value.type_name() + "'");
  }
}

Map forceDict(const Value& value) {
  if (value.is_null()) return Map{};
  if (value.is_map()) return value.as_map();
  throw ValueError("Not a dict '" + var(value) + "'");
}

TimeStruct forceTime(const TimeStruct& value) { return value; }

TimeStruct forceTime(const Value& value) {
  // Whole seconds stay integers all the way: a double holds only 53 bits, so large instants
  // would land on a neighbouring second. Fractions of a second are dropped (toward the past).
  std::time_t t = 0;
  if (value.is_datetime()) {
    t = value.as_datetime().local_epoch_seconds();
  } else if (value.is_unsigned_int()) {
    if (value.as_uint() > static_cast<uint64_t>(INT64_MAX))
      throw ValueError("Not a time " + var(value));
    t = static_cast<std::time_t>(value.as_uint());
  } else if (value.is_int() || value.is_bool()) {
    t = static_cast<std::time_t>(value.as_int());
  } else if (value.is_float()) {
    // Beyond the range of time_t the conversion itself would be undefined; no calendar holds
    // such an instant anyway. NaN fails the comparison too.
    const double floored = std::floor(value.as_float());
    if (!(floored >= -9.2e18 && floored <= 9.2e18)) throw ValueError("Not a time " + var(value));
    t = static_cast<std::time_t>(floored);
  } else {
    throw ValueError("Not a time " + var(value));
  }
  std::tm tm{};
  if (!localtime_r(&t, &tm)) throw ValueError("Not a time " + var(value));
  TimeStruct out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.weekday = (tm.tm_wday + 6) % 7;
  out.yearday = tm.tm_yday + 1;
  out.isdst = tm.tm_isdst > 0 ? 1 : 0;
  return out;
}

std::string Uuid::to_string() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 15]);
  }
  return out;
}

Uuid forceUUID(const Uuid& value) { return value; }

Uuid forceUUID(const Value& value) {
  const std::string text = forceString(value);
  Uuid out;
  bool ok = text.size() == 36;
  for (std::size_t i = 0, b = 0; ok && i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = text[i] == '-';
      continue;
    }
    const int hi = hex_value(text[i]), lo = i + 1 < 36 ? hex_value(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      ok = false;
      break;
    }
    out.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  if (!ok) throw ValueError("badly formed hexadecimal UUID string");
  return out;
}

std::string forceUUIDString(const Value& value) { return forceUUID(value).to_string(); }

List forceUniqueList(const Value& value) {
  const List items = forceList(value);
  std::unordered_set<Value, ValueHash> seen;
  List out;
  for (const auto& item : items) {
    if (item.is_list() || item.is_map())
      throw TypeError(std::string("unhashable type: '") + item.type_name() + "'");
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

std::vector<std::string> forceStringList(const Value& value) {
  return map_list<std::string>(value, forceString);
}
std::vector<std::string> forceUnicodeLowerList(const Value& value) {
  return map_list<std::string>(value, forceStringLower);
}
std::vector<Map> forceDictList(const Value& value) { return map_list<Map>(value, forceDict); }
std::vector<bool> forceBoolList(const Value& value) { return map_list<bool>(value, forceBool); }
std::vector<int64_t> forceIntList(const Value& value) { return map_list<int64_t>(value, forceInt); }

}  // namespace vemocommon::types
