// Reading dhcpd.conf into the model.
#include "VEMO/Util/File/dhcpd_conf_detail.hpp"
#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"

namespace VEMO::Util::File {

using vemocommon::Value;
using vemocommon::ValueError;

namespace dhcpd_detail {

void dhcpd_word_views(std::string_view text, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t start = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t next = i + 1;
    bool space = false;
    if (c < 0x80) {
      space = vemocommon::types::is_ascii_space(c);
    } else {
      std::size_t j = i;
      if (const auto cp = vemocommon::utf8::decode(text, j)) {
        space = vemocommon::types::is_unicode_space(*cp);
        next = j;
      }
    }
    if (space) {
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      start = i;
      in_word = true;
    }
    i = next;
  }
  if (in_word) words.push_back(text.substr(start));
}

std::vector<std::string> dhcpd_words(std::string_view text) {
  std::vector<std::string_view> views;
  dhcpd_word_views(text, views);
  return std::vector<std::string>(views.begin(), views.end());
}

int dhcpd_quote_after(std::string_view text, bool comma_ends, char quote) {
  for (const char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' || c == ';' || c == '{' || c == '}' || (comma_ends && c == ',')) {
      return -1;
    }
  }
  return quote;
}

bool dhcpd_reads_back(std::string_view text, bool comma_ends) {
  return dhcpd_quote_after(text, comma_ends, 0) == 0;
}

}  // namespace dhcpd_detail

using namespace dhcpd_detail;

namespace {

void dhcpd_join(const std::vector<std::string_view>& words, std::size_t from, std::string& out) {
  out.clear();
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
}

bool dhcpd_blank(std::string_view text) {
  for (const char c : text)
    if (!vemocommon::types::is_ascii_space(static_cast<unsigned char>(c))) {
      if (static_cast<unsigned char>(c) < 0x80) return false;
      // Non-ASCII spaces are rare enough to take the slow path only then.
      return vemocommon::types::unicode_strip(text).empty();
    }
  return true;
}

std::vector<std::string> dhcpd_option_values(std::string_view rest) {
  std::vector<std::string> values;
  std::string current;
  bool any = false;
  char quote = 0;
  for (const char c : rest) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        current += c;
      any = true;
    } else if (c == '"' || c == '\'') {
      quote = c;
      any = true;
    } else if (c == ',') {
      values.push_back(vemocommon::types::unicode_strip(current));
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) values.push_back(vemocommon::types::unicode_strip(current));
  return values;
}

[[noreturn]] void dhcpd_parse_error(int64_t line, const std::string& what) {
  throw ValueError("Parse error in line " + std::to_string(line) + ": " + what);
}

// Far beyond any real configuration (ISC dhcpd nests a few levels), and shallow enough that every
// walk over the tree, which recurses per level, stays well within a thread's stack.
constexpr int DHCPD_MAX_DEPTH = 256;

}  // namespace

namespace {

// `next_line(view)` gives the lines one by one with their ends, false after the last.
template <typename NextLine>
std::shared_ptr<DHCPDConf_GlobalBlock> dhcpd_parse_lines(NextLine&& next_line) {
  auto global = std::make_shared<DHCPDConf_GlobalBlock>();
  std::shared_ptr<DHCPDConf_Block> current = global;
  std::string pending;
  // How far the pending text has been searched for a token, and which quote is open there:
  // a quote of the other kind inside a quoted part is an ordinary character, so an apostrophe
  // in a double-quoted value does not leave the rest of the file quoted.
  std::size_t scanned = 0;
  char quote = 0;
  std::string_view line;
  int64_t line_no = 0;
  int depth = 0;
  // Reused for every statement, so that a statement costs no allocation of its own.
  std::vector<std::string_view> words;
  std::string joined;
  const auto take_line = [&] {
    if (!next_line(line)) return false;
    pending += line;
    ++line_no;
    return true;
  };
  const auto restart = [&](std::size_t keep_scanned) {
    scanned = keep_scanned;
    quote = 0;
  };
  for (;;) {
    if (dhcpd_blank(pending)) {
      if (!take_line()) break;
      if (dhcpd_blank(pending)) {
        current->addComponent(std::make_shared<DHCPDConf_EmptyLine>(line_no, current));
        pending.clear();
        restart(0);
        continue;
      }
    }
    std::size_t token = std::string::npos;
    for (; scanned < pending.size(); ++scanned) {
      const char c = pending[scanned];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#' || c == ';' || c == '{' || c == '}') {
        token = scanned;
        break;
      }
    }
    if (token == std::string::npos) {
      if (!take_line()) break;
      continue;
    }
    const char kind = pending[token];
    if (kind == '#') {
      std::string text = vemocommon::types::unicode_strip_sides(
          std::string_view(pending).substr(token + 1), false, true);
      current->addComponent(std::make_shared<DHCPDConf_Comment>(line_no, current, std::move(text)));
      pending.resize(token);
      restart(token);
      continue;
    }
    // The words are views into `pending`, which is cut only once the statement is made.
    dhcpd_word_views(std::string_view(pending).substr(0, token), words);
    if (kind == ';') {
      if (!words.empty()) {  // a stray ";" carries nothing
        if (!dhcpd_reads_back(words[0], false) ||
            (words[0] == "option" && words.size() >= 2 && !dhcpd_reads_back(words[1], false)))
          dhcpd_parse_error(line_no, "unpaired quote in the name of a statement");
        if (words[0] != "option") {
          dhcpd_join(words, 1, joined);
          std::string_view value = joined;
          if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
          current->addComponent(std::make_shared<DHCPDConf_Parameter>(
              line_no, current, std::string(words[0]), Value(value)));
        } else {
          if (words.size() < 2) dhcpd_parse_error(line_no, "option without a name");
          dhcpd_join(words, 2, joined);
          current->addComponent(std::make_shared<DHCPDConf_Option>(
              line_no, current, std::string(words[1]), dhcpd_option_values(joined)));
        }
      }
    } else if (kind == '{') {
      if (words.empty()) dhcpd_parse_error(line_no, "block without a header");
      if (depth == DHCPD_MAX_DEPTH)
        dhcpd_parse_error(line_no, "blocks nested deeper than " + std::to_string(DHCPD_MAX_DEPTH));
      ++depth;
      auto block =
          std::make_shared<DHCPDConf_Block>(line_no, current, std::string(words[0]),
                                            std::vector<std::string>(words.begin(), words.end()));
      current->addComponent(block);
      current = std::move(block);
    } else {
      auto parent = current->getParentBlock();
      if (!parent) dhcpd_parse_error(line_no, "'}' without an open block");
      current->endLine = line_no;
      current = std::move(parent);
      --depth;
    }
    pending.erase(0, token + 1);
    restart(0);
  }
  // Every line has been taken by now: the loop ends only when there is none left.
  global->endLine = line_no;
  return global;
}

}  // namespace

std::shared_ptr<DHCPDConf_GlobalBlock> parseDHCPDConf(const std::vector<std::string>& lines) {
  std::size_t next = 0;
  return dhcpd_parse_lines([&](std::string_view& line) {
    if (next >= lines.size()) return false;
    line = lines[next++];
    return true;
  });
}

std::shared_ptr<DHCPDConf_GlobalBlock> parseDHCPDConfText(std::string_view text) {
  // Split a piece at a time, each cut after a line feed (which always ends a line), so that
  // the views of a large file are never all held at once.
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::string_view> piece;
  std::size_t in_piece = 0;
  std::size_t from = 0;
  return dhcpd_parse_lines([&](std::string_view& line) {
    while (in_piece == piece.size()) {
      if (from >= text.size()) return false;
      std::size_t end = text.size();
      if (text.size() - from > kPiece) {
        const std::size_t feed = text.find('\n', from + kPiece);
        if (feed != std::string_view::npos) end = feed + 1;
      }
      piece = vemocommon::types::split_unicode_lines(text.substr(from, end - from), true);
      in_piece = 0;
      from = end;
    }
    line = piece[in_piece++];
    return true;
  });
}

}  // namespace VEMO::Util::File
