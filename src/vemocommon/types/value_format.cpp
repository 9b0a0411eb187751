// printf-style formatting of message templates with the semantics of the "%" operator that log
// messages and error texts were written for.
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon {

namespace {

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  int precision = -1;
  char conv = 0;
};

std::string ascii_escape(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += s[i++];
      continue;
    }
    const std::size_t start = i;
    auto cp = utf8::decode(s, i);
    if (!cp) {
      i = start + 1;
      cp = b;
    }
    char buf[16];
    if (*cp < 0x100)
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(*cp));
    else if (*cp < 0x10000)
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(*cp));
    else
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(*cp));
    out += buf;
  }
  return out;
}

void pad(std::string& out, const std::string& body, const Spec& spec) {
  const std::size_t len = utf8::length(body);
  const std::size_t width = spec.width < 0 ? 0 : static_cast<std::size_t>(spec.width);
  if (len >= width) {
    out += body;
  } else if (spec.left) {
    out += body;
    out.append(width - len, ' ');
  } else {
    out.append(width - len, ' ');
    out += body;
  }
}

// sign, prefix and digits laid out with width, '-' and '0' as printf does.
void pad_number(std::string& out, const std::string& sign, const std::string& prefix,
                const std::string& digits, const Spec& spec, bool zero_allowed = true) {
  const std::size_t len = sign.size() + prefix.size() + digits.size();
  const std::size_t width = spec.width < 0 ? 0 : static_cast<std::size_t>(spec.width);
  if (len >= width) {
    out += sign + prefix + digits;
  } else if (spec.left) {
    out += sign + prefix + digits;
    out.append(width - len, ' ');
  } else if (spec.zero && zero_allowed) {
    out += sign + prefix;
    out.append(width - len, '0');
    out += digits;
  } else {
    out.append(width - len, ' ');
    out += sign + prefix + digits;
  }
}

std::string to_base(uint64_t v, int base, bool upper) {
  if (v == 0) return "0";
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v) {
    s += d[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  }
  return std::string(s.rbegin(), s.rend());
}

void format_integer(std::string& out, const Value& v, const Spec& spec) {
  bool negative = false;
  uint64_t magnitude = 0;
  // A whole float beyond 64 bits is still an exact integer: its digits come from printf, which
  // writes every digit of it, not from a conversion that would be undefined.
  std::string wide_digits;
  if (v.is_float()) {
    const double d = v.as_float();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw Error("cannot convert float infinity to integer");
    const double t = std::trunc(d);
    negative = t < 0;
    const double m = negative ? -t : t;
    if (m >= 18446744073709551616.0) {
      char buf[400];
      const int n = std::snprintf(buf, sizeof buf, "%.0f", m);
      wide_digits.assign(buf, static_cast<std::size_t>(n));
    } else {
      magnitude = static_cast<uint64_t>(m);
    }
  } else if (v.is_unsigned_int()) {
    magnitude = v.as_uint();
  } else {
    const int64_t i = v.as_int();
    negative = i < 0;
    magnitude =
        negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  }
  int base = 10;
  std::string prefix;
  if (spec.conv == 'x' || spec.conv == 'X') {
    base = 16;
    if (spec.alt) prefix = spec.conv == 'x' ? "0x" : "0X";
  } else if (spec.conv == 'o') {
    base = 8;
    if (spec.alt) prefix = "0o";
  }
  std::string digits =
      wide_digits.empty() ? to_base(magnitude, base, spec.conv == 'X') : wide_digits;
  if (spec.precision > 0 && digits.size() < static_cast<std::size_t>(spec.precision))
    digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
  const std::string sign = negative ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  pad_number(out, sign, prefix, digits, spec);
}

void format_float(std::string& out, double d, const Spec& spec) {
  const bool negative = std::signbit(d) && !std::isnan(d);
  const double mag = std::fabs(d);
  std::string digits;
  if (std::isnan(d) || std::isinf(d)) {
    const bool upper = spec.conv == 'F' || spec.conv == 'E' || spec.conv == 'G';
    digits = std::isnan(d) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    const std::string sign = negative ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
    pad_number(out, sign, "", digits, spec, false);
    return;
  }
  std::string fmt = "%";
  if (spec.alt) fmt += '#';
  fmt += '.';
  fmt += std::to_string(spec.precision < 0 ? 6 : spec.precision);
  fmt += spec.conv;
  char stackbuf[128];
  int n = std::snprintf(stackbuf, sizeof stackbuf, fmt.c_str(), mag);
  if (n < static_cast<int>(sizeof stackbuf)) {
    digits.assign(stackbuf, static_cast<std::size_t>(n));
  } else {
    digits.resize(static_cast<std::size_t>(n) + 1);
    std::snprintf(digits.data(), digits.size(), fmt.c_str(), mag);
    digits.resize(static_cast<std::size_t>(n));
  }
  const std::string sign = negative ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  pad_number(out, sign, "", digits, spec);
}

void format_one(std::string& out, const Value& v, const Spec& spec) {
  switch (spec.conv) {
    case 's':
    case 'r':
    case 'a': {
      std::string s = spec.conv == 's' ? v.text() : v.display();
      if (spec.conv == 'a') s = ascii_escape(s);
      if (spec.precision >= 0) {
        // precision counts characters, not bytes
        std::size_t i = 0, n = 0;
        while (i < s.size() && n < static_cast<std::size_t>(spec.precision)) {
          if (!utf8::decode(s, i)) ++i;
          ++n;
        }
        s.resize(i);
      }
      pad(out, s, spec);
      return;
    }
    case 'd':
    case 'i':
    case 'u':
      if (!v.is_number())
        throw TypeError(std::string("%") + spec.conv + " format: a real number is required, not " +
                        v.type_name());
      format_integer(out, v, spec);
      return;
    case 'x':
    case 'X':
    case 'o':
      if (!v.is_int() && !v.is_bool())
        throw TypeError(std::string("%") + spec.conv + " format: an integer is required, not " +
                        v.type_name());
      format_integer(out, v, spec);
      return;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (!v.is_number()) throw TypeError(std::string("must be real number, not ") + v.type_name());
      format_float(out, v.as_float(), spec);
      return;
    case 'c': {
      std::string s;
      if (v.is_int()) {
        const int64_t c = v.as_int();
        if (c < 0 || c > 0x10ffff) throw Error("%c arg not in range(0x110000)");
        utf8::append(s, static_cast<char32_t>(c));
      } else if (v.is_text() && utf8::length(v.as_text()) == 1) {
        s = v.as_text();
      } else {
        throw TypeError("%c requires int or char");
      }
      pad(out, s, spec);
      return;
    }
    default:
      break;
  }
}

std::string format_impl(std::string_view tmpl, const List* args, const Map* mapping) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  std::size_t next_arg = 0;
  auto take_arg = [&]() -> const Value& {
    if (!args || next_arg >= args->size())
      throw TypeError("not enough arguments for format string");
    return (*args)[next_arg++];
  };
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t pct = tmpl.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, pct - i));
    i = pct + 1;
    if (i >= tmpl.size()) throw ValueError("incomplete format");
    const Value* keyed = nullptr;
    if (tmpl[i] == '(') {
      if (!mapping) throw TypeError("format requires a mapping");
      int depth = 1;
      const std::size_t kstart = ++i;
      while (i < tmpl.size() && depth) {
        if (tmpl[i] == '(')
          ++depth;
        else if (tmpl[i] == ')')
          --depth;
        ++i;
      }
      if (depth) throw ValueError("incomplete format key");
      const std::string_view key = tmpl.substr(kstart, i - kstart - 1);
      keyed = mapping->find(key);
      if (!keyed) throw KeyError(text_repr(key));
    }
    Spec spec;
    for (; i < tmpl.size(); ++i) {
      const char c = tmpl[i];
      if (c == '-')
        spec.left = true;
      else if (c == '+')
        spec.plus = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '#')
        spec.alt = true;
      else if (c == '0')
        spec.zero = true;
      else
        break;
    }
    // Widths and precisions beyond an int are refused, as the percent operator refuses them,
    // rather than wrapped around.
    auto read_number = [&](int& target, const char* too_big) {
      if (i < tmpl.size() && tmpl[i] == '*') {
        ++i;
        const Value& w = take_arg();
        if (!w.is_int()) throw TypeError("* wants int");
        if (w.is_unsigned_int() || w.as_int() > INT_MAX || w.as_int() < -INT_MAX)
          throw ValueError(too_big);
        target = static_cast<int>(w.as_int());
        return true;
      }
      bool any = false;
      int n = 0;
      while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
        const int d = tmpl[i] - '0';
        if (n > (INT_MAX - d) / 10) throw ValueError(too_big);
        n = n * 10 + d;
        ++i;
        any = true;
      }
      if (any) target = n;
      return any;
    };
    read_number(spec.width, "width too big");
    if (spec.width < -1) {
      spec.left = true;
      spec.width = -spec.width;
    }
    if (i < tmpl.size() && tmpl[i] == '.') {
      ++i;
      spec.precision = 0;
      read_number(spec.precision, "precision too big");
    }
    while (i < tmpl.size() && (tmpl[i] == 'h' || tmpl[i] == 'l' || tmpl[i] == 'L')) ++i;
    if (i >= tmpl.size()) throw ValueError("incomplete format");
    spec.conv = tmpl[i++];
    if (spec.conv == '%') {
      out += '%';
      continue;
    }
    static constexpr std::string_view known = "sradiuxXoeEfFgGc";
    if (known.find(spec.conv) == std::string_view::npos) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu",
                    spec.conv, static_cast<unsigned>(static_cast<unsigned char>(spec.conv)), i - 1);
      throw ValueError(buf);
    }
    format_one(out, keyed ? *keyed : take_arg(), spec);
  }
  if (args && !mapping && next_arg < args->size())
    throw TypeError("not all arguments converted during string formatting");
  return out;
}

}  // namespace

std::string percent_format(std::string_view tmpl, const List& args) {
  if (args.empty()) return std::string(tmpl);
  // A single non-empty mapping argument serves "%(name)s" fields (the logging rule).
  if (args.size() == 1 && args[0].is_map() && !args[0].as_map().empty())
    return format_impl(tmpl, &args, &args[0].as_map());
  return format_impl(tmpl, &args, nullptr);
}

std::string percent_format(std::string_view tmpl, const Map& args) {
  return format_impl(tmpl, nullptr, &args);
}

}  // namespace vemocommon
