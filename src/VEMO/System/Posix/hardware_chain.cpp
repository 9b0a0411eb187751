#include "VEMO/System/Posix/hardware_chain.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/icu_api.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"

namespace VEMO::System {

namespace {

using vemocommon::List;
using vemocommon::Value;

// Code points, so indexes, slices, widths and positions count characters as the configuration's
// authors expect; malformed bytes count one each.
using Chars = std::u32string;

Chars to_chars(std::string_view text) {
  Chars out;
  out.reserve(text.size());
  for (char32_t c : vemocommon::types::code_points(text)) out.push_back(c);
  return out;
}

std::string to_text(const Chars& chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) vemocommon::utf8::append(out, c == 0xFFFFFFFF ? 0xFFFD : c);
  return out;
}

std::string to_text(const Chars& chars, std::size_t from, std::size_t to) {
  return to_text(Chars(chars, from, to - from));
}

// A literal argument of a method or comparison.
using Literal = Value;

class ChainRun {
 public:
  ChainRun(std::string_view chain, ChainStart start) : chain_(chain), start_(start) {}

  Value run(Value value) {
    skip_blanks();
    bool first = true;
    while (pos_ < chain_.size()) {
      const char c = chain_[pos_];
      if (first && start_ == ChainStart::Method) {
        value = method_step(std::move(value));
      } else if (c == '.') {
        ++pos_;
        value = method_step(std::move(value));
      } else if (c == '[') {
        value = index_step(value);
      } else if (c == '=' || c == '!' || c == '<' || c == '>') {
        value = comparison(value);
        skip_blanks();
        if (pos_ != chain_.size()) fail("text after the comparison");
        return value;
      } else {
        fail("unexpected '" + std::string(1, c) + "'");
      }
      first = false;
      check_size(value);
      skip_blanks();
    }
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw vemocommon::ValueError("Bad operation chain '" + std::string(chain_) + "': " + why);
  }

  void skip_blanks() {
    while (pos_ < chain_.size() && (chain_[pos_] == ' ' || chain_[pos_] == '\t')) ++pos_;
  }

  bool eat(char c) {
    skip_blanks();
    if (pos_ < chain_.size() && chain_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!eat(c)) fail(std::string("'") + c + "' expected");
  }

  void check_size(const Value& value) const {
    std::size_t total = 0;
    if (value.is_text()) {
      total = value.as_text().size();
    } else if (value.is_list()) {
      for (const auto& item : value.as_list())
        total += 16 + (item.is_text() ? item.as_text().size() : 0);
    }
    if (total > HARDWARE_CHAIN_RESULT_LIMIT) fail("result larger than the limit");
  }

  std::string name() {
    skip_blanks();
    const std::size_t from = pos_;
    while (pos_ < chain_.size() &&
           (std::isalnum(static_cast<unsigned char>(chain_[pos_])) || chain_[pos_] == '_'))
      ++pos_;
    if (from == pos_) fail("method name expected");
    return std::string(chain_.substr(from, pos_ - from));
  }

  std::optional<int64_t> integer() {
    skip_blanks();
    std::size_t p = pos_;
    bool negative = false;
    if (p < chain_.size() && chain_[p] == '-') {
      negative = true;
      ++p;
    }
    if (p >= chain_.size() || !std::isdigit(static_cast<unsigned char>(chain_[p])))
      return std::nullopt;
    uint64_t n = 0;
    while (p < chain_.size() && std::isdigit(static_cast<unsigned char>(chain_[p]))) {
      n = n * 10 + static_cast<uint64_t>(chain_[p] - '0');
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail("number too large");
      ++p;
    }
    pos_ = p;
    return negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  }

  Literal literal() {
    skip_blanks();
    if (pos_ >= chain_.size()) fail("literal expected");
    const char quote = chain_[pos_];
    if (quote != '\'' && quote != '"') {
      if (auto n = integer()) return Value(*n);
      fail("literal expected");
    }
    ++pos_;
    std::string text;
    while (true) {
      if (pos_ >= chain_.size()) fail("unterminated literal");
      const char c = chain_[pos_++];
      if (c == quote) break;
      if (c != '\\') {
        text += c;
        continue;
      }
      if (pos_ >= chain_.size()) fail("unterminated literal");
      const char e = chain_[pos_++];
      switch (e) {
        case '\\':
        case '\'':
        case '"':
          text += e;
          break;
        case 'n':
          text += '\n';
          break;
        case 't':
          text += '\t';
          break;
        default:
          fail(std::string("unknown escape '\\") + e + "'");
      }
    }
    if (!vemocommon::utf8::is_valid(text)) fail("literal is not UTF-8");
    return Value(text);
  }

  std::vector<Literal> arguments() {
    std::vector<Literal> args;
    expect('(');
    if (eat(')')) return args;
    while (true) {
      args.push_back(literal());
      if (eat(')')) return args;
      expect(',');
    }
  }

  std::string text_of(const Value& value, const std::string& method) const {
    if (!value.is_text()) fail("'" + method + "' needs a text");
    return std::string(value.as_text());
  }

  std::string text_arg(const std::vector<Literal>& args, std::size_t i, const std::string& m) {
    if (!args[i].is_text()) fail("'" + m + "' takes a text argument");
    return std::string(args[i].as_text());
  }

  int64_t int_arg(const std::vector<Literal>& args, std::size_t i, const std::string& m) {
    if (!args[i].is_int()) fail("'" + m + "' takes a number argument");
    return args[i].as_int();
  }

  void arity(const std::vector<Literal>& args, std::size_t lo, std::size_t hi,
             const std::string& m) {
    if (args.size() < lo || args.size() > hi) fail("wrong number of arguments to '" + m + "'");
  }

  Value method_step(Value value) {
    const std::string m = name();
    const auto args = arguments();
    if (m == "strip" || m == "lstrip" || m == "rstrip") {
      arity(args, 0, 1, m);
      const std::string& text = text_of(value, m);
      const bool left = m != "rstrip", right = m != "lstrip";
      if (args.empty()) return Value(vemocommon::types::unicode_strip_sides(text, left, right));
      const Chars set = to_chars(text_arg(args, 0, m));
      const Chars chars = to_chars(text);
      std::size_t from = 0, to = chars.size();
      auto in_set = [&](char32_t c) { return set.find(c) != Chars::npos; };
      while (left && from < to && in_set(chars[from])) ++from;
      while (right && to > from && in_set(chars[to - 1])) --to;
      return Value(to_text(chars, from, to));
    }
    if (m == "lower" || m == "upper" || m == "capitalize" || m == "title") {
      arity(args, 0, 0, m);
      const std::string& text = text_of(value, m);
      if (m == "lower") return Value(vemocommon::types::unicode_lower(text));
      if (m == "upper") return Value(vemocommon::types::unicode_upper(text));
      return Value(change_case(text, m == "title"));
    }
    if (m == "replace") {
      arity(args, 2, 3, m);
      const std::string& text = text_of(value, m);
      const int64_t count = args.size() == 3 ? int_arg(args, 2, m) : -1;
      return Value(replace(text, text_arg(args, 0, m), text_arg(args, 1, m), count));
    }
    if (m == "zfill") {
      arity(args, 1, 1, m);
      const Chars chars = to_chars(text_of(value, m));
      const int64_t width = int_arg(args, 0, m);
      if (width > static_cast<int64_t>(HARDWARE_CHAIN_RESULT_LIMIT))
        fail("result larger than the limit");
      if (width <= static_cast<int64_t>(chars.size())) return value;
      const std::size_t pad = static_cast<std::size_t>(width) - chars.size();
      Chars out;
      std::size_t start = 0;
      if (!chars.empty() && (chars[0] == U'+' || chars[0] == U'-')) {
        out.push_back(chars[0]);
        start = 1;
      }
      out.append(pad, U'0');
      out.append(chars, start, Chars::npos);
      return Value(to_text(out));
    }
    if (m == "split" || m == "rsplit") {
      arity(args, 0, 2, m);
      const std::string& text = text_of(value, m);
      const int64_t maxsplit = args.size() == 2 ? int_arg(args, 1, m) : -1;
      if (args.empty()) return split_blank(text, maxsplit, m == "rsplit");
      const std::string sep = text_arg(args, 0, m);
      if (sep.empty()) fail("empty separator");
      return split_sep(text, sep, maxsplit, m == "rsplit");
    }
    if (m == "find" || m == "rfind" || m == "count" || m == "startswith" || m == "endswith") {
      arity(args, 1, 1, m);
      const Chars text = to_chars(text_of(value, m));
      const Chars needle = to_chars(text_arg(args, 0, m));
      if (m == "startswith")
        return Value(text.size() >= needle.size() && text.compare(0, needle.size(), needle) == 0);
      if (m == "endswith")
        return Value(text.size() >= needle.size() &&
                     text.compare(text.size() - needle.size(), needle.size(), needle) == 0);
      if (m == "find") {
        const auto p = text.find(needle);
        return Value(p == Chars::npos ? int64_t{-1} : static_cast<int64_t>(p));
      }
      if (m == "rfind") {
        const auto p = text.rfind(needle);
        return Value(p == Chars::npos ? int64_t{-1} : static_cast<int64_t>(p));
      }
      if (needle.empty()) return Value(static_cast<int64_t>(text.size() + 1));
      int64_t n = 0;
      for (std::size_t p = text.find(needle); p != Chars::npos;
           p = text.find(needle, p + needle.size()))
        ++n;
      return Value(n);
    }
    if (m == "isdigit" || m == "isalpha" || m == "isalnum" || m == "isspace" || m == "islower" ||
        m == "isupper") {
      arity(args, 0, 0, m);
      return Value(classify(to_chars(text_of(value, m)), m));
    }
    fail("unknown method '" + m + "'");
  }

  static bool is_cased_upper(int type) { return type == U_UPPERCASE_LETTER; }
  static bool is_cased_lower(int type) { return type == U_LOWERCASE_LETTER; }
  static bool is_letter(int type) {
    return type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
           type == U_MODIFIER_LETTER || type == U_OTHER_LETTER;
  }
  static bool is_digit(int type) { return type == U_DECIMAL_DIGIT_NUMBER; }

  static bool classify(const Chars& chars, const std::string& m) {
    if (chars.empty()) return false;
    if (m == "isspace")
      return std::all_of(chars.begin(), chars.end(), vemocommon::types::is_unicode_space);
    if (m == "islower" || m == "isupper") {
      bool cased = false;
      for (char32_t c : chars) {
        const int t = vemocommon::types::icu_char_type(c);
        if (m == "islower" && (is_cased_upper(t) || t == U_TITLECASE_LETTER)) return false;
        if (m == "isupper" && (is_cased_lower(t) || t == U_TITLECASE_LETTER)) return false;
        if (is_cased_upper(t) || is_cased_lower(t)) cased = true;
      }
      return cased;
    }
    for (char32_t c : chars) {
      const int t = vemocommon::types::icu_char_type(c);
      const bool ok = m == "isdigit"   ? is_digit(t)
                      : m == "isalpha" ? is_letter(t)
                                       : is_letter(t) || is_digit(t);
      if (!ok) return false;
    }
    return true;
  }

  static std::string change_case(const std::string& text, bool title) {
    std::string out;
    bool word_start = true;
    for (char32_t c : to_chars(text)) {
      std::string one;
      vemocommon::utf8::append(one, c == 0xFFFFFFFF ? 0xFFFD : c);
      const int t = vemocommon::types::icu_char_type(c);
      const bool cased = is_cased_upper(t) || is_cased_lower(t) || t == U_TITLECASE_LETTER;
      out += word_start ? vemocommon::types::unicode_upper(one)
                        : vemocommon::types::unicode_lower(one);
      // capitalize upper-cases the first character only; title starts a word after every
      // character that has no case.
      word_start = title ? !cased : false;
    }
    return out;
  }

  std::string replace(const std::string& text, const std::string& old_text,
                      const std::string& new_text, int64_t count) {
    const Chars chars = to_chars(text);
    std::vector<std::size_t> hits;  // byte offsets into text
    if (old_text.empty()) {
      std::size_t i = 0;
      hits.push_back(0);
      while (i < text.size()) {
        if (!vemocommon::utf8::decode(text, i)) ++i;
        hits.push_back(i);
      }
    } else {
      for (std::size_t p = text.find(old_text); p != std::string::npos;
           p = text.find(old_text, p + old_text.size()))
        hits.push_back(p);
    }
    if (count >= 0 && hits.size() > static_cast<uint64_t>(count))
      hits.resize(static_cast<std::size_t>(count));
    const long double size =
        static_cast<long double>(text.size()) +
        static_cast<long double>(hits.size()) *
            (static_cast<long double>(new_text.size()) - static_cast<long double>(old_text.size()));
    if (size > static_cast<long double>(HARDWARE_CHAIN_RESULT_LIMIT))
      fail("result larger than the limit");
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    std::size_t from = 0;
    for (std::size_t p : hits) {
      out.append(text, from, p - from);
      out += new_text;
      from = p + old_text.size();
    }
    out.append(text, std::min(from, text.size()), std::string::npos);
    return out;
  }

  static Value split_sep(const std::string& text, const std::string& sep, int64_t maxsplit,
                         bool from_right) {
    std::vector<std::string> parts;
    if (!from_right) {
      std::size_t from = 0;
      while (maxsplit < 0 || static_cast<int64_t>(parts.size()) < maxsplit) {
        const auto p = text.find(sep, from);
        if (p == std::string::npos) break;
        parts.push_back(text.substr(from, p - from));
        from = p + sep.size();
      }
      parts.push_back(text.substr(from));
    } else {
      std::size_t to = text.size();
      std::vector<std::string> rev;
      while (maxsplit < 0 || static_cast<int64_t>(rev.size()) < maxsplit) {
        if (to < sep.size()) break;
        const auto p = text.rfind(sep, to - sep.size());
        if (p == std::string::npos) break;
        rev.push_back(text.substr(p + sep.size(), to - p - sep.size()));
        to = p;
      }
      rev.push_back(text.substr(0, to));
      parts.assign(rev.rbegin(), rev.rend());
    }
    List out;
    for (auto& p : parts) out.emplace_back(std::move(p));
    return Value(std::move(out));
  }

  static Value split_blank(const std::string& text, int64_t maxsplit, bool from_right) {
    Chars chars = to_chars(text);
    if (from_right) std::reverse(chars.begin(), chars.end());
    auto blank = [](char32_t c) { return vemocommon::types::is_unicode_space(c); };
    std::vector<Chars> parts;
    std::size_t i = 0;
    while (true) {
      while (i < chars.size() && blank(chars[i])) ++i;
      if (i >= chars.size()) break;
      if (maxsplit >= 0 && static_cast<int64_t>(parts.size()) == maxsplit) {
        // The rest stays whole, trailing white space included, as Python leaves it.
        parts.emplace_back(chars, i, Chars::npos);
        break;
      }
      std::size_t j = i;
      while (j < chars.size() && !blank(chars[j])) ++j;
      parts.emplace_back(chars, i, j - i);
      i = j;
    }
    if (from_right) {
      std::reverse(parts.begin(), parts.end());
      for (auto& p : parts) std::reverse(p.begin(), p.end());
    }
    List out;
    for (const auto& p : parts) out.emplace_back(to_text(p));
    return Value(std::move(out));
  }

  Value index_step(const Value& value) {
    expect('[');
    const auto first = integer();
    if (eat(':')) {
      const auto second = integer();
      expect(']');
      return slice(value, first, second);
    }
    if (!first) fail("index expected");
    expect(']');
    const int64_t i = *first;
    if (value.is_list()) {
      const List& list = value.as_list();
      const int64_t n = static_cast<int64_t>(list.size());
      const int64_t k = i < 0 ? i + n : i;
      if (k < 0 || k >= n) fail("index out of range");
      return list[static_cast<std::size_t>(k)];
    }
    if (!value.is_text()) fail("index of a value that is no text or list");
    const Chars chars = to_chars(value.as_text());
    const int64_t n = static_cast<int64_t>(chars.size());
    const int64_t k = i < 0 ? i + n : i;
    if (k < 0 || k >= n) fail("index out of range");
    return Value(to_text(chars, static_cast<std::size_t>(k), static_cast<std::size_t>(k) + 1));
  }

  Value slice(const Value& value, std::optional<int64_t> a, std::optional<int64_t> b) {
    auto bounds = [&](int64_t n) {
      auto clamp = [n](int64_t v) {
        if (v < 0) v += n;
        return std::clamp<int64_t>(v, 0, n);
      };
      const int64_t from = a ? clamp(*a) : 0;
      const int64_t to = b ? clamp(*b) : n;
      return std::pair<std::size_t, std::size_t>(static_cast<std::size_t>(from),
                                                 static_cast<std::size_t>(std::max(from, to)));
    };
    if (value.is_list()) {
      const List& list = value.as_list();
      const auto [from, to] = bounds(static_cast<int64_t>(list.size()));
      return Value(List(list.begin() + static_cast<std::ptrdiff_t>(from),
                        list.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    if (!value.is_text()) fail("slice of a value that is no text or list");
    const Chars chars = to_chars(value.as_text());
    const auto [from, to] = bounds(static_cast<int64_t>(chars.size()));
    return Value(to_text(chars, from, to));
  }

  Value comparison(const Value& value) {
    std::string op(1, chain_[pos_++]);
    if (pos_ < chain_.size() && chain_[pos_] == '=') op += chain_[pos_++];
    if (op == "=" || op == "!") fail("bad comparison");
    const Literal rhs = literal();
    if (op == "==") return Value(value == rhs);
    if (op == "!=") return Value(!(value == rhs));
    const bool both_text = value.is_text() && rhs.is_text();
    const bool both_number = (value.is_int() || value.is_bool()) && rhs.is_int();
    if (!both_text && !both_number) fail("values that do not order");
    const int c = value.compare(rhs);
    if (op == "<") return Value(c < 0);
    if (op == "<=") return Value(c <= 0);
    if (op == ">") return Value(c > 0);
    return Value(c >= 0);
  }

  std::string_view chain_;
  ChainStart start_;
  std::size_t pos_ = 0;
};

}  // namespace

Value applyOperationChain(const Value& value, std::string_view chain, ChainStart start) {
  return ChainRun(chain, start).run(value);
}

bool chainResultTrue(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_text()) return !value.as_text().empty();
  if (value.is_list()) return !value.as_list().empty();
  if (value.is_map()) return !value.as_map().empty();
  return value.truthy();
}

}  // namespace VEMO::System
