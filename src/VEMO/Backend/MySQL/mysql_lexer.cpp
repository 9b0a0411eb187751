#include "VEMO/Backend/MySQL/mysql_lexer.hpp"

#include <cctype>
#include <string>

namespace VEMO::Backend {

namespace {

// Where reading goes on after the "/*" at i. The server runs what stands in "/*!" and "/*M!"
// (after an optional version number) as part of the statement: that is code, not a comment.
std::size_t mysql_after_comment_start(std::string_view s, std::size_t i) {
  std::size_t j = i + 2;
  if (s.substr(j, 1) == "!" || s.substr(j, 2) == "M!") {
    j = s.find('!', j) + 1;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    return j;
  }
  const auto end = s.find("*/", j);
  return end == std::string_view::npos ? s.size() : end + 2;
}

// Whether a comment to the end of the line starts at i: "#", or "--" followed by white space or
// a control character, DEL among them ("1 --1" is one minus minus one; NUL is no control
// character to the server).
bool mysql_line_comment_at(std::string_view s, std::size_t i) {
  if (s.substr(i, 1) == "#") return true;
  if (s.substr(i, 2) != "--") return false;
  if (i + 2 == s.size()) return true;
  const auto next = static_cast<unsigned char>(s[i + 2]);
  return (next >= 1 && next <= ' ') || next == 0x7f;
}

// Word characters as the server's lexer reads them in this driver's character sets, narrowed to
// ASCII: a byte that might belong to a name only splits a word here, which can only find more
// words, never hide one.
bool mysql_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool mysql_digit_at(std::string_view s, std::size_t i) {
  return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

// Past the exponent at i ("e5", "E-5", "e+5"), or i when none stands there.
std::size_t mysql_after_exponent(std::string_view s, std::size_t i) {
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return i;
  std::size_t j = i + 1;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  if (!mysql_digit_at(s, j)) return i;
  while (mysql_digit_at(s, j)) ++j;
  return j;
}

// The token that starts with a digit (or a point before one) at i: a number, which may end
// right before a word ("1e1into" is 1e1 and INTO), or a name that begins with digits ("1into").
// Returns its end; `name` tells which of the two it is.
std::size_t mysql_number_or_name(std::string_view s, std::size_t i, bool& name) {
  const std::size_t n = s.size();
  name = false;
  std::size_t j = i;
  if (s[i] == '.') {
    ++j;
    while (mysql_digit_at(s, j)) ++j;
    return mysql_after_exponent(s, j);
  }
  if (s[i] == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'b')) {
    const bool hex = s[i + 1] == 'x';
    j = i + 2;
    while (j < n && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) != 0
                         : (s[j] == '0' || s[j] == '1')))
      ++j;
    if (j - i >= 3 && (j == n || !mysql_word_char(s[j]))) return j;
  } else {
    while (mysql_digit_at(s, j)) ++j;
    if (j < n && mysql_word_char(s[j])) {
      const std::size_t e = mysql_after_exponent(s, j);
      if (e != j) return e;
    } else {
      if (j < n && s[j] == '.') {
        ++j;
        while (mysql_digit_at(s, j)) ++j;
        j = mysql_after_exponent(s, j);
      }
      return j;
    }
  }
  name = true;
  j = i;
  while (j < n && mysql_word_char(s[j])) ++j;
  return j;
}

// How the server may read quotes: texts with or without backslash escapes
// (NO_BACKSLASH_ESCAPES), double quotes around texts or around names (ANSI_QUOTES).
struct MySQLQuoting {
  bool backslashEscapes;
  bool doubleQuotedNames;
};

// Whether the statement only reads rows when the server reads its quotes as `quoting` says: no
// INTO (a file or variables written), no call of LOAD_FILE (a file of the database host read),
// no comment whose content runs as code or not depending on the server's version. Comments
// and texts end where the server ends them; a NUL byte in code, which the server refuses, is
// refused here too, so no reading of it needs guessing.
bool mysql_reads_rows_only(std::string_view s, MySQLQuoting quoting) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  bool inCodeComment = false;  // inside "/*!" or "/*M!": code up to "*/"
  bool afterLoadFile = false;  // the last token named LOAD_FILE: "(" makes it a call
  // Whether `word` is `lower` (a lower-case keyword) in any case, as the server reads names.
  const auto is_word = [](std::string_view word, std::string_view lower) {
    if (word.size() != lower.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(word[k])) != lower[k]) return false;
    return true;
  };
  const auto named_load_file = [&](std::string_view word) { return is_word(word, "load_file"); };
  while (i < n) {
    const char c = s[i];
    if (c == '\0') return false;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (s.substr(i, 2) == "/*") {
      std::size_t j = i + 2;
      if (s.substr(j, 1) == "!" || s.substr(j, 2) == "M!") {
        j = s.find('!', j) + 1;
        if (mysql_digit_at(s, j)) return false;
        inCodeComment = true;
        i = j;
      } else {
        const auto end = s.find("*/", j);
        i = end == std::string_view::npos ? n : end + 2;
      }
      continue;
    }
    if (inCodeComment && s.substr(i, 2) == "*/") {
      inCodeComment = false;
      i += 2;
      continue;
    }
    if (mysql_line_comment_at(s, i)) {
      // The server ends it at a line feed or at a NUL byte.
      while (i < n && s[i] != '\n' && s[i] != '\0') ++i;
      continue;
    }
    if (afterLoadFile && c == '(') return false;
    afterLoadFile = false;
    if (c == '\'' || (c == '"' && !quoting.doubleQuotedNames)) {
      // A doubled quote reads as the text ending and a new one starting, which comes to the same.
      ++i;
      while (i < n && s[i] != c) i += (s[i] == '\\' && quoting.backslashEscapes) ? 2 : 1;
      ++i;
    } else if (c == '`' || c == '"') {
      std::string name;
      for (++i; i < n; ++i) {
        if (s[i] == c) {
          if (i + 1 < n && s[i + 1] == c) {
            name += s[++i];
            continue;
          }
          break;
        }
        name += s[i];
      }
      ++i;
      afterLoadFile = named_load_file(name);
    } else if (mysql_digit_at(s, i) || (c == '.' && mysql_digit_at(s, i + 1))) {
      bool name = false;
      const std::size_t end = mysql_number_or_name(s, i, name);
      afterLoadFile = name && named_load_file(s.substr(i, end - i));
      i = end;
    } else if (mysql_word_char(c)) {
      std::size_t end = i;
      while (end < n && mysql_word_char(s[end])) ++end;
      const std::string_view word = s.substr(i, end - i);
      if (is_word(word, "into")) return false;
      afterLoadFile = named_load_file(word);
      i = end;
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace

std::string mysqlFirstWord(std::string_view s) {
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '(')) ++i;
    if (s.substr(i, 2) == "/*") {
      i = mysql_after_comment_start(s, i);
    } else if (mysql_line_comment_at(s, i)) {
      const auto nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else {
      break;
    }
  }
  std::string word;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i])))
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++])));
  return word;
}

bool mysqlReadsRowsOnly(std::string_view sql) {
  // Each way the server may read quotes: the session's mode is set on connecting, yet the
  // verdict must not rest on it (a server or proxy may keep its own mode), and a text that only
  // some reading finds harmless has no business in a raw query.
  for (const bool backslashEscapes : {true, false})
    for (const bool doubleQuotedNames : {false, true})
      if (!mysql_reads_rows_only(sql, MySQLQuoting{backslashEscapes, doubleQuotedNames}))
        return false;
  return true;
}

}  // namespace VEMO::Backend
