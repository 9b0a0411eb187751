#include "vemoscript/file/keyvalue.hpp"

#include <unordered_map>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemoscript::file {

namespace {

bool kv_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }
bool kv_line_end(char c) { return c == '\n' || c == '\r'; }
bool kv_space(char c) { return kv_blank(c) || kv_line_end(c); }

// A reader over the whole text; each step leaves `at` where the next token starts.
struct KeyValueReader {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }
  char peek() const { return done() ? '\0' : text[at]; }
  void skip_blanks() {
    while (!done() && kv_blank(text[at])) ++at;
  }
  void skip_line() {
    while (!done() && !kv_line_end(text[at])) ++at;
    if (!done() && text[at] == '\r') ++at;
    if (!done() && text[at] == '\n') ++at;
  }
  // Blanks, then a comment, then the end of the line: true when that is all there is.
  bool end_of_line() {
    skip_blanks();
    if (peek() == '#')
      while (!done() && !kv_line_end(text[at])) ++at;
    if (done()) return true;
    if (!kv_line_end(text[at])) return false;
    if (text[at] == '\r') ++at;
    if (!done() && text[at] == '\n') ++at;
    return true;
  }
  // A quoted value as ".env" readers take it: the longest run of characters and escaped quotes
  // that a quote closes, that is up to the first quote not escaped; without one, up to the last
  // escaped quote, whose backslash is then the run's last character (so "\\" holds one escaped
  // backslash, as the writer means). Only blanks or a comment may follow on the line. None
  // otherwise; `at` then stays.
  std::optional<std::string> quoted_value(char quote) {
    std::optional<std::size_t> closing;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == quote) {
        closing = ++i;
      } else if (text[i] == quote) {
        closing = i;
        break;
      }
    }
    const std::size_t start = at;
    if (closing) {
      at = *closing + 1;
      if (end_of_line()) return std::string(text.substr(start + 1, *closing - start - 1));
    }
    at = start;
    return std::nullopt;
  }
  // A quoted key: the run up to the same quote not preceded by a backslash; none when unclosed.
  std::optional<std::string> quoted(char quote) {
    std::string raw;
    std::size_t i = at + 1;
    for (; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == quote) {
        raw += text[i];
        raw += text[++i];
      } else if (text[i] == quote) {
        break;
      } else {
        raw += text[i];
      }
    }
    if (i >= text.size()) return std::nullopt;
    at = i + 1;
    return raw;
  }
};

std::string kv_unescape(std::string_view raw, bool double_quoted) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      continue;
    }
    const char n = raw[i + 1];
    char decoded = 0;
    if (n == '\\' || n == '\'')
      decoded = n;
    else if (double_quoted) {
      switch (n) {
        case '"':
          decoded = '"';
          break;
        case 'a':
          decoded = '\a';
          break;
        case 'b':
          decoded = '\b';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 't':
          decoded = '\t';
          break;
        case 'v':
          decoded = '\v';
          break;
        default:
          break;
      }
    }
    if (decoded) {
      out += decoded;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Entries with an index of their keys, so that a file of many keys reads in linear time.
struct KeyValueStore {
  std::vector<KeyValueEntry> entries;
  std::unordered_map<std::string, std::size_t> index;

  void store(std::string key, std::optional<std::string> value) {
    const auto [at, fresh] = index.try_emplace(key, entries.size());
    if (!fresh) {
      entries[at->second].value = std::move(value);
      return;
    }
    entries.push_back({std::move(key), std::move(value)});
  }
};

}  // namespace

std::vector<KeyValueEntry> parse_key_values(std::string_view text) {
  KeyValueStore entries;
  KeyValueReader r{text};
  while (true) {
    while (!r.done() && kv_space(r.peek())) ++r.at;
    if (r.done()) break;
    const std::size_t line_start = r.at;
    auto malformed = [&] {
      r.at = line_start;
      r.skip_line();
    };
    if (r.peek() == '#') {
      r.skip_line();
      continue;
    }
    if (text.substr(r.at, 6) == "export" && r.at + 6 < text.size() && kv_blank(text[r.at + 6])) {
      r.at += 6;
      r.skip_blanks();
    }
    std::string key;
    if (r.peek() == '\'') {
      auto k = r.quoted('\'');
      if (!k || k->empty()) {
        malformed();
        continue;
      }
      key = *k;
    } else {
      while (!r.done() && r.peek() != '=' && r.peek() != '#' && !kv_space(r.peek()))
        key += text[r.at++];
    }
    if (key.empty()) {
      malformed();
      continue;
    }
    r.skip_blanks();
    if (r.peek() != '=') {
      if (r.end_of_line())
        entries.store(std::move(key), std::nullopt);
      else
        malformed();
      continue;
    }
    ++r.at;
    r.skip_blanks();
    std::string value;
    if (r.peek() == '\'' || r.peek() == '"') {
      const char quote = r.peek();
      auto raw = r.quoted_value(quote);
      if (!raw) {
        malformed();
        continue;
      }
      value = kv_unescape(*raw, quote == '"');
    } else {
      std::size_t end = r.at;
      while (end < text.size() && !kv_line_end(text[end])) ++end;
      value = std::string(text.substr(r.at, end - r.at));
      // A comment starts at a "#" after a blank.
      for (std::size_t i = 1; i < value.size(); ++i)
        if (value[i] == '#' && kv_space(value[i - 1])) {
          std::size_t cut = i - 1;
          while (cut > 0 && kv_space(value[cut - 1])) --cut;
          value.resize(cut);
          break;
        }
      while (!value.empty() && kv_space(value.back())) value.pop_back();
      r.at = end;
      r.end_of_line();
    }
    entries.store(std::move(key), std::move(value));
  }
  return std::move(entries.entries);
}

std::string quote_key_value(std::string_view value) {
  bool plain = true;
  if (!value.empty() && (kv_space(value.front()) || kv_space(value.back()))) plain = false;
  if (!value.empty() && (value.front() == '\'' || value.front() == '"')) plain = false;
  // A value stands as it is unless it needs quotes: readers decode no escapes outside them.
  for (char c : value)
    if (c == '#' || c == '"' || c == '\'' || kv_line_end(c)) plain = false;
  if (plain) return std::string(value);
  // Inside quotes a backslash right before the closing quote would escape it.
  if (value.back() == '\\')
    throw vemocommon::ValueError("Value '" + std::string(value) +
                                 "' cannot be written to a key-value file");
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string quote_key_value_key(std::string_view key) {
  const auto reads_back = [key](const std::string& written) {
    const auto entries = parse_key_values(written + "=");
    return entries.size() == 1 && entries.front().key == key;
  };
  std::string plain(key);
  if (reads_back(plain)) return plain;
  // A quoted key ends at the next quote, and other ".env" readers know no escape inside it.
  if (key.find_first_of("'\r\n") == std::string_view::npos) {
    std::string quoted = "'" + plain + "'";
    if (reads_back(quoted)) return quoted;
  }
  throw vemocommon::ValueError("Key '" + plain + "' cannot be written to a key-value file");
}

std::string format_key_values(const std::vector<KeyValueEntry>& entries, std::string_view newline) {
  std::string out;
  for (const auto& e : entries) {
    out += quote_key_value_key(e.key);
    out += '=';
    if (e.value) out += quote_key_value(*e.value);
    out += newline;
  }
  return out;
}

}  // namespace vemoscript::file
