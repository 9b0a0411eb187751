// libFuzzer target of the check of raw queries on MySQL, which decides from a caller's text
// whether it only reads rows. The input is used twice:
// - as a statement text: the check ends, and its verdict stays when a line with a comment is
//   appended (nothing after the text can change how its start is read);
// - as a program that builds a statement from tokens the way the server reads them (names,
//   numbers glued to the word after them, texts, comments, executable comments, INTO and
//   LOAD_FILE spelt every way), so whether it writes or reads a file is known by construction.
//   Rendered so that every quoting mode of the server reads the same tokens, the check must
//   refuse exactly the dangerous ones; rendered for one quoting mode only (backslash escapes
//   on or off, double quotes around texts or names), it must refuse every dangerous one.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "VEMO/Backend/MySQL/mysql_lexer.hpp"
#include "fuzz_target.hpp"

namespace {

struct MySQLReadOnlyBytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

struct MySQLReadOnlyStatement {
  // The quoting the text is written for; `agreeing`: written so that every mode reads it alike.
  bool agreeing;
  bool backslashEscapes;
  bool doubleQuotedNames;
  std::string text = "select ";
  bool dangerous = false;
  bool lastNamedLoadFile = false;  // the last token (comments aside) names LOAD_FILE
  bool lastGlueable = false;       // the last token is a number a word may follow unspaced
  bool inCodeComment = false;

  void token(const std::string& t, bool glued = false) {
    if (!glued) text += ' ';
    text += t;
  }
  void name(std::string_view n) {
    std::string lower;
    for (char c : n) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lastNamedLoadFile = lower == "load_file";
  }
  void word(std::string w, bool glue) {
    token(w, glue && lastGlueable);
    name(w);
    lastGlueable = false;
  }
  void other(const std::string& t) {
    token(t);
    lastNamedLoadFile = false;
    lastGlueable = false;
  }
  void comment(const std::string& t) { token(t); }
};

// A keyword in the mix of cases that the bits of `cases` give its first eight letters.
std::string mysql_read_only_spelt(std::string word, std::uint8_t cases) {
  for (std::size_t k = 0; k < 8 && k < word.size(); ++k)
    if (cases & (1 << k))
      word[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[k])));
  return word;
}

std::string mysql_read_only_letters(MySQLReadOnlyBytes& in, std::size_t count) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
  std::string w(1, kChars[in.next() % 53]);
  for (std::size_t k = 1; k < count; ++k) w += kChars[in.next() % kChars.size()];
  return w;
}

// The content of a text, name or comment: any byte but NUL, and `avoid` where given.
std::string mysql_read_only_content(MySQLReadOnlyBytes& in, std::string_view avoid) {
  std::string content;
  for (std::size_t k = in.next() % 12; k > 0 && in.more(); --k) {
    char c = static_cast<char>(in.next());
    if (c == '\0' || avoid.find(c) != std::string_view::npos) c = ' ';
    content += c;
  }
  return content;
}

void mysql_read_only_quoted(MySQLReadOnlyStatement& st, MySQLReadOnlyBytes& in) {
  const std::uint8_t how = in.next();
  const char quote = "'\"`"[how % 3];
  // Backslashes only where every mode reads them alike: in names, and in texts written for one
  // mode.
  const bool isName = quote == '`' || (quote == '"' && st.doubleQuotedNames);
  std::string content = mysql_read_only_content(in, isName || !st.agreeing ? "" : "\\");
  if (how & 8) content = (how & 16) ? "LOAD_file" : "load_file";
  std::string out(1, quote);
  for (char c : content) {
    if (c == quote) {
      out += (!isName && !st.agreeing && st.backslashEscapes && (how & 32)) ? '\\' : quote;
    } else if (c == '\\' && !isName && st.backslashEscapes) {
      out += '\\';
    }
    out += c;
  }
  out += quote;
  st.other(out);
  // A double-quoted text is a name to a server in ANSI_QUOTES mode: text written for every mode
  // may meet that server.
  if (isName || (quote == '"' && st.agreeing)) st.name(content);
}

void mysql_read_only_number(MySQLReadOnlyStatement& st, MySQLReadOnlyBytes& in) {
  const std::uint8_t how = in.next();
  const std::string digits = std::to_string(in.next());
  std::string n;
  bool glueable = false;
  switch (how % 4) {
    case 0:
      n = digits;
      break;
    case 1:
      n = digits + "." + std::to_string(in.next() % 10);
      glueable = true;
      break;
    case 2:
      n = "." + digits;
      glueable = true;
      break;
    default:
      n = (how & 4) ? "0x" + std::string(1, "0123456789abcdefABCDEF"[in.next() % 22])
                    : "0b" + std::string(1, "01"[in.next() % 2]);
      break;
  }
  if ((how % 4) != 3 && (how & 8)) {
    n += (how & 16) ? "E" : "e";
    if (how & 32) n += (how & 64) ? "-" : "+";
    n += std::to_string(in.next() % 100);
    glueable = true;
  }
  st.other(n);
  // The server ends a number with a fraction or an exponent right before a word; digits alone
  // and hexadecimal or binary digits followed by a word are one name.
  st.lastGlueable = glueable;
}

MySQLReadOnlyStatement mysql_read_only_build(const std::uint8_t* data, std::size_t size,
                                             bool agreeing, bool backslashEscapes,
                                             bool doubleQuotedNames) {
  MySQLReadOnlyStatement st{agreeing, backslashEscapes, doubleQuotedNames};
  MySQLReadOnlyBytes in{data, size};
  for (int tokens = 0; in.more() && tokens < 64; ++tokens) {
    const std::uint8_t kind = in.next();
    const bool glue = (kind & 0x80) != 0;
    switch (kind % 11) {
      case 0: {
        std::string w = mysql_read_only_letters(in, 1 + in.next() % 9);
        std::string lower;
        for (char c : w) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "into" || lower == "load_file") w += "x";
        // A word glued to a number must not read as its exponent.
        if (w[0] == 'e' || w[0] == 'E') w.insert(0, "x");
        st.word(w, glue);
        break;
      }
      case 1:
        st.word(mysql_read_only_spelt("into", in.next()), glue);
        st.dangerous = true;
        break;
      case 2:
        st.word(mysql_read_only_spelt("load_file", in.next()), glue);
        break;
      case 3:
        mysql_read_only_quoted(st, in);
        break;
      case 4:
        mysql_read_only_number(st, in);
        break;
      case 5: {
        std::string content = mysql_read_only_content(in, "");
        for (auto at = content.find("*/"); at != std::string::npos; at = content.find("*/"))
          content[at] = ' ';
        if (!content.empty() && (content[0] == '!' || content[0] == '+')) content[0] = ' ';
        if (content.starts_with("M!") || content.starts_with("m!")) content[0] = ' ';
        st.comment("/*" + content + "*/");
        break;
      }
      case 6: {
        static const char* kStarts[] = {"#", "-- ", "--\t", "--\x7f", "--\r", "--\x01"};
        st.comment(kStarts[in.next() % 6] + mysql_read_only_content(in, "\n") + "\n");
        break;
      }
      case 7: {
        const std::string punct = "(),+*=<>%";
        const char p = punct[in.next() % punct.size()];
        const bool call = p == '(' && st.lastNamedLoadFile;
        st.other(std::string(1, p));
        if (call) st.dangerous = true;
        break;
      }
      case 8:
        if (st.inCodeComment) {
          st.comment("*/");
        } else {
          st.comment((in.next() & 1) ? "/*M!" : "/*!");
          st.text += ' ';  // no version number
        }
        st.inCodeComment = !st.inCodeComment;
        break;
      case 9: {
        // White space of every kind between tokens.
        static const char* kSpaces[] = {"\t", "\n", "\r", "\v", "\f"};
        st.text += kSpaces[in.next() % 5];
        break;
      }
      default:
        st.other(std::string(1, "-/:"[in.next() % 3]) + " ");
        break;
    }
  }
  if (st.inCodeComment) st.comment("*/");
  return st;
}

}  // namespace

VEMO_FUZZ_TARGET(mysql_read_only) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool verdict = VEMO::Backend::mysqlReadsRowsOnly(text);
  vemo_fuzz::require(VEMO::Backend::mysqlReadsRowsOnly(text + "\n# into outfile 'x'") == verdict);

  const auto agreeing = mysql_read_only_build(data, size, true, true, false);
  vemo_fuzz::require(VEMO::Backend::mysqlReadsRowsOnly(agreeing.text) == !agreeing.dangerous);
  for (const bool backslashEscapes : {true, false})
    for (const bool doubleQuotedNames : {false, true}) {
      const auto one =
          mysql_read_only_build(data, size, false, backslashEscapes, doubleQuotedNames);
      if (one.dangerous) vemo_fuzz::require(!VEMO::Backend::mysqlReadsRowsOnly(one.text));
    }
  return 0;
}
